// Config items over real files: masked content, unchanged on the second run, the file and byte
// limits, missing paths, the publisher's roots, exclusions and folder links that are not walked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "internal/agent/core/agent.h"
#include "internal/agent/plan/agentplans.h"
#include "internal/agent/plan/configrun.h"
#include "internal/base/testing/testutil.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using platform::testutil::onDriveC;

// The stream is a temporary, so the file is flushed and closed when the statement ends and a run
// that follows reads the whole text. Binary mode keeps the byte counts exact, and a second call on
// the same path replaces the text.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Member order matters here: data_ and conf_ are built from tmp_, and log_ holds on to clk_. The
// agent comes after them, so it is destroyed before the clock, the logger and the folder it uses.
// plans_ only points into a_ and owns nothing.
class ConfigRunTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"configrun-test"};
  fs::path data_ = tmp_.path() / "data";
  fs::path conf_ = tmp_.path() / "conf";
  base::fakeClock clk_;
  base::logger log_{clk_};
  std::unique_ptr<Agent> a_;
  agentPlans* plans_ = nullptr;

  // The tests call runConfig directly instead of going through runItemKind, so the concrete
  // agentPlans is needed. A failed assertion here keeps the test body from running with a null
  // plans_.
  void SetUp() override {
    auto a = New(log_, data_.string(), "0.1.0", Agent::Options{&clk_, {}, {}});
    ASSERT_TRUE(a) << a.error().text();
    a_ = std::move(*a);
    plans_ = dynamic_cast<agentPlans*>(a_->plans.get());
    ASSERT_NE(plans_, nullptr);
  }

  // The publisher name must equal the one item() sets, because runConfig looks the grant up by it;
  // without a grant every regular file it opens is refused as outside the roots. A quota can only
  // lower the item's limits, not raise them.
  grant::Set grantsFor(std::vector<std::string> roots, grant::Quota q = {}) {
    grant::Grant g;
    g.publisher = "kyv";
    g.roots = std::move(roots);
    g.quota = q;
    return grant::Set(std::map<std::string, grant::Grant>{{"kyv", g}});
  }

  // The id is the prefix of each file's key in the revision book. Two runs with the same id
  // therefore share revisions, which the tests of unchanged files rely on, while tests that loop
  // over cases set an id for each case.
  planItem item(std::vector<std::string> paths, bool recursive = false) {
    planItem it;
    it.id = "cfg-1";
    it.kind = "config";
    it.publisher = "kyv";
    it.planVersion = 1;
    it.source = planSource{};
    it.source->kind = "file";
    it.source->paths = std::move(paths);
    it.source->recursive = recursive;
    return it;
  }

  // The observations spooled since the last call.
  std::vector<bj::value> spooled() {
    std::vector<bj::value> out;
    for (auto& s : a_->chan.spool->NextN(1000, 0, nullptr).segs) {
      for (auto& l : s.Lines) out.push_back(bj::parse(l));
      // With its file gone, a segment is not returned again, which lets each test look at one run
      // at a time.
      fs::remove(s.Path);
    }
    return out;
  }

  // Records are keyed by base name alone, so files of one observation need distinct names even
  // across folders. A path without a backslash is kept whole, since npos + 1 wraps to 0. An
  // observation without files gives an empty map.
  std::map<std::string, bj::object> filesOf(const bj::value& obs) {
    std::map<std::string, bj::object> out;
    if (auto* fl = obs.as_object().if_contains("files"))
      for (const auto& f : fl->as_array()) {
        std::string p(f.at("path").as_string());
        out[p.substr(p.find_last_of('\\') + 1)] = f.as_object();
      }
    return out;
  }
};

// Each file is under the limit of 1,048,576 bytes for a single file, so only the bound of the
// observation can stop one. After two files some 1,800,000 bytes are held, and 900,001 more would
// pass 2,097,152; the third is turned away before it is masked.
TEST_F(ConfigRunTest, TheContentOneObservationHoldsIsBoundedAndTheRestFollowsLater) {
  // Three files of 900,000 bytes: two fit in one observation, the third would pass its bound.
  for (auto* n : {"a.conf", "b.conf", "c.conf"}) put(conf_ / n, std::string(900'000, 'x') + "\n");
  auto set = grantsFor({onDriveC(tmp_.path())});
  auto it = item({onDriveC(conf_)});
  plans_->runConfig(it, set);
  auto obs = spooled();
  ASSERT_EQ(obs.size(), 1u);
  auto files = filesOf(obs[0]);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.count("a.conf") && files.count("b.conf"));
  EXPECT_EQ(obs[0].at("status"), "partial");
  EXPECT_EQ(obs[0].at("reason_code"), "quota_exceeded");
  std::string text = bj::serialize(obs[0]);
  EXPECT_NE(text.find("c.conf: not read, the observation would hold more than 2097152 bytes of content"),
            std::string::npos)
      << text.substr(0, 2000);
  EXPECT_NE(text.find(R"({"kind":"size","limit":2097152)"), std::string::npos) << text.substr(0, 2000);
  // The next run sends the two unchanged without content and the third in full.
  plans_->runConfig(it, set);
  auto next = spooled();
  ASSERT_EQ(next.size(), 1u);
  auto later = filesOf(next[0]);
  // c.conf was not marked as sent in the first run, so the book still asks for it. The two
  // unchanged files add no content to the bound, which leaves room for it.
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later["a.conf"].at("status"), "unchanged");
  EXPECT_EQ(later["c.conf"].at("status"), "ok");
  EXPECT_EQ(next[0].at("status"), "ok");
}

TEST_F(ConfigRunTest, WhatEncodingAddsCountsTowardsTheBoundOfOneObservation) {
  // Files of little content and many secrets, whose masked entries fill the line, and files whose
  // escapes double their size in it: the line never passes its bound (it would go as one error
  // in place of all its files), and each run sends some of what is left until all are sent.
  auto secrets = [](int n, int file) {
    std::string t;
    for (int i = 0; i < n; ++i) t += fmt::format("password{}x{} = Vq7{}xR{}tL9\n", file, i, i * 7919, file);
    return t;
  };
  struct tc {
    const char* name;
    int files;
    std::function<std::string(int)> text;
    bool fits;  // a file fits in an observation alone
  };
  // The 12,000 lines are at most 36 bytes each, 432,000 in all, so it is their masked entries and
  // not their text that pass the bound. In the last case 700,000 quotes take 1,400,000 bytes once
  // escaped, so two such files cannot share an observation.
  const tc cases[] = {
      {"masked entries of a few files fill the line", 4, [&](int f) { return secrets(2'500, f); }, true},
      {"one file's masked entries pass the bound", 1, [&](int f) { return secrets(12'000, f); }, false},
      {"escapes double what the content counts", 2, [](int) { return std::string(700'000, '"') + "\n"; }, true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(conf_);
    for (int i = 0; i < c.files; ++i) put(conf_ / fmt::format("f{}.conf", i), c.text(i));
    auto set = grantsFor({onDriveC(tmp_.path())});
    auto it = item({onDriveC(conf_)});
    // The cases reuse the paths f0.conf, f1.conf and so on; an id of their own keeps their
    // revisions apart.
    it.id = fmt::format("cfg-{}", c.name);
    size_t sent = 0;
    // Each run must send at least one file, so as many runs as files are enough; the condition
    // allows one more.
    for (int run = 0; run <= c.files && sent < size_t(c.files); ++run) {
      plans_->runConfig(it, set);
      auto obs = spooled();
      ASSERT_EQ(obs.size(), 1u);
      std::string line = bj::serialize(obs[0]);
      EXPECT_LE(line.size(), size_t(2'097'152));
      EXPECT_EQ(line.find("observation larger than"), std::string::npos) << line.substr(0, 400);
      auto files = filesOf(obs[0]);
      size_t fresh = 0;
      // Files sent by earlier runs come back as unchanged and must not be counted twice.
      for (auto& [n, f] : files) fresh += f.at("status") == "ok";
      // Every masked entry belongs to a file the observation holds.
      if (auto* m = obs[0].as_object().if_contains("masked"))
        for (const auto& e : m->as_array())
          if (auto* fi = e.as_object().if_contains("file")) EXPECT_LT(fi->as_int64(), int64_t(files.size()));
      // The only file was dropped together with its masked entries, and a partial run without any
      // record is reported as an error. It was not marked as sent, so another run would end the
      // same way.
      if (!c.fits) {
        EXPECT_EQ(files.size(), 0u);
        EXPECT_EQ(obs[0].at("status"), "error");
        EXPECT_EQ(obs[0].at("reason_code"), "quota_exceeded");
        break;
      }
      EXPECT_GT(fresh, 0u) << "run " << run;
      sent += fresh;
      if (sent < size_t(c.files)) EXPECT_EQ(obs[0].at("reason_code"), "quota_exceeded");
    }
    if (c.fits) EXPECT_EQ(sent, size_t(c.files));
  }
}

TEST_F(ConfigRunTest, WalksMasksThenReportsUnchangedAndNeverFollowsFolderLinks) {
  put(conf_ / "app.ini", "[db]\nuser=app\npassword=Pl4nted-Ini-Secret\n");
  put(conf_ / "sub" / "inner.yaml", "database:\n  password: Pl4nted-Yaml-Secret\n");
  put(conf_ / "old.bak", "password=Pl4nted-Bak-Secret\n");
  put(tmp_.path() / "outside" / "far.conf", "password=Pl4nted-Far-Secret\n");
  // The walk takes the link for a plain entry, not a folder, and runConfig then skips it without a
  // record or an error when the opened path turns out to be a folder.
  fs::create_directory_symlink(tmp_.path() / "outside", conf_ / "linked");
  // The root covers the outside folder too, so it is not the roots check that keeps far.conf out.
  auto set = grantsFor({onDriveC(tmp_.path())});
  auto it = item({onDriveC(conf_)}, true);
  it.source->exclude = {"*.bak"};
  plans_->runConfig(it, set);
  auto obs = spooled();
  ASSERT_EQ(obs.size(), 1u);
  std::string text = bj::serialize(obs[0]);
  EXPECT_EQ(obs[0].at("status"), "ok") << text;
  auto files = filesOf(obs[0]);
  ASSERT_EQ(files.size(), 2u) << text;  // no .bak, nothing through the link
  EXPECT_TRUE(files.count("app.ini") && files.count("inner.yaml")) << text;
  for (auto* s : {"Pl4nted-Ini-Secret", "Pl4nted-Yaml-Secret", "Pl4nted-Bak-Secret", "Pl4nted-Far-Secret"})
    EXPECT_EQ(text.find(s), std::string::npos) << s;
  EXPECT_EQ(files["app.ini"].at("status"), "ok");
  EXPECT_NE(std::string(files["app.ini"].at("content").as_string()).find("user=app"), std::string::npos);
  // The digest is taken over the masked content that is sent, not over the file's raw bytes.
  EXPECT_EQ(files["app.ini"].at("content_sha256").as_string().size(), 64u);
  EXPECT_EQ(obs[0].at("data"), (bj::object{{"missing", bj::array{}}}));

  // Second run: the same files, reported unchanged without their content.
  plans_->runConfig(it, set);
  auto again = spooled();
  // The result of an unchanged run may be spooled at once or only when the confirms are flushed,
  // so both lists are counted together and must hold one observation.
  a_->obs->flushConfirms();
  auto confirms = spooled();
  ASSERT_EQ(again.size() + confirms.size(), 1u);
  if (!again.empty()) {
    for (auto& [name, f] : filesOf(again[0])) {
      EXPECT_EQ(f.at("status"), "unchanged") << name;
      EXPECT_FALSE(f.contains("content")) << name;
    }
  }

  // An edited file is read again; the other stays unchanged.
  put(conf_ / "app.ini", "[db]\nuser=app2\npassword=Pl4nted-Ini-Secret2\n");
  plans_->runConfig(it, set);
  auto third = spooled();
  ASSERT_EQ(third.size(), 1u);
  auto f3 = filesOf(third[0]);
  EXPECT_EQ(f3["app.ini"].at("status"), "ok");
  EXPECT_EQ(f3["inner.yaml"].at("status"), "unchanged");
  EXPECT_EQ(bj::serialize(third[0]).find("Pl4nted-Ini-Secret2"), std::string::npos);
}

TEST_F(ConfigRunTest, LimitsMissingPathsAndRoots) {
  for (int i = 0; i < 3; ++i) put(conf_ / ("f" + std::to_string(i) + ".conf"), "k=v\n");
  // One byte over the quota of 1,000 used below, the smallest size that must be refused.
  put(conf_ / "big.conf", std::string(1001, 'x'));
  put(tmp_.path() / "other" / "x.conf", "k=v\n");
  // A maxFiles of 0 lies outside 1 to 256, so runConfig falls back to 64. An empty reason or error
  // is not checked.
  struct tc {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> roots;
    grant::Quota quota;
    int64_t maxFiles = 0;
    std::string status, reason;
    size_t records;
    std::string error;  // a text one of the errors holds
    std::vector<std::string> missing;
  };
  std::string d = onDriveC(conf_);
  // With a limit of 2, three matches are asked for, and the third only triggers the error. Missing
  // paths leave the status ok. A refused file makes a run partial while others are sent, but an
  // error when it was the only one. The two spellings of f0.conf clean to the same path, so the
  // second is skipped.
  std::vector<tc> cases = {
      {"file limit",
       {d + "\\f*.conf"},
       {d},
       {},
       2,
       "partial",
       "quota_exceeded",
       2,
       "more than 2 files; the rest is not read",
       {}},
      {"grant byte limit",
       {d + "\\big.conf", d + "\\f0.conf"},
       {d},
       {.max_file_bytes = 1000},
       0,
       "partial",
       "quota_exceeded",
       1,
       "big.conf: larger than 1000 bytes, not read",
       {}},
      {"missing file and pattern",
       {d + "\\nope.conf", d + "\\*.none", d + "\\f0.conf"},
       {d},
       {},
       0,
       "ok",
       "",
       1,
       "",
       {d + "\\nope.conf", d + "\\*.none"}},
      {"outside the roots",
       {onDriveC(tmp_.path() / "other" / "x.conf")},
       {d},
       {},
       0,
       "error",
       "permission_boundary",
       0,
       "outside the publisher's roots",
       {}},
      {"same file twice", {d + "\\f0.conf", d + "\\.\\f0.conf"}, {d}, {}, 0, "ok", "", 1, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = item(c.paths);
    // With a shared id, f0.conf sent in one case could count as unchanged in a later one.
    it.id = std::string("cfg-") + c.name;
    it.source->limits.max_files = c.maxFiles;
    plans_->runConfig(it, grantsFor(c.roots, c.quota));
    auto obs = spooled();
    ASSERT_EQ(obs.size(), 1u);
    std::string text = bj::serialize(obs[0]);
    EXPECT_EQ(obs[0].at("status"), bj::value(c.status)) << text;
    if (!c.reason.empty()) {
      EXPECT_EQ(obs[0].at("reason_code"), bj::value(c.reason)) << text;
    }
    EXPECT_EQ(filesOf(obs[0]).size(), c.records) << text;
    if (!c.error.empty()) {
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
    // Missing paths are expected in the order in which the item lists them.
    bj::array miss;
    for (const auto& m : c.missing) miss.emplace_back(m);
    EXPECT_EQ(obs[0].at("data").at("missing"), miss) << text;
  }
}

TEST(ConfigMatches, ExclusionsApplyToWhatPatternsAndFoldersYield) {
  halvarine::testutil::tempDir tmp{"configmatch-test"};
  put(tmp.path() / "a.conf", "x");
  put(tmp.path() / "b.BAK", "x");
  put(tmp.path() / "c.bak", "x");
  put(tmp.path() / "skip" / "d.conf", "x");
  std::string d = onDriveC(tmp.path());
  auto names = [](const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.substr(p.find_last_of('\\') + 1));
    return out;
  };
  // Matching is case-sensitive, so c.bak stays; the folder skip is left out because the listing is
  // not recursive.
  EXPECT_EQ(names(configMatches(d, false, {"*.BAK"})), (std::vector<std::string>{"a.conf", "c.bak"}));
  // Excluding a folder by its name keeps the walk from entering it, so d.conf is not reached.
  EXPECT_EQ(names(configMatches(d, true, {"*.bak", "skip"})), (std::vector<std::string>{"a.conf", "b.BAK"}));
  // A path without wildcards that names a file is taken even if an exclusion matches it.
  EXPECT_EQ(names(configMatches(d + "\\c.bak", false, {"*.bak"})), (std::vector<std::string>{"c.bak"}));
  EXPECT_EQ(configMatches(d, true, {}, 2).size(), 2u);  // the walk stops at the limit
}

}  // namespace
}  // namespace halvarine::agent
