#include "internal/agent/files/filegrep.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/files/json_testutil.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/testing/testutil.h"
#include "internal/base/text.h"
#include "internal/mask/leak_testutil.h"
#include "internal/mask/obs.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testutil::catalogEngine;
using testutil::fakeFileHost;
using testutil::grantsOf;

planItem grepItem(std::vector<std::string> paths, std::string pattern,
                  const std::function<void(planSource&)>& tweak = {}) {
  planItem it = testutil::metaItem("grep-1", std::move(paths));
  it.kind = "file_grep";
  it.source->pattern = std::move(pattern);
  if (tweak) tweak(*it.source);
  return it;
}

struct grepResult {
  observationV2 obs;
  std::vector<limitV2> limits;
  const bj::object& data() const { return obs.data->as_object(); }
  int64_t count() const { return data().at("count").as_int64(); }
  const bj::array& matches() const { return data().at("matches").as_array(); }
  const bj::array& rows() const { return data().at("files").as_array(); }
  const bj::array& missing() const { return data().at("missing").as_array(); }
  // The listed lines as (line, text).
  std::vector<std::pair<int64_t, std::string>> lines() const {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& m : matches()) out.emplace_back(m.at("line").as_int64(), std::string(m.at("text").as_string()));
    return out;
  }
  const bj::object& row(const std::string& path) const {
    for (const auto& r : rows())
      if (r.at("path").as_string() == path) return r.as_object();
    ADD_FAILURE() << "no row for " << path;
    static const bj::object none;
    return none;
  }
};

struct FileGrepTest : ::testing::Test {
  fakeFileHost host;
  const platform::testutil::mappedDir& d = host.drive();
  grant::Set grants = grantsOf({d.win()});

  grepResult run(const planItem& item) { return run(item, grants); }
  grepResult run(const planItem& item, const grant::Set& g) {
    size_t before = host.emitted.size();
    runFileGrep(host, base::context::background(host.clock()), item, g);
    EXPECT_EQ(host.emitted.size(), before + 1);
    return {host.emitted.back(), host.limits.back()};
  }
};

TEST(FileGrepCaps, FromTheItemWithinBoundsAndTheGrantsQuota) {
  struct testCase {
    const char* name;
    std::vector<std::string> paths;
    int64_t maxFiles, maxBytes, maxLines;
    int64_t quotaFiles, quotaBytes;
    grepCaps want;
  } cases[] = {
      {"defaults", {"C:\\logs\\app.log"}, 0, 0, 0, 0, 0, {64, 8'388'608, 50}},
      {"authorized keys alone, either slash and any case",
       {"C:\\Users\\a\\.ssh\\authorized_keys", "C:/ProgramData/ssh/Administrators_Authorized_Keys"},
       0,
       0,
       0,
       0,
       0,
       {1024, 8'388'608, 50}},
      {"authorized keys beside another file",
       {"C:\\Users\\a\\.ssh\\authorized_keys", "C:\\x\\known_hosts"},
       0,
       0,
       0,
       0,
       0,
       {64, 8'388'608, 50}},
      {"a negative file cap", {"C:\\x"}, -3, 0, -1, 0, 0, {64, 8'388'608, 50}},
      {"within bounds", {"C:\\x"}, 7, 100, 9, 0, 0, {7, 100, 9}},
      {"above the bounds", {"C:\\x"}, 5000, 8'388'609, 501, 0, 0, {4096, 8'388'608, 500}},
      {"the grant's quota lowers an item without limits", {"C:\\x"}, 0, 0, 0, 10, 4096, {10, 4096, 50}},
      {"a quota above the item's own leaves it", {"C:\\x"}, 5, 50, 0, 10, 4096, {5, 50, 50}},
  };
  for (const auto& c : cases) {
    planItem it = grepItem(c.paths, "x", [&](planSource& s) {
      s.limits.max_files = c.maxFiles;
      s.limits.max_file_bytes = c.maxBytes;
      s.max_lines = c.maxLines;
    });
    grant::Set g = grantsOf({"C:\\"}, c.quotaFiles);
    if (c.quotaBytes) {
      grant::Grant q = *g.find("kyv");
      q.quota.max_file_bytes = c.quotaBytes;
      g = grant::Set({{"kyv", q}});
    }
    grepCaps got = grepCapsOf(it, g);
    EXPECT_EQ(got.files, c.want.files) << c.name;
    EXPECT_EQ(got.bytes, c.want.bytes) << c.name;
    EXPECT_EQ(got.lines, c.want.lines) << c.name;
  }
  EXPECT_FALSE(authorizedKeysItem({}));
  EXPECT_FALSE(authorizedKeysItem({"C:\\authorized_keys.bak"}));
}

// Every line that the pattern matches on its own, as the plain line-by-line reading finds them.
std::vector<std::pair<int64_t, std::string>> lineByLine(const RE2& re, std::string_view text) {
  std::vector<std::pair<int64_t, std::string>> out;
  int64_t n = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    bool fed = nl != std::string_view::npos;
    size_t end = fed ? nl : text.size();
    if (end - pos + (fed ? 1 : 0) > kGrepLineMax) break;
    std::string line(text.substr(pos, end - pos));
    if (fed && !line.empty() && line.back() == '\r') line.pop_back();
    ++n;
    if (RE2::PartialMatch(line, re)) out.emplace_back(n, line);
    pos = end + 1;
  }
  return out;
}

TEST(LineMatcher, FindsWhatLineByLineReadingFinds) {
  const std::string longLine(kGrepLineMax - 1, 'x'), tooLong(kGrepLineMax, 'x');
  const std::vector<std::string> texts = {
      "",
      "\n",
      "\n\n",
      "one\ntwo\nthree",
      "x\none\nthree\nx",
      "ERROR a\nxERROR\nERROR\n\nERROR x\n",
      "warn\nwarning\n a warn \n",
      "a\nb\na b\na \n b\n",
      "crlf ERROR\r\nERROR\r\n\r\nlast\r",
      "end$\nend\n",
      "ERROR before\n" + longLine + "\nERROR after\n",
      "ERROR before\n" + tooLong + "\nERROR after\n",
      "x" + tooLong,
      "\xc3\xa9t\xc3\xa9\nERROR \xc3\xa9\n",
  };
  const std::vector<std::string> patterns = {
      "ERROR",  "^ERROR",         "ERROR$", "^$",        "x*",       "\\bwarn\\b", "(?i)error",
      "a\\s+b", "a\\s*$",         "[^z]",   "\\Aone",    "three\\z", "(?-m)^two",  "(?i-m:^two)",
      "\\n",    "^(?:ERROR|one)", ".",      "\xc3\xa9$", "x{1000}",
  };
  for (const auto& p : patterns) {
    RE2 re(p);
    ASSERT_TRUE(re.ok()) << p;
    lineMatcher m(re);
    for (const auto& t : texts) {
      std::vector<std::pair<int64_t, std::string>> got;
      m.scan(t, [&](int64_t n, std::string_view line) { got.emplace_back(n, std::string(line)); });
      auto want = lineByLine(re, t);
      EXPECT_EQ(got.size(), want.size()) << "pattern " << p << " over " << base::goQuote(t.substr(0, 60));
      for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << p << " over " << base::goQuote(t.substr(0, 60));
        EXPECT_EQ(got[i].second.size(), want[i].second.size()) << p;
      }
    }
  }
}

TEST_F(FileGrepTest, AMatchingPasswordLineIsListedMaskedWithOnlyItsSummaryKept) {
  host.setEngine(catalogEngine());
  d.write("app/app.ini", "[db]\nuser = app\npassword = Alpha-Secret-1111\ntoken = Beta-Secret-2222\n");
  auto r = run(grepItem({d.win("app\\app.ini")}, "user|password"));
  EXPECT_EQ(r.obs.status, "ok");
  EXPECT_EQ(r.count(), 2);
  auto lines = r.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, 2);
  EXPECT_EQ(lines[0].second, "user = app");
  EXPECT_EQ(lines[1].first, 3);
  EXPECT_EQ(r.matches()[0].at("path"), bj::value(d.win("app\\app.ini")));
  // The token line was masked by the whole-file pass but is not listed: its summary goes.
  ASSERT_EQ(r.obs.masked.size(), 1u);
  EXPECT_EQ(r.obs.masked[0].line, 3);
  EXPECT_EQ(lines[1].second, "password = " + mask::placeholder(r.obs.masked[0].id));
  EXPECT_EQ(r.row(d.win("app\\app.ini")),
            (bj::object{
                {"path", d.win("app\\app.ini")}, {"status", "ok"}, {"count", 2}, {"class", "normal"}, {"bytes", 70}}));
  std::string line = *encodeObservation(r.obs);
  EXPECT_EQ(line.find("Secret-1111"), std::string::npos);
  EXPECT_EQ(line.find("Secret-2222"), std::string::npos);
}

TEST_F(FileGrepTest, SecretFilesListOnlyWhatTheWholeFileMaskingGivesLineForLine) {
  host.setEngine(catalogEngine());
  d.write("tls/server.key",
          "-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n-----END PRIVATE KEY-----\n");
  d.write("app/marked.ini", "[db]\nuser = app\npassword = Gamma-Secret-3333\n");
  // A key file is summarised: its lines are withheld and only counted.
  auto key = run(grepItem({d.win("tls\\server.key")}, "[A-Za-z]"));
  const auto& row = key.row(d.win("tls\\server.key"));
  EXPECT_EQ(row.at("class"), "summary");
  EXPECT_EQ(row.at("count"), 3);
  EXPECT_EQ(row.at("lines_withheld"), true);
  EXPECT_TRUE(key.matches().empty());
  EXPECT_TRUE(key.obs.masked.empty()) << "the summary of a file whose lines are not listed is withdrawn";
  // A file the item marks secret: its whole-file masking comes back line for line, every value
  // masked, and is listed so.
  auto marked =
      run(grepItem({d.win("app\\marked.ini")}, "[A-Za-z]", [](planSource& s) { s.privacy.secret_file = true; }));
  EXPECT_FALSE(marked.row(d.win("app\\marked.ini")).contains("lines_withheld"));
  ASSERT_EQ(marked.lines().size(), 3u);
  EXPECT_EQ(marked.lines()[0].second, "[db]");
  EXPECT_EQ(marked.lines()[2].second, "password = " + mask::placeholder(marked.obs.masked.back().id));
  for (const auto* r : {&key, &marked}) {
    std::string line = *encodeObservation(r->obs);
    EXPECT_EQ(line.find("MIIBVQ"), std::string::npos);
    EXPECT_EQ(line.find("Gamma-Secret-3333"), std::string::npos);
  }
  // Presence only: nothing listed, nothing masked, the counts kept.
  auto p = run(grepItem({d.win("tls\\server.key"), d.win("app\\marked.ini")}, "[A-Za-z]", [](planSource& s) {
    s.presence_only = true;
    s.max_lines = 1;
  }));
  EXPECT_TRUE(p.matches().empty());
  EXPECT_TRUE(p.obs.masked.empty());
  EXPECT_EQ(p.count(), 6);
  EXPECT_EQ(p.data().at("present"), true);
  EXPECT_EQ(p.data().at("presence_only"), true);
  EXPECT_FALSE(p.row(d.win("tls\\server.key")).contains("lines_withheld"));
  EXPECT_EQ(p.row(d.win("app\\marked.ini")).at("count"), 3);
  EXPECT_TRUE(p.obs.errors.empty());
}

TEST_F(FileGrepTest, LinesTheirEndsAndTheirEncodings) {
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("one\nERROR two\nthree ERROR\n")) utf16 += std::string{c, '\0'};
  d.write("crlf.log", "ERROR first\r\nok\r\nlast ERROR\r\n");
  d.write("nolf.log", "ok\nERROR at the end");
  d.write("utf16.log", utf16);
  d.write("long.log", "ERROR before\n" + std::string(kGrepLineMax, 'x') + "\nERROR after\n");
  d.write("bad.log", "ERROR \xff\xfe here\n");
  struct testCase {
    const char* file;
    const char* pattern;
    std::vector<std::pair<int64_t, std::string>> lines;
  } cases[] = {
      {"crlf.log", "ERROR$", {{3, "last ERROR"}}},
      {"crlf.log", "^ERROR", {{1, "ERROR first"}}},
      {"nolf.log", "ERROR", {{2, "ERROR at the end"}}},
      {"utf16.log", "ERROR", {{2, "ERROR two"}, {3, "three ERROR"}}},
      // A line over 1 MiB ends the file's search; the lines before it stand.
      {"long.log", "ERROR", {{1, "ERROR before"}}},
      {"bad.log", "here", {{1, "ERROR \xEF\xBF\xBD here"}}},
  };
  for (const auto& c : cases) {
    auto r = run(grepItem({d.win(c.file)}, c.pattern));
    EXPECT_EQ(r.lines(), c.lines) << c.file << " " << c.pattern;
    EXPECT_EQ(r.count(), int64_t(c.lines.size())) << c.file;
    EXPECT_EQ(r.obs.status, "ok") << c.file;
  }
  // A listed line is cut to 1,024 bytes between two characters.
  std::string wide;
  while (wide.size() < 1030) wide += "\xC3\xA9";
  d.write("wide.log", "ERROR " + wide + "\n");
  auto r = run(grepItem({d.win("wide.log")}, "ERROR"));
  ASSERT_EQ(r.lines().size(), 1u);
  EXPECT_EQ(r.lines()[0].second, ("ERROR " + wide).substr(0, 1024));
  host.setEngine(catalogEngine());
  auto masked = run(grepItem({d.win("wide.log")}, "ERROR"));
  EXPECT_EQ(masked.lines()[0].second.size(), 1024u);
}

TEST_F(FileGrepTest, TheLineCapListsTheFirstAndCountsAll) {
  std::string text;
  for (int i = 0; i < 120; ++i) text += "match " + std::to_string(i) + "\n";
  d.write("many.log", text);
  auto r = run(grepItem({d.win("many.log")}, "match"));
  EXPECT_EQ(r.matches().size(), 50u);
  EXPECT_EQ(r.count(), 120);
  EXPECT_EQ(r.obs.status, "ok");
  EXPECT_EQ(r.obs.errors, std::vector<std::string>{"120 matching lines; the first 50 are listed"});
  auto capped = run(grepItem({d.win("many.log")}, "match", [](planSource& s) { s.max_lines = 700; }));
  EXPECT_EQ(capped.matches().size(), 120u);
  EXPECT_TRUE(capped.obs.errors.empty());
}

TEST_F(FileGrepTest, FailuresRowsAndTheirStatus) {
  d.write("ok.log", "ERROR\n");
  d.write("locked.log", "ERROR\n");
  d.write("dir/x", "x");
  ASSERT_EQ(mkfifo(d.host("pipe").c_str(), 0600), 0);
  halvarine::testutil::tempDir outside{"grep-outside"};
  ASSERT_TRUE(outside.write("out.log", "ERROR\n"));
  const std::string out = platform::testutil::onDriveC(outside.path() / "out.log");
  ASSERT_TRUE(platform::setFileSDDL(d.win("locked.log"), "O:BAG:BAD:(A;;0x120080;;;SY)"));
  auto r = run(grepItem({d.win("locked.log"), d.win("pipe"), d.win("dir"), out, d.win("ok.log")}, "ERROR"),
               grantsOf({d.win()}));
  EXPECT_EQ(r.obs.status, "partial");
  // The roots' refusal wins over the failures before it.
  EXPECT_EQ(r.obs.reasonCode, "permission_boundary");
  auto failed = [](const std::string& path, const char* status, const char* reason) {
    return bj::object{{"path", path}, {"status", status}, {"reason_code", reason}};
  };
  ASSERT_EQ(r.rows().size(), 5u);
  EXPECT_EQ(r.rows()[0], failed(d.win("locked.log"), "denied", "access_denied"));
  EXPECT_EQ(r.rows()[1], failed(d.win("pipe"), "error", "source_unreadable"));
  EXPECT_EQ(r.rows()[2], failed(d.win("dir"), "error", "invalid_value"));
  EXPECT_EQ(r.rows()[3], failed(out, "denied", "permission_boundary"));
  EXPECT_EQ(r.rows()[4].at("status"), "ok");
  ASSERT_EQ(r.obs.errors.size(), 4u);
  EXPECT_EQ(r.obs.errors[0], d.win("locked.log") + ": open " + d.win("locked.log") + ": Access is denied");
  EXPECT_TRUE(r.obs.errors[1].starts_with(d.win("pipe") + ": ")) << r.obs.errors[1];
  EXPECT_EQ(r.obs.errors[2], d.win("dir") + ": not a regular file");
  EXPECT_EQ(r.obs.errors[3], out + ": outside the publisher's roots");
  EXPECT_EQ(r.count(), 1);

  // Only failures: an error, its reason kept; a folder alone changes nothing.
  auto bad = run(grepItem({d.win("locked.log")}, "ERROR"));
  EXPECT_EQ(bad.obs.status, "error");
  EXPECT_EQ(bad.obs.reasonCode, "access_denied");
  auto dir = run(grepItem({d.win("dir")}, "ERROR"));
  EXPECT_EQ(dir.obs.status, "ok");
  // No grant reads nothing.
  EXPECT_EQ(run(grepItem({d.win("ok.log")}, "ERROR"), grant::Set()).obs.reasonCode, "permission_boundary");
}

TEST_F(FileGrepTest, MissingPathsTwiceReachedFilesAndThePatternsSubject) {
  d.write("logs/a.log", "ERROR a\n");
  fs::create_symlink(d.host("logs/a.log"), d.host("logs/link.log"));
  auto r =
      run(grepItem({d.win("nothing\\*.log"), d.win("gone.log"), d.win("logs\\*.log"), d.win("logs\\A.LOG")}, "ERROR"));
  EXPECT_EQ(r.obs.status, "ok");
  EXPECT_EQ(r.missing(), (bj::array{bj::value(d.win("nothing\\*.log")), bj::value(d.win("gone.log"))}));
  // The link and a second pattern reach the same file: it is read once.
  ASSERT_EQ(r.rows().size(), 1u);
  EXPECT_EQ(r.count(), 1);
  ASSERT_TRUE(r.obs.subject);
  EXPECT_EQ(r.obs.subject->path, d.win("nothing\\*.log"));
  EXPECT_EQ(r.obs.subject->instanceKey, "web-01");
  EXPECT_EQ(r.data().at("present"), true);

  auto none = run(grepItem({d.win("gone.log")}, "ERROR"));
  EXPECT_EQ(none.obs.status, "ok");
  EXPECT_EQ(none.count(), 0);
  EXPECT_EQ(none.data().at("present"), false);
  EXPECT_TRUE(none.rows().empty());

  auto invalid = run(grepItem({d.win("logs\\a.log")}, "(unclosed"));
  EXPECT_EQ(invalid.obs.status, "error");
  EXPECT_EQ(invalid.obs.reasonCode, "invalid_value");
  EXPECT_FALSE(invalid.obs.subject);
  EXPECT_FALSE(invalid.obs.data);
  ASSERT_EQ(invalid.obs.errors.size(), 1u);
  EXPECT_EQ(invalid.obs.errors[0], "pattern: missing ): (unclosed");
}

TEST_F(FileGrepTest, TheGrantsQuotaBoundsFilesAndBytes) {
  for (int i = 0; i < 12; ++i) d.write("many/f" + std::to_string(100 + i) + ".log", "ERROR\n");
  d.write("big.log", std::string(4096, 'x') + "ERROR\n");
  grant::Grant g = *grantsOf({d.win()}, 10).find("kyv");
  g.quota.max_file_bytes = 4096;
  grant::Set quota({{"kyv", g}});
  auto files = run(grepItem({d.win("many\\*.log")}, "ERROR"), quota);
  EXPECT_EQ(files.rows().size(), 10u);
  EXPECT_EQ(files.count(), 10);
  EXPECT_EQ(files.obs.status, "partial");
  EXPECT_EQ(files.obs.reasonCode, "quota_exceeded");
  EXPECT_EQ(files.obs.errors, std::vector<std::string>{"more than 10 files; the rest is not read"});
  ASSERT_EQ(files.limits.size(), 1u);
  EXPECT_EQ(files.limits[0].kind, "files");
  EXPECT_EQ(files.limits[0].limit, 10);
  EXPECT_EQ(files.limits[0].seen, 0);

  auto bytes = run(grepItem({d.win("big.log")}, "x"), quota);
  const auto& row = bytes.row(d.win("big.log"));
  EXPECT_EQ(row.at("bytes"), 4096);
  EXPECT_EQ(row.at("truncated"), true);
  EXPECT_EQ(bytes.obs.status, "partial");
  EXPECT_EQ(bytes.obs.reasonCode, "quota_exceeded");
  ASSERT_EQ(bytes.limits.size(), 1u);
  EXPECT_EQ(bytes.limits[0].kind, "bytes");
  EXPECT_EQ(bytes.limits[0].limit, 4096);
  EXPECT_EQ(bytes.limits[0].seen, 4097);
  EXPECT_EQ(run(grepItem({d.win("big.log")}, "ERROR"), quota).count(), 0);
}

// The leak corpus of whole files at their usual places, searched with a pattern that matches
// every line: no planted secret ([[S:...]]) reaches the observation, whether a file is listed
// line for line or line by line.
TEST_F(FileGrepTest, AllLinesOfTheLeakCorpusLeaveMasked) {
  const std::pair<const char*, const char*> corpus[] = {
      {"web.config", "inetpub/wwwroot/shop/web.config"},
      {"appsettings.json", "srv/api/appsettings.json"},
      {"values.yaml", "srv/chart/values.yaml"},
      {".env", "srv/app/.env"},
      {"app.ini", "ProgramData/svc/app.ini"},
      {"application.properties", "opt/shop/config/application.properties"},
      {"nginx.conf", "etc/nginx/nginx.conf"},
      {"httpd.conf", "etc/httpd/conf/httpd.conf"},
      {"shadow", "etc/shadow"},
      {".htpasswd", "srv/site/.htpasswd"},
      {"deploy.sh", "srv/app/deploy.sh"},
      {".bash_history", "root/.bash_history"},
      {"generated/settings.xml", "ProgramData/Shop/settings.xml"},
      {"generated/deployment.yaml", "srv/k8s/deployment.yaml"},
      {"generated/registry.json", "root/.docker/registry.json"},
      {"generated/kubeconfig.yaml", "home/ops/.kube/kubeconfig.yaml"},
      {"generated/.netrc", "home/ops/.netrc"},
      {"generated/.pgpass", "var/lib/postgresql/.pgpass"},
      {"generated/.git-credentials", "Users/ci/.git-credentials"},
      {"generated/users.htpasswd", "Apache24/conf/users.htpasswd"},
      {"generated/wp-config.php", "var/www/html/wp-config.php"},
      {"generated/redis.conf", "Redis/redis.conf"},
  };
  const fs::path dir = fs::path(HALVARINE_SOURCE_DIR) / "internal/mask/testdata/leakfiles";
  std::vector<std::string> planted, paths;
  for (const auto& [name, at] : corpus) {
    auto sample = mask::leaktest::unmark(halvarine::testutil::readFile(dir / name), "SCK");
    for (const auto& m : sample.marks)
      if (m.mark == 'S') planted.push_back(sample.text.substr(m.s, m.e - m.s));
    d.write(at, sample.text);
    paths.push_back(d.win(at));
  }
  ASSERT_GT(planted.size(), 20u);
  for (bool catalog : {false, true}) {
    host.setEngine(catalog ? catalogEngine() : nullptr);
    auto r = run(grepItem(paths, "^", [](planSource& s) { s.max_lines = 500; }));
    EXPECT_EQ(r.rows().size(), std::size(corpus));
    EXPECT_GT(r.matches().size(), 100u) << catalog;
    std::string line = *encodeObservation(r.obs);
    for (const auto& s : planted) EXPECT_EQ(line.find(s), std::string::npos) << s << (catalog ? " (catalog)" : "");
  }
}

}  // namespace
}  // namespace halvarine::agent
