#include <openssl/rand.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/spool/changeclock.h"
#include "internal/agent/spool/revisions.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/testing/testutil.h"
#include "internal/enroll/randfail_testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using base::Time;
using namespace std::chrono_literals;

class BooksTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"obsbooks"};
  void SetUp() override {
    dir = tmp_.str();
    sink = std::make_shared<base::captureSink>();
    log.addSink(sink);
  }
  std::string file(const std::string& name) { return testutil::readFile(fs::path(dir) / name); }
  void put(const std::string& name, const std::string& text) { std::ofstream(fs::path(dir) / name) << text; }

  std::string dir;
  base::fakeClock clock{base::fromUnix(1'800'000'000)};
  base::logger log{clock};
  std::shared_ptr<base::captureSink> sink;
};

std::string key(std::string_view item, std::string_view rest) {
  std::string k(item);
  k += '\0';
  k += rest;
  return k;
}

TEST_F(BooksTest, RevisionsCountChangesAndSendAgain) {
  revisionBook b(log, dir);
  Time t = clock.now();
  std::string k = key("cfg", "C:\\app\\web.config");
  struct step {
    const char* what;
    std::string content, mask;
    Time at;
    int64_t rev;
    rawChange changed;
    bool again;
    std::string cls;
  };
  auto check = [&](const step& s) {
    auto r = b.observe(k, s.content, s.mask, s.at);
    EXPECT_EQ(r.revision, s.rev) << s.what;
    EXPECT_EQ(r.changed, s.changed) << s.what;
    EXPECT_EQ(r.sendAgain, s.again) << s.what;
    EXPECT_EQ(r.lastClass, s.cls) << s.what;
  };
  check({"first reading", "a", "M", t, 1, rawChange::unknown, true, ""});
  check({"same, nothing sent yet", "a", "M", t, 1, rawChange::no, true, ""});
  b.sent(k, "M", "normal", t);
  check({"same mask within a day", "a", "M", t + 23h, 1, rawChange::no, false, "normal"});
  check({"other mask", "a", "N", t + 1h, 1, rawChange::no, true, "normal"});
  check({"a day after sending", "a", "M", t + 24h, 1, rawChange::no, true, "normal"});
  check({"changed", "b", "M", t + 25h, 2, rawChange::yes, true, "normal"});
  b.write();
  EXPECT_EQ(bj::parse(file("revisions.json")), bj::parse(R"({"cfg\u0000C:\\app\\web.config":2})"));

  // A key never observed is not recorded by sent.
  b.sent(key("cfg", "other"), "M", "normal", t);
  EXPECT_EQ(b.observe(key("cfg", "other"), "x", "M", t).lastClass, "");

  // After a restart every key counts as unknown once, even with the same content.
  revisionBook again(log, dir);
  auto r = again.observe(k, "b", "M", t);
  EXPECT_EQ(r.revision, 3);
  EXPECT_EQ(r.changed, rawChange::unknown);
  EXPECT_TRUE(r.sendAgain);
  EXPECT_EQ(again.observe(k, "b", "M", t).changed, rawChange::no);
}

TEST_F(BooksTest, RevisionsForgetAnItemsContents) {
  revisionBook b(log, dir);
  Time t = clock.now();
  std::string a = key("item", "a"), c = key("item", "c"), other = key("item2", "a");
  for (const auto& k : {a, c, other}) {
    b.observe(k, "x", "", t);
    b.sent(k, "", "normal", t);
  }
  b.keepOnly("item", {a});
  EXPECT_FALSE(b.observe(a, "x", "", t).sendAgain);
  auto rc = b.observe(c, "x", "", t);
  EXPECT_EQ(rc.changed, rawChange::unknown);
  EXPECT_EQ(rc.revision, 2);
  b.sent(c, "", "normal", t);

  b.forgetItem("item");
  for (const auto& k : {a, c}) {
    auto r = b.observe(k, "x", "", t);
    EXPECT_EQ(r.changed, rawChange::unknown);
    EXPECT_TRUE(r.sendAgain);
  }
  EXPECT_EQ(b.revisionOf(a), 2);
  EXPECT_EQ(b.revisionOf(c), 3);
  // Another item whose id begins the same is left alone.
  EXPECT_FALSE(b.observe(other, "x", "", t).sendAgain);
}

TEST_F(BooksTest, BrokenBooksAreSetAsideWithOneWarning) {
  struct {
    const char* name;
    const char* text;
  } cases[] = {{"revisions.json", R"({"a":1,"b":"two"})"},
               {"revisions.json", "{\"a\":1"},
               {"changes.json", R"({"key":"abc","marks":{}})"},
               {"changes.json", "not json"}};
  for (const auto& c : cases) {
    sink->clear();
    fs::remove(fs::path(dir) / (std::string(c.name) + ".broken"));
    fs::remove(fs::path(dir) / "revisions.journal");
    put(c.name, c.text);
    if (std::string(c.name) == "revisions.json") {
      revisionBook b(log, dir);
      // Above the largest number the set-aside book held.
      EXPECT_EQ(b.observe("a", "x", "", clock.now()).revision, 2) << c.text;
    } else {
      changeClock cc(log, clock, dir);
      EXPECT_EQ(cc.marks(), 0u) << c.text;
    }
    EXPECT_EQ(sink->grep("book unreadable; set aside and started empty").size(), 1u) << c.text;
    EXPECT_EQ(file(std::string(c.name) + ".broken"), c.text);
  }
  // A missing book is no problem and no warning.
  sink->clear();
  fs::remove(fs::path(dir) / "sent.json");
  changeClock fresh(log, clock, (fs::path(dir) / "sub").string());
  EXPECT_EQ(fresh.marks(), 0u);
  EXPECT_TRUE(sink->grep("book unreadable").empty());
}

// A book that cannot be used is set aside, and no number it may have held is handed out again:
// every key goes on above its largest number, also after the next restart.
TEST_F(BooksTest, RevisionsNeverGoBackWhenTheBookCannotBeUsed) {
  std::string p = key("cfg", "C:\\app\\web.config"), q = key("cfg", "C:\\app\\other.config");
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"too large to read", R"({"cfg\u0000C:\\app\\web.config":41,"pad":")" + std::string(kBookMaxBytes, 'a') + "\"}"},
      {"not an object of numbers", R"({"cfg\u0000C:\\app\\web.config":41,"b":"two"})"},
      {"torn", R"({"cfg\u0000C:\\app\\web.config":41,"cfg\u0000C:\\app\\x.config":3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("revisions.json", c.text);
    {
      revisionBook b(log, dir);
      EXPECT_EQ(b.observe(p, "x", "", clock.now()).revision, 42);
    }
    EXPECT_TRUE(fs::exists(fs::path(dir) / "revisions.json.broken"));
    auto saved = bj::parse(file("revisions.json")).as_object();
    EXPECT_EQ(saved.at("floor"), 41);
    revisionBook again(log, dir);
    EXPECT_EQ(again.observe(p, "x", "", clock.now()).revision, 43);
    EXPECT_EQ(again.observe(q, "x", "", clock.now()).revision, 42) << "a key the old book may have held";
    fs::remove(fs::path(dir) / "revisions.json.broken");
    fs::remove(fs::path(dir) / "revisions.journal");
  }
  // A number at the largest a damaged book can hold stays there instead of overflowing.
  put("revisions.json", R"({"cfg\u0000C:\\app\\web.config":9223372036854775807})");
  revisionBook full(log, dir);
  EXPECT_EQ(full.observe(p, "x", "", clock.now()).revision, INT64_MAX);
  EXPECT_EQ(full.observe(p, "y", "", clock.now()).revision, INT64_MAX);
}

TEST_F(BooksTest, ATasksItemLeavesTheRevisionBook) {
  revisionBook b(log, dir);
  std::vector<std::string> gone = {key("task/t1", "C:\\a.ini"), key("task/t1", "C:\\b.ini"), key("probe", "task/t1")};
  std::vector<std::string> kept = {key("task/t10", "C:\\a.ini"), key("cfg", "C:\\a.ini"), key("probe", "task/t10")};
  for (const auto& k : gone) b.observe(k, "x", "", clock.now());
  for (const auto& k : kept) b.observe(k, "x", "", clock.now());
  b.dropItem("task/t1");
  for (const auto& k : gone) EXPECT_EQ(b.revisionOf(k), 0);
  for (const auto& k : kept) EXPECT_EQ(b.revisionOf(k), 1);
  EXPECT_EQ(bj::parse(file("revisions.json")).as_object().size(), kept.size());
}

// Every number handed out is in the journal, on disk once sync() returned, however long ago the
// snapshot was written: a book made anew (a restart after a kill) goes on above each of them.
TEST_F(BooksTest, RevisionsReplayTheJournalAfterAKill) {
  std::string a = key("cfg", "C:\\a.ini"), c = key("cfg", "C:\\c.ini");
  {
    revisionBook b(log, dir);
    b.observe(a, "1", "", clock.now());
    b.write();  // the snapshot: a at 1
    b.observe(a, "2", "", clock.now());
    b.observe(c, "1", "", clock.now());
    b.observe(c, "2", "", clock.now());
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(bj::parse(file("revisions.json")).as_object().size(), 1u) << "no snapshot per change";
  }  // ended without a clean stop
  // A line torn by the kill is left out.
  std::ofstream(fs::path(dir) / "revisions.journal", std::ios::app) << R"({"k":"cfg\u0000C:\\c.ini","n":9)";
  {
    revisionBook b(log, dir);
    EXPECT_EQ(b.observe(a, "2", "", clock.now()).revision, 3);
    EXPECT_EQ(b.observe(c, "2", "", clock.now()).revision, 3);
    // The load wrote the replayed numbers into the snapshot and emptied the journal.
    EXPECT_EQ(bj::parse(file("revisions.json")), bj::parse(R"({"cfg\u0000C:\\a.ini":2,"cfg\u0000C:\\c.ini":2})"));
    EXPECT_EQ(file("revisions.journal"), numberLine(a, 3) + "\n" + numberLine(c, 3) + "\n");
    EXPECT_FALSE(fs::exists(fs::path(dir) / "revisions.journal.old"));
    // A journal that outgrows the snapshot is folded into it.
    for (int i = 0; i < 200; i++) b.observe(a, std::to_string(i + 10), "", clock.now());
    EXPECT_GE(bj::parse(file("revisions.json")).at(a).as_int64(), 3 + 64);
    EXPECT_LT(fs::file_size(fs::path(dir) / "revisions.journal"), 80u * 64);
    ASSERT_TRUE(b.sync());
  }
  revisionBook b(log, dir);
  EXPECT_EQ(b.observe(a, "x", "", clock.now()).revision, 204);
}

// Readers of many items number their files at once, each journaling its numbers outside the book's
// lock while the journal is folded into the snapshot now and then: every number a reader synced is
// on disk, and a book made anew (a restart after a kill) goes on above each of them.
TEST_F(BooksTest, RevisionsHandedOutAtOnceAreAllOnDiskAfterTheirSync) {
  constexpr int kReaders = 4, kFiles = 8, kRuns = 40;
  std::vector<std::vector<int64_t>> last(kReaders, std::vector<int64_t>(kFiles));
  {
    revisionBook b(log, dir);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
      readers.emplace_back([&, r] {
        for (int run = 0; run < kRuns; run++) {
          for (int f = 0; f < kFiles; f++) {
            auto ob = b.observe(key(fmt::format("item-{}", r), fmt::format("C:\\f{}.ini", f)), std::to_string(run), "",
                                clock.now());
            last[size_t(r)][size_t(f)] = ob.revision;
          }
          EXPECT_TRUE(b.sync());
        }
      });
    }
    for (auto& t : readers) t.join();
  }  // ended without a clean stop
  revisionBook b(log, dir);
  for (int r = 0; r < kReaders; r++) {
    for (int f = 0; f < kFiles; f++) {
      SCOPED_TRACE(fmt::format("reader {} file {}", r, f));
      EXPECT_EQ(last[size_t(r)][size_t(f)], kRuns);
      EXPECT_EQ(
          b.observe(key(fmt::format("item-{}", r), fmt::format("C:\\f{}.ini", f)), "next", "", clock.now()).revision,
          kRuns + 1);
    }
  }
}

// A folder where a file's temporary copy or the journal goes makes that write fail, even for root.
TEST_F(BooksTest, FailedWritesAreWarnedOnceAndCounted) {
  bookWrites writes(log);
  revisionBook b(log, dir, &writes);
  std::string k = key("cfg", "C:\\a.ini");
  fs::path journal = fs::path(dir) / "revisions.journal", tmp = fs::path(dir) / "revisions.json.tmp";
  fs::create_directories(journal / "x");
  // The journal cannot be written: the snapshot holds the number instead.
  b.observe(k, "1", "", clock.now());
  EXPECT_TRUE(b.sync());
  EXPECT_EQ(bj::parse(file("revisions.json")).at(k), 1);
  EXPECT_EQ(writes.failures(), 1);
  // Neither can: the number must not leave the process, and sync says so until one is written.
  fs::create_directories(tmp / "x");
  b.observe(k, "2", "", clock.now());
  b.observe(k, "3", "", clock.now());
  EXPECT_FALSE(b.sync());
  EXPECT_GE(writes.failures(), 4);
  EXPECT_EQ(sink->grep("book not written; it is kept in memory and written again at its next change").size(), 2u);
  fs::remove_all(tmp);
  EXPECT_TRUE(b.sync());
  EXPECT_EQ(bj::parse(file("revisions.json")).at(k), 3);
  EXPECT_EQ(sink->grep("book written again").size(), 1u);
  fs::remove_all(journal);
  int64_t failed = writes.failures();
  b.observe(k, "4", "", clock.now());
  EXPECT_TRUE(b.sync());
  EXPECT_EQ(writes.failures(), failed);
  EXPECT_EQ(sink->grep("book written again").size(), 2u);
  b.write();
  EXPECT_EQ(bj::parse(file("revisions.json")).at(k), 4);
}

// OpenSSL's random source failing: the clock's key comes from the system's, as identifiers do.
TEST_F(BooksTest, ARandomSourceThatFailsEndsNothing) {
  std::string t, id;
  {
    halvarine::testutil::failingRandom failing;
    unsigned char probe[4];
    ASSERT_NE(RAND_bytes(probe, sizeof probe), 1);
    changeClock cc(log, clock, dir);
    t = cc.changedAt("a", "x", clock.now());
    id = newUUID();
  }
  EXPECT_EQ(t, tsOf(clock.now()));
  EXPECT_EQ(bj::parse(file("changes.json")).at("key").as_string().size(), 64u);
  EXPECT_EQ(id.size(), 36u);
}

TEST_F(BooksTest, ChangeClockKeepsFirstSeenAcrossRestarts) {
  Time t0 = clock.now();
  std::string k = key("probe", "p1");
  {
    changeClock cc(log, clock, dir);
    EXPECT_EQ(cc.changedAt(k, "one", t0), tsOf(t0));
    EXPECT_EQ(cc.changedAt(k, "one", t0 + 10s), tsOf(t0));
    EXPECT_EQ(cc.changedAt(k, "two", t0 + 20s), tsOf(t0 + 20s));
    // Only the last fingerprint is kept: changing back counts as new.
    EXPECT_EQ(cc.changedAt(k, "one", t0 + 30s), tsOf(t0 + 30s));
    cc.flush();
  }
  auto v = bj::parse(file("changes.json"));
  EXPECT_EQ(v.at("key").as_string().size(), 64u);
  EXPECT_EQ(v.at("marks").at(k).at("t").as_string(), tsOf(t0 + 30s));
  EXPECT_EQ(v.at("marks").at(k).at("s").as_string().size(), 64u);
  changeClock again(log, clock, dir);
  EXPECT_EQ(again.changedAt(k, "one", t0 + 1h), tsOf(t0 + 30s));
}

TEST_F(BooksTest, ChangeClockSavesAtMostEveryFiveSeconds) {
  changeClock cc(log, clock, dir);
  Time t0 = clock.now();
  cc.changedAt("a", "1", t0);  // saved at once
  auto first = file("changes.json");
  EXPECT_FALSE(first.empty());
  clock.advance(1s);
  cc.changedAt("b", "1", clock.now());
  clock.advance(1s);
  cc.changedAt("c", "1", clock.now());
  EXPECT_EQ(file("changes.json"), first);
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(2999ms);
  EXPECT_EQ(file("changes.json"), first);
  clock.advance(1ms);  // five seconds after the first save
  auto v = bj::parse(file("changes.json"));
  EXPECT_EQ(v.at("marks").as_object().size(), 3u);
  EXPECT_EQ(clock.pending(), 0u);
  // The next change within 5 s of that save waits again; one after it is saved at once.
  clock.advance(6s);
  cc.changedAt("d", "1", clock.now());
  EXPECT_EQ(bj::parse(file("changes.json")).at("marks").as_object().size(), 4u);
}

TEST_F(BooksTest, ChangeClockKeepsTheNewestMarks) {
  changeClock cc(log, clock, "");  // memory only
  Time t0 = clock.now();
  for (size_t i = 0; i < kChangeMarks; i++) cc.changedAt("k" + std::to_string(i), "x", t0 + std::chrono::seconds(i));
  EXPECT_EQ(cc.marks(), kChangeMarks);
  cc.changedAt("k0", "y", t0 + 1h);  // a known key changed: nothing removed
  EXPECT_EQ(cc.marks(), kChangeMarks);
  cc.changedAt("new", "x", t0 + 2h);
  EXPECT_EQ(cc.marks(), kChangeMarks);
  // k1 held the oldest time (k0 changed later), so it is gone and counts as new.
  EXPECT_EQ(cc.changedAt("k1", "x", t0 + 3h), tsOf(t0 + 3h));
  // Putting k1 back pushed out k2, the oldest then; k3 stays.
  EXPECT_EQ(cc.changedAt("k3", "x", t0 + 4h), tsOf(t0 + 3s));
}

TEST_F(BooksTest, ChangeClockWithABadKeyStartsANewOne) {
  put("changes.json", R"({"key":"zz","marks":{"old":{"s":"00","t":"2020-01-01T00:00:00Z"}}})");
  {
    changeClock cc(log, clock, dir);
    cc.changedAt("new", "x", clock.now());
  }
  auto v = bj::parse(file("changes.json"));
  EXPECT_EQ(v.at("key").as_string().size(), 64u);
  EXPECT_EQ(v.at("marks").as_object().size(), 1u);
  EXPECT_TRUE(v.at("marks").as_object().contains("new"));
  // Without loading, flush writes nothing.
  fs::remove(fs::path(dir) / "changes.json");
  changeClock idle(log, clock, dir);
  idle.flush();
  EXPECT_FALSE(fs::exists(fs::path(dir) / "changes.json"));
}

}  // namespace
}  // namespace halvarine::agent
