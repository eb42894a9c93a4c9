#include "internal/agent/spool/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/text.h"
#include "internal/base/testing/testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
using base::Time;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    out.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"spooltest"};
  void SetUp() override {
    root = tmp_.str();
    dir = root + "/data/spool";
  }

  std::unique_ptr<Buffer> open(int64_t maxMB = 0) {
    auto b = NewBuffer(dir, maxMB, clock);
    EXPECT_TRUE(b) << (b ? "" : b.error().text());
    return b ? std::move(*b) : nullptr;
  }
  void write(const std::string& name, const std::string& content) {
    fs::create_directories(dir);
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != kSpareFolder) out.insert(e.path().filename().string());
    return out;
  }
  std::string ledger() {
    std::ifstream in(dir + "/" + std::string(kLedgerName));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::set<std::string> spareNames() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir + "/" + std::string(kSpareFolder)))
      out.insert(e.path().filename().string());
    return out;
  }

  std::string root, dir;
  base::fakeClock clock{Time(std::chrono::seconds(1'800'000'000))};
};

TEST(SpoolCloseSize, FollowsTheMaximum) {
  struct {
    int64_t maxMB, want;
  } cases[] = {{1, 65'536},     {0, 65'536},      {4, 262'144},     {15, 983'040},
               {16, 1'048'576}, {256, 1'048'576}, {4000, 1'048'576}};
  for (const auto& c : cases) EXPECT_EQ(segmentCloseSize(c.maxMB * 1'048'576), c.want) << c.maxMB;
}

TEST_F(SpoolTest, OpensFolderWithDefaultsAndSetMaxIgnoresNonPositive) {
  auto b = open(0);
  ASSERT_TRUE(b);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(b->Max(), 256);
  EXPECT_EQ(b->segMax(), 1'048'576);
  EXPECT_GT(b->BlockBytes(), 0);
  b->SetMax(-3);
  EXPECT_EQ(b->Max(), 256);
  b->SetMax(2);
  EXPECT_EQ(b->Max(), 2);
  EXPECT_EQ(b->segMax(), 131'072);
}

TEST_F(SpoolTest, FolderThatCannotBeMadeFails) {
  write("blocker", "x");
  EXPECT_FALSE(NewBuffer(dir + "/blocker/spool", 0, clock));
}

TEST_F(SpoolTest, AppendCloseReadAndStats) {
  auto b = open();
  ASSERT_TRUE(b->Append("obs", R"({"a":1})"));
  ASSERT_TRUE(b->Append("obs", R"({"a":2})"));
  // The open segment counts in bytes but not in segments.
  auto st = b->Stats();
  EXPECT_EQ(st.bytes, 16);
  EXPECT_EQ(st.segments, 0);
  ASSERT_TRUE(b->CloseKind("obs"));
  ASSERT_TRUE(b->CloseKind("obs"));  // nothing open: success
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(b->Append("task", R"({"t":1})"));
  ASSERT_TRUE(b->CloseKind("task"));
  st = b->Stats();
  EXPECT_EQ(st.segments, 2);
  EXPECT_EQ(st.bytes, 24);
  auto r = b->NextN(10, 0, nullptr);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.segs.size(), 2u);
  EXPECT_EQ(r.segs[0].Kind, "obs");
  EXPECT_EQ(r.segs[0].Lines, (std::vector<std::string>{R"({"a":1})", R"({"a":2})"}));
  EXPECT_EQ(r.segs[1].Kind, "task");
  struct stat fst;
  ASSERT_EQ(::stat(r.segs[0].Path.c_str(), &fst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_TRUE(r.segs[0].Path.ends_with(".jsonl"));
}

TEST_F(SpoolTest, SegmentClosesAtItsSizeAndFlushByAge) {
  auto b = open(1);                                           // 65,536-byte segments
  std::string line = "\"" + std::string(65'532, 'x') + "\"";  // 65,535 bytes with its line feed
  ASSERT_TRUE(b->Append("obs", line));
  EXPECT_EQ(b->Stats().segments, 0);
  ASSERT_TRUE(b->Append("obs", "1"));  // reaches 65,537
  EXPECT_EQ(b->Stats().segments, 1);

  ASSERT_TRUE(b->Append("obs", "2"));
  b->Flush(std::chrono::seconds(10));
  EXPECT_EQ(b->Stats().segments, 1);
  clock.advance(std::chrono::seconds(10));
  b->Flush(std::chrono::seconds(10));
  EXPECT_EQ(b->Stats().segments, 2);
  b->Flush(std::chrono::seconds(0));  // nothing left with a line
  EXPECT_EQ(b->Stats().segments, 2);
}

TEST_F(SpoolTest, IdsStayUniqueWhenTheClockStandsStill) {
  auto b = open();
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  // A closed segment with the next id already exists: that id is passed over.
  write(fmt::format("obs-{}.jsonl", now + 1), "{}\n");
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(b->Append("obs", "{}"));
    ASSERT_TRUE(b->CloseKind("obs"));
  }
  std::set<std::string> want = {fmt::format("obs-{}.jsonl", now), fmt::format("obs-{}.jsonl", now + 1),
                                fmt::format("obs-{}.jsonl", now + 2), fmt::format("obs-{}.jsonl", now + 3)};
  EXPECT_EQ(names(), want);

  // A reused file written where it lies passes over a name taken meanwhile too.
  auto r = b->NextN(1, 0, nullptr);
  ASSERT_EQ(r.segs.size(), 1u);
  b->delivered(r.segs[0].Path);
  ASSERT_EQ(b->spares(), 1u);
  write(fmt::format("obs-{}.jsonl", now + 4), "{\"theirs\":1}\n");
  ASSERT_TRUE(b->appendClosed("obs", R"({"mine":1})"));
  EXPECT_EQ(b->spares(), 0u);
  EXPECT_EQ(testutil::readFile(dir + fmt::format("/obs-{}.jsonl", now + 4)), "{\"theirs\":1}\n");
  EXPECT_EQ(testutil::readFile(dir + fmt::format("/obs-{}.jsonl", now + 5)), "{\"mine\":1}\n");

  // Ids go on above the segments found at start, even from the largest one.
  b.reset();
  write("obs-9223372036854775807.jsonl", "{}\n");
  b = open();
  for (int i = 0; i < 2; i++) ASSERT_TRUE(b->appendClosed("obs", R"({"after":1})"));
  EXPECT_EQ(names().size(), 8u);
  EXPECT_EQ(testutil::readFile(dir + "/obs-9223372036854775807.jsonl"), "{}\n");
}

TEST_F(SpoolTest, RecoversOpenSegmentsAtStart) {
  write("obs-1000000000000000001.open", "");
  write("obs-1000000000000000002.open", "{\"a\":1}\r\n{\"b\":2}\n{\"tor");
  fs::create_directories(dir + "/x.open");
  auto b = open();
  EXPECT_EQ(names(), (std::set<std::string>{"obs-1000000000000000002.jsonl", "x.open"}));
  auto r = b->NextN(5, 0, nullptr);
  ASSERT_EQ(r.segs.size(), 1u);
  EXPECT_EQ(r.segs[0].Lines, (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
  EXPECT_EQ(r.segs[0].Skipped, 1);
  EXPECT_EQ(b->Stats().dropped, 1);
  EXPECT_EQ(ledger(), "");  // invalid lines are never owed
}

TEST_F(SpoolTest, LineBoundOnReading) {
  std::string kept = "\"" + std::string(kSpoolLineMax - 2, 'k') + "\"";
  std::string over = "\"" + std::string(kSpoolLineMax - 1, 'o') + "\"";
  write("obs-1000000000000000001.jsonl", kept + "\n" + over + "\n  \n\t{\"z\":1} \n");
  auto b = open();
  auto r = b->NextN(5, 0, nullptr);
  ASSERT_EQ(r.segs.size(), 1u);
  ASSERT_EQ(r.segs[0].Lines.size(), 2u);
  EXPECT_EQ(r.segs[0].Lines[0].size(), size_t(kSpoolLineMax));
  EXPECT_EQ(r.segs[0].Lines[1], R"({"z":1})");
  EXPECT_EQ(r.segs[0].Skipped, 1);
  EXPECT_EQ(b->Stats().dropped, 1);
  auto d = b->TakeDrops();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Kind, "obs");
  EXPECT_EQ(d[0].Lines, 1);
  EXPECT_EQ(d[0].Bytes, 2'097'154);
  EXPECT_FALSE(base::isZero(d[0].From));
}

TEST_F(SpoolTest, SegmentWithNothingKeptIsDeletedOnRead) {
  write("obs-1000000000000000001.jsonl", "\n \nnot json\n{\"open\":\n");
  write("obs-1000000000000000002.jsonl", "[1]\n");
  auto b = open();
  auto r = b->NextN(5, 0, nullptr);
  ASSERT_EQ(r.segs.size(), 1u);
  EXPECT_EQ(r.segs[0].Lines, std::vector<std::string>{"[1]"});
  EXPECT_EQ(names(), std::set<std::string>{"obs-1000000000000000002.jsonl"});
  EXPECT_EQ(b->Stats().dropped, 2);
}

TEST_F(SpoolTest, NextNOrderCountBudgetAndInFlight) {
  // Ids order segments across kinds; a name without a hyphen sorts by its whole name.
  write("task-1000000000000000002.jsonl", "\"" + std::string(8, 'b') + "\"\n");  // 10 bytes
  write("obs-1000000000000000001.jsonl", "\"" + std::string(18, 'a') + "\"\n");  // 20 bytes
  write("obs-1000000000000000003.jsonl", "\"" + std::string(3, 'c') + "\"\n");   // 5 bytes
  write("other-1000000000000000004.jsonl", "1\n");                               // 1 byte
  auto b = open();
  auto kinds = [](const nextResult& r) {
    std::string out;
    for (const auto& s : r.segs) out += s.Kind + ";";
    return out;
  };
  struct {
    int n;
    int64_t budget;
    std::string want;
  } cases[] = {
      {10, 0, "obs;task;obs;other;"},
      {2, 0, "obs;task;"},
      {10, 5, "obs;"},
      {10, 29, "obs;"},
      {10, 30, "obs;task;"},
      {10, 35, "obs;task;obs;"},
      {10, 36, "obs;task;obs;other;"},
      {10, -1, "obs;task;obs;other;"},
  };
  // The same from the listing and from what the spool knows of after it.
  for (const auto& c : cases) {
    EXPECT_EQ(kinds(b->NextN(c.n, c.budget, nullptr)), c.want) << c.n << " " << c.budget;
    EXPECT_EQ(kinds(b->nextKnown(c.n, c.budget, nullptr)), c.want) << c.n << " " << c.budget;
  }
  pathSet fly = {dir + "/obs-1000000000000000001.jsonl"};
  EXPECT_EQ(kinds(b->NextN(10, 0, &fly)), "task;obs;other;");
  EXPECT_EQ(kinds(b->nextKnown(10, 0, &fly)), "task;obs;other;");
  EXPECT_EQ(kinds(b->nextKnown(2, 0, &fly)), "task;obs;");
}

TEST_F(SpoolTest, nextKnownFollowsTheSpoolsOwnClosesAndDeletions) {
  write("obs-1000000000000000001.jsonl", "1\n");
  auto b = open();
  auto bodies = [](const nextResult& r) {
    std::string out;
    for (const auto& s : r.segs) out += s.Lines.at(0) + ";";
    return out;
  };
  EXPECT_EQ(bodies(b->nextKnown(10, 0, nullptr)), "1;") << "nothing listed yet: it lists";
  ASSERT_TRUE(b->appendClosed("obs", "2"));
  // Put there from elsewhere, between the two: found by the next listing only.
  write("obs-1000000000000000002.jsonl", "3\n");
  b->delivered(dir + "/obs-1000000000000000001.jsonl");
  EXPECT_EQ(bodies(b->nextKnown(10, 0, nullptr)), "2;");
  EXPECT_EQ(bodies(b->NextN(10, 0, nullptr)), "3;2;");
  EXPECT_EQ(bodies(b->nextKnown(10, 0, nullptr)), "3;2;");
  // A segment whose every line is left out is deleted by its read, and known no longer.
  write("obs-1000000000000000003.jsonl", "{not json\n");
  ASSERT_EQ(bodies(b->NextN(10, 0, nullptr)), "3;2;");
  ASSERT_TRUE(b->appendClosed("obs", "4"));
  EXPECT_EQ(bodies(b->nextKnown(10, 0, nullptr)), "3;2;4;");
}

TEST_F(SpoolTest, NextNRemovesALinkToAFolderAndGoesOn) {
  write("obs-1000000000000000001.jsonl", "1\n");
  write("obs-1000000000000000003.jsonl", "3\n");
  // A link to a folder is listed as a segment; it is no segment file, so it goes, counted as lost.
  fs::create_directories(root + "/afolder");
  fs::create_symlink(root + "/afolder", dir + "/obs-1000000000000000002.jsonl");
  auto b = open();
  auto r = b->NextN(10, 0, nullptr);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(r.segs.size(), 2u);
  EXPECT_EQ(r.segs[0].Lines[0], "1");
  EXPECT_EQ(r.segs[1].Lines[0], "3");
  EXPECT_FALSE(fs::is_symlink(dir + "/obs-1000000000000000002.jsonl"));
  EXPECT_TRUE(fs::is_directory(root + "/afolder"));
  EXPECT_EQ(b->notSegments(), 1);
}

TEST_F(SpoolTest, EnforceDeletesObsThenTaskAndSparesForeignAndInFlight) {
  auto b = open(1);
  int64_t unit = b->BlockBytes();
  int64_t perSeg = 300'000;
  std::string big = "\"" + std::string(perSeg - 3, 'x') + "\"";
  // A foreign file takes most of the room and is never deleted.
  write("foreign.bin", std::string(900'000, 'f'));
  write("obs-1000000000000000001.jsonl", big + "\n");
  write("task-1000000000000000002.jsonl", big + "\n");
  write("obs-1000000000000000003.jsonl", big + "\n");
  write("obs-1000000000000000004.jsonl", big + "\n");
  (void)unit;
  pathSet fly = {dir + "/obs-1000000000000000004.jsonl"};
  b->Enforce(&fly);
  EXPECT_EQ(names(), (std::set<std::string>{"foreign.bin", "obs-1000000000000000004.jsonl", std::string(kLedgerName)}));
  EXPECT_EQ(b->Stats().dropped, 3);
  auto d = b->TakeDrops();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Kind, "obs");
  EXPECT_EQ(d[0].Lines, 2);
  EXPECT_EQ(d[0].Bytes, 2 * perSeg);
  EXPECT_EQ(d[1].Kind, "task");
  EXPECT_EQ(d[1].Lines, 1);
  // After the window lets go, the in-flight segment may go too.
  b->Enforce(nullptr);
  EXPECT_EQ(names(), (std::set<std::string>{"foreign.bin", std::string(kLedgerName)}));
}

TEST_F(SpoolTest, EnforceStopsOnceTheFolderFitsAndAfterSetMax) {
  auto b = open(4);
  std::string line = "\"" + std::string(1'048'573, 'x') + "\"";  // 1 MiB with its line feed
  for (int i = 1; i <= 4; i++) write(fmt::format("obs-100000000000000000{}.jsonl", i), line + "\n");
  b->Enforce(nullptr);
  EXPECT_EQ(b->Stats().segments, 4);
  b->SetMax(2);
  b->Enforce(nullptr);
  EXPECT_EQ(names(), (std::set<std::string>{"obs-1000000000000000003.jsonl", "obs-1000000000000000004.jsonl",
                                            std::string(kLedgerName)}));
}

TEST_F(SpoolTest, LossOfADeletedSegment) {
  auto b = open(1);
  std::string report =
      R"({"source":{"kind":"queue"},"reason_code":"queue_loss","window":{"from":"2027-01-01T00:00:00Z","to":"2027-01-02T00:00:00.5Z"},"data":{"log_type":"task","dropped_lines":5,"dropped_bytes":700}})";
  std::string timed1 = R"({"event_time":"2027-03-01T10:00:00Z","x":1})";
  std::string timed2 = R"({"unixTime":1800000000})";
  std::string wrongType = R"({"event_time":5})";
  std::string pad = "\"" + std::string(1'100'000, 'p') + "\"";
  write("obs-1000000000000000001.jsonl",
        report + "\n" + timed1 + "\n" + timed2 + "\nnot json\n" + wrongType + "\n" + pad + "\n");
  b->Enforce(nullptr);
  auto d = b->TakeDrops();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Kind, "obs");
  EXPECT_EQ(d[0].Lines, 5);
  EXPECT_EQ(d[0].Bytes, int64_t(timed1.size() + timed2.size() + 9 + wrongType.size() + pad.size() + 4));
  EXPECT_EQ(base::rfc3339(d[0].From), "2027-01-15T08:00:00Z");  // 1,800,000,000 s
  EXPECT_EQ(base::rfc3339(d[0].To), "2027-03-01T10:00:00Z");
  EXPECT_EQ(d[1].Kind, "task");
  EXPECT_EQ(d[1].Lines, 5);
  EXPECT_EQ(d[1].Bytes, 700);
  EXPECT_EQ(base::rfc3339(d[1].To, true, 9), "2027-01-02T00:00:00.5Z");
}

TEST_F(SpoolTest, LedgerFileFormatLoadAndTake) {
  auto b = open(1);
  EXPECT_TRUE(b->TakeDrops().empty());
  EXPECT_FALSE(fs::exists(dir + "/" + std::string(kLedgerName)));
  write(std::string(kLedgerName),
        R"([{"Kind":"task","Lines":2,"Bytes":20,"From":"0001-01-01T00:00:00Z","To":"0001-01-01T00:00:00Z"},)"
        R"({"Kind":"","Lines":3,"Bytes":30},{"Kind":"zero","Lines":0,"Bytes":0},)"
        R"({"Kind":"obs","Lines":1,"Bytes":10,"From":"2027-01-01T00:00:00.120Z","To":"2027-01-01T00:00:01Z"}])");
  b = open(1);
  // Loading drops the empty and zero entries; an oversized line adds to "obs" and rewrites.
  write("obs-1000000000000000001.jsonl", "\"" + std::string(kSpoolLineMax, 'o') + "\"\n");
  (void)b->NextN(1, 0, nullptr);
  std::string text = ledger();
  auto got = decodeDrops(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, "obs");
  EXPECT_EQ(got[0].Lines, 2);
  EXPECT_EQ(got[1].Kind, "task");
  // The oversized line is dated by the file's time, earlier than the loaded entry's From.
  EXPECT_TRUE(text.starts_with(R"([{"Kind":"obs","Lines":2,"Bytes":2097165,"From":")")) << text;
  EXPECT_NE(text.find(R"("To":"2027-01-01T00:00:01Z"},)"), std::string::npos) << text;
  Drop frac{"obs", 1, 2, *base::parseRFC3339("2027-01-01T00:00:00.120Z"),
            *base::parseRFC3339("2027-01-01T01:00:00+00:00")};
  EXPECT_EQ(encodeDrops({frac}),
            R"([{"Kind":"obs","Lines":1,"Bytes":2,"From":"2027-01-01T00:00:00.12Z","To":"2027-01-01T01:00:00Z"}])");
  EXPECT_TRUE(text.ends_with(
      R"({"Kind":"task","Lines":2,"Bytes":20,"From":"0001-01-01T00:00:00Z","To":"0001-01-01T00:00:00Z"}])"))
      << text;
  struct stat st;
  ASSERT_EQ(::stat((dir + "/" + std::string(kLedgerName)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(b->TakeDrops().size(), 2u);
  EXPECT_FALSE(fs::exists(dir + "/" + std::string(kLedgerName)));
  b = open(1);
  EXPECT_TRUE(b->TakeDrops().empty());
  // A file that is not an array of entries is ignored.
  write(std::string(kLedgerName), R"({"Kind":"obs"})");
  EXPECT_TRUE(open(1)->TakeDrops().empty());
}

// A kill between the deletion of trimmed segments and the save of the ledger must never leave
// lines gone without an entry: at every deletion the ledger on disk already holds them.
TEST_F(SpoolTest, EnforceSavesTheLedgerBeforeEachDeletion) {
  auto b = open(1);
  std::string big = "\"" + std::string(299'997, 'x') + "\"";
  for (int i = 1; i <= 5; i++) write(fmt::format("obs-100000000000000000{}.jsonl", i), big + "\n" + big + "\n");
  std::vector<int64_t> ledgerLinesAtDeletion;
  spoolFaults f;
  f.unlink = [&](const char* path) {
    int64_t lines = 0;
    for (const auto& d : decodeDrops(ledger())) lines += d.Lines;
    ledgerLinesAtDeletion.push_back(lines);
    return ::unlink(path);
  };
  b->setFaultsForTest(f);
  b->Enforce(nullptr);
  ASSERT_GE(ledgerLinesAtDeletion.size(), 2u);
  for (size_t i = 0; i < ledgerLinesAtDeletion.size(); i++)
    EXPECT_EQ(ledgerLinesAtDeletion[i], int64_t(2 * (i + 1))) << "deletion " << i;
}

// Names that look like segments but are not regular files are never read or sent: each is
// removed, counted as lost, and delivery goes on with the real segments.
TEST_F(SpoolTest, NamesThatAreNotSegmentFilesAreRemovedUnread) {
  auto b = open(1);
  std::string outside = root + "/outside.txt";
  std::ofstream(outside) << "{\"secret\":\"not for the centre\"}\n";
  write("obs-1000000000000000005.jsonl", "{\"n\":5}\n");
  struct {
    const char* name;
    std::function<int(const std::string&)> make;
  } cases[] = {
      {"obs-1000000000000000001.jsonl", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"obs-1000000000000000002.jsonl", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }},
      {"obs-1000000000000000003.jsonl", [&](const std::string& p) { return ::symlink(outside.c_str(), p.c_str()); }},
  };
  for (const auto& c : cases) ASSERT_EQ(c.make(dir + "/" + c.name), 0) << c.name;
  auto r = b->NextN(10, 0, nullptr);
  EXPECT_FALSE(r.err) << r.err->text();
  ASSERT_EQ(r.segs.size(), 1u);
  EXPECT_EQ(r.segs[0].Lines, std::vector<std::string>{"{\"n\":5}"});
  for (const auto& c : cases) {
    struct stat st;
    EXPECT_NE(::lstat((dir + "/" + c.name).c_str(), &st), 0) << c.name;
  }
  EXPECT_EQ(b->notSegments(), 3);
  EXPECT_EQ(b->Stats().dropped, 3);
  EXPECT_TRUE(fs::exists(outside));
  // Trimming treats them the same, and a link's target never counts toward the folder's size.
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/obs-1000000000000000004.jsonl").c_str()), 0);
  EXPECT_EQ(b->Stats().bytes, int64_t(std::string("{\"n\":5}\n").size()));
}

// A ledger that is there but cannot be taken in says so, instead of being replaced in silence.
TEST_F(SpoolTest, ADamagedLedgerIsReported) {
  struct {
    const char* name;
    std::string content;
    bool problem;
  } cases[] = {
      {"good", encodeDrops({{"obs", 3, 30, base::zeroTime(), base::zeroTime()}}), false},
      {"empty array", "[]", false},
      {"torn", R"([{"Kind":"obs","Lines":3,"By)", true},
      {"not an array", R"({"Kind":"obs"})", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    write(std::string(kLedgerName), c.content);
    auto b = open(1);
    EXPECT_EQ(!b->ledgerProblem().empty(), c.problem) << c.name << ": " << b->ledgerProblem();
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir + "/" + std::string(kLedgerName)).c_str(), 0600), 0);
  EXPECT_NE(open(1)->ledgerProblem(), "");
}

TEST_F(SpoolTest, LedgerKeptUnderAnotherDriveMap) {
  // C: is not "/": the spool named in Windows form still keeps its ledger inside its own folder.
  platform::volumes().setVolume('C', root);
  struct restoreGuard {
    ~restoreGuard() { platform::volumes().reset(); }
  } restore;
  auto b = NewBuffer("C:\\data\\spool", 1, clock);
  ASSERT_TRUE(b) << b.error().text();
  write("obs-1000000000000000001.jsonl", "\"" + std::string(kSpoolLineMax, 'o') + "\"\n");
  (void)(*b)->NextN(1, 0, nullptr);
  EXPECT_EQ(decodeDrops(ledger()).size(), 1u) << "the ledger is in the spool's folder";
  b = NewBuffer("C:\\data\\spool", 1, clock);
  ASSERT_TRUE(b) << b.error().text();
  auto d = (*b)->TakeDrops();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Kind, "obs");
  EXPECT_FALSE(fs::exists(dir + "/" + std::string(kLedgerName)));
}

TEST_F(SpoolTest, LedgerMergeRule) {
  auto t = [](int s) { return Time(std::chrono::seconds(1'800'000'000 + s)); };
  std::vector<Drop> in = {
      {"obs", 1, 10, base::zeroTime(), t(5)}, {"obs", 2, 20, t(3), t(4)}, {"obs", 1, 1, t(1), t(9)}};
  write(std::string(kLedgerName), encodeDrops({in[0]}));
  auto b = open(1);
  // Further entries arrive through the bound's loss of segments dated by their lines.
  for (size_t i = 1; i < in.size(); i++) {
    std::string line =
        base::isZero(in[i].From) ? "\"x\"" : fmt::format(R"({{"unixTime":{}}})", 1'800'000'000 + (i == 1 ? 3 : 1));
    std::string more =
        base::isZero(in[i].From) ? "" : fmt::format(R"({{"unixTime":{}}})", 1'800'000'000 + (i == 1 ? 4 : 9));
    write(fmt::format("obs-100000000000000000{}.jsonl", i), line + "\n" + (more.empty() ? "" : more + "\n"));
  }
  write("filler", std::string(2'000'000, 'f'));
  b->Enforce(nullptr);
  auto d = b->TakeDrops();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Lines, 1 + 2 + 2);
  EXPECT_EQ(d[0].From, t(1));
  EXPECT_EQ(d[0].To, t(9));
}

// Failures of closing are owed in the ledger; a failed write closes the segment off.
TEST_F(SpoolTest, FailedCloseIsRecordedAndFailedWriteStartsANewSegment) {
  struct {
    const char* name;
    spoolFaults faults;
  } cases[] = {
      {"sync",
       {[](int) {
          errno = EIO;
          return -1;
        },
        nullptr, nullptr, nullptr}},
      {"rename",
       {nullptr,
        [](const char*, const char*) {
          errno = EACCES;
          return -1;
        },
        nullptr, nullptr}},
  };
  for (auto& c : cases) {
    fs::remove_all(dir);
    auto b = open(1);
    b->setFaultsForTest(c.faults);
    ASSERT_TRUE(b->Append("obs", "\"abc\""));
    ASSERT_TRUE(b->Append("obs", "1"));
    auto st = b->CloseKind("obs");
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(names(), std::set<std::string>{std::string(kLedgerName)}) << c.name;
    auto d = b->TakeDrops();
    ASSERT_EQ(d.size(), 1u) << c.name;
    EXPECT_EQ(d[0].Lines, 2);
    EXPECT_EQ(d[0].Bytes, 8);
    b->setFaultsForTest({});
    ASSERT_TRUE(b->Append("obs", "2")) << c.name;
    ASSERT_TRUE(b->CloseKind("obs"));
    EXPECT_EQ(b->Stats().segments, 1);
  }

  fs::remove_all(dir);
  auto b = open(1);
  bool failNext = false;
  b->setFaultsForTest({nullptr, nullptr, [&] { return failNext; }, nullptr});
  ASSERT_TRUE(b->Append("obs", "1"));
  failNext = true;
  EXPECT_FALSE(b->Append("obs", "2"));
  failNext = false;
  ASSERT_TRUE(b->Append("obs", "3"));
  ASSERT_TRUE(b->CloseKind("obs"));
  auto r = b->NextN(10, 0, nullptr);
  ASSERT_EQ(r.segs.size(), 2u);
  EXPECT_EQ(r.segs[0].Lines, std::vector<std::string>{"1"});
  EXPECT_EQ(r.segs[1].Lines, std::vector<std::string>{"3"});
}

// Emitters share a flush: the first caller closes its segment while the others append, and one
// of them then closes the next segment for all of them. Every caller returns with its line in a
// closed, flushed segment, or with the failure of the close that covered it (the lines owed as a
// loss); the sender takes the lines from memory.
TEST_F(SpoolTest, appendClosedSharesOneFlushBetweenCallers) {
  constexpr int kCallers = 8;
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing flush" : "flush");
    fs::remove_all(dir);
    auto b = open(1);
    std::atomic<int> syncs{0};
    b->setFaultsForTest({[&](int fd) {
                           // The first flush waits until the other callers' lines are in the next segment.
                           if (syncs.fetch_add(1) == 0)
                             for (int i = 0; i < 10'000 && b->openLines("obs") < kCallers - 1; i++)
                               std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           if (failing) {
                             errno = EIO;
                             return -1;
                           }
                           return ::fsync(fd);
                         },
                         nullptr, nullptr, nullptr});
    std::vector<std::thread> ts;
    std::vector<int> ok(kCallers, -1);
    ts.emplace_back([&] { ok[0] = b->appendClosed("obs", R"({"n":0})") ? 1 : 0; });
    while (syncs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 1; i < kCallers; i++)
      ts.emplace_back([&, i] { ok[size_t(i)] = b->appendClosed("obs", fmt::format(R"({{"n":{}}})", i)) ? 1 : 0; });
    for (auto& t : ts) t.join();
    EXPECT_EQ(syncs.load(), 2);
    EXPECT_EQ(ok, std::vector<int>(kCallers, failing ? 0 : 1));
    if (failing) {
      auto d = b->TakeDrops();
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0].Lines, kCallers);
      continue;
    }
    auto r = b->NextN(10, 0, nullptr);
    ASSERT_EQ(r.segs.size(), 2u);
    EXPECT_EQ(r.segs[0].Lines, std::vector<std::string>{R"({"n":0})"});
    EXPECT_EQ(r.segs[1].Lines.size(), size_t(kCallers - 1));
    // Taken from memory: the files on disk were not read again.
    for (const auto& seg : r.segs) {
      EXPECT_EQ(linesOf(testutil::readFile(seg.Path)), seg.Lines);
      std::ofstream(seg.Path, std::ios::trunc) << "not json\n";
    }
    EXPECT_EQ(b->NextN(10, 0, nullptr).segs.size(), 0u) << "read from disk once taken from memory";
  }
}

TEST_F(SpoolTest, EmptySegmentClosesWithoutAFile) {
  auto b = open(1);
  b->setFaultsForTest({nullptr, nullptr, [] { return true; }, nullptr});
  EXPECT_FALSE(b->Append("obs", "1"));
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(b->TakeDrops().empty());
}

// A child appends as fast as it can and reports each confirmed line through a pipe; it is
TEST_F(SpoolTest, DeliveredFilesAreReusedEmptyAndNeverTakenForData) {
  auto b = open();
  ASSERT_TRUE(b->appendClosed("obs", R"({"a":1})"));
  auto r = b->NextN(10, 0, nullptr);
  ASSERT_EQ(r.segs.size(), 1u);
  struct stat first;
  ASSERT_EQ(::stat(r.segs[0].Path.c_str(), &first), 0);
  b->delivered(r.segs[0].Path);
  EXPECT_EQ(b->spares(), 1u);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(b->Stats().segments, 0);

  // The next segment is that file, holding only its own line, under a new id; its name in the
  // spare folder stays beside the new one (never read as data).
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(b->appendClosed("task", R"({"b":2})"));
  EXPECT_EQ(b->spares(), 0u);
  ASSERT_EQ(spareNames().size(), 1u);
  struct stat spare;
  ASSERT_EQ(::stat((dir + "/" + std::string(kSpareFolder) + "/" + *spareNames().begin()).c_str(), &spare), 0);
  EXPECT_EQ(spare.st_ino, first.st_ino);
  r = b->NextN(10, 0, nullptr);
  ASSERT_EQ(r.segs.size(), 1u);
  EXPECT_EQ(r.segs[0].Kind, "task");
  EXPECT_EQ(r.segs[0].Lines, std::vector<std::string>{R"({"b":2})"});
  struct stat again;
  ASSERT_EQ(::stat(r.segs[0].Path.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_size, 8);
  b->delivered(r.segs[0]);
  EXPECT_EQ(b->spares(), 1u);

  // Killed with a reused file open: only the lines written to it since come back.
  ASSERT_TRUE(b->Append("obs", R"({"c":3})"));
  // A file in the spare folder with its old lines (killed before it was emptied).
  std::ofstream(dir + "/" + std::string(kSpareFolder) + "/99", std::ios::binary) << "{\"old\":1}\n";
  b.reset();
  b = open();
  EXPECT_TRUE(spareNames().empty());
  r = b->NextN(10, 0, nullptr);
  ASSERT_EQ(r.segs.size(), 1u);
  EXPECT_EQ(r.segs[0].Lines, std::vector<std::string>{R"({"c":3})"});

  // A segment with another name elsewhere keeps its content there; its name in the spool goes.
  std::string other = root + "/linked.jsonl";
  ASSERT_EQ(::link(r.segs[0].Path.c_str(), other.c_str()), 0);
  b->delivered(r.segs[0].Path);
  EXPECT_EQ(b->spares(), 0u);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(fs::file_size(other), 8u);

  // At most kSpareFiles are kept; the others are removed.
  for (size_t i = 0; i < kSpareFiles + 3; i++) ASSERT_TRUE(b->appendClosed("obs", fmt::format(R"({{"n":{}}})", i)));
  r = b->NextN(int(kSpareFiles) + 10, 0, nullptr);
  ASSERT_EQ(r.segs.size(), kSpareFiles + 3);
  for (const auto& s : r.segs) b->delivered(s.Path);
  EXPECT_EQ(b->spares(), kSpareFiles);
  EXPECT_EQ(spareNames().size(), kSpareFiles);
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(b->Stats().bytes, 0);
  b.reset();
  EXPECT_TRUE(spareNames().empty()) << "a spool that ends removes its spares";
}

// The file of a segment this spool closed stays open until the segment goes, however it goes, so
// that a delivered one becomes a spare without being opened again; no descriptor outlives its
// segment, and a file that is no longer the one at the segment's name is never kept as a spare. A
// segment written over a spare keeps the spare's name beside its own until it goes: delivered,
// it is a spare again; gone any other way, so is that name.
TEST_F(SpoolTest, AClosedSegmentsFileIsHeldUntilTheSegmentGoes) {
  auto openFds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
    return n;
  };
  auto deliverAll = [](Buffer& b) {
    auto r = b.NextN(int(kSpareFiles) * 2, 0, nullptr);
    EXPECT_EQ(b.heldFiles(), 0u) << "each file goes with its segment as read";
    for (auto& s : r.segs) b.delivered(s);
    return r.segs.size();
  };
  struct tcase {
    const char* name;
    size_t segments;  // closed before they go
    // Makes the segments go; returns the spares that should be left.
    std::function<size_t(std::unique_ptr<Buffer>&)> go;
  };
  const std::string other = root + "/other.jsonl";
  const tcase cases[] = {
      {"delivered as read", 1, [&](auto& b) { return deliverAll(*b); }},
      {"more segments than files held, all delivered", kSpareFiles + 2,
       [&](auto& b) {
         EXPECT_EQ(deliverAll(*b), kSpareFiles + 2);
         return kSpareFiles;
       }},
      {"read again from the folder after a restart, then delivered", 1,
       [&](auto& b) {
         b.reset();
         b = open(64);
         return deliverAll(*b);
       }},
      {"given back undelivered, read again and delivered", 1,
       [&](auto& b) {
         EXPECT_EQ(b->NextN(10, 0, nullptr).segs.size(), 1u);
         EXPECT_EQ(spareNames().size(), b->spares()) << "a spare's name goes with the file given back";
         return deliverAll(*b);
       }},
      {"read and left for want of budget, then delivered", 2,
       [&](auto& b) {
         auto r = b->NextN(10, 1, nullptr);
         EXPECT_EQ(r.segs.size(), 1u);
         EXPECT_TRUE(r.left);
         for (auto& s : r.segs) b->delivered(s);
         return 1 + deliverAll(*b);
       }},
      {"deleted by the bound", 1,
       [&](auto& b) {
         write("foreign.bin", std::string(2'000'000, 'f'));
         b->SetMax(1);
         b->Enforce(nullptr);
         fs::remove(dir + "/foreign.bin");
         fs::remove(dir + "/" + std::string(kLedgerName));
         return size_t(0);
       }},
      {"linked elsewhere", 1,
       [&](auto& b) {
         auto r = b->NextN(1, 0, nullptr);
         EXPECT_EQ(::link(r.segs.at(0).Path.c_str(), other.c_str()), 0);
         b->delivered(r.segs[0]);
         EXPECT_EQ(testutil::readFile(other), "{\"n\":0}\n");
         fs::remove(other);
         return size_t(0);
       }},
      {"replaced at its name", 1,
       [&](auto& b) {
         auto r = b->NextN(1, 0, nullptr);
         std::ofstream(other) << "{\"x\":1}\n";
         EXPECT_EQ(::rename(other.c_str(), r.segs.at(0).Path.c_str()), 0);
         b->delivered(r.segs[0]);
         return size_t(0);
       }},
  };
  for (bool overSpares : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, overSpares ? ", written over spares" : ""));
      fs::remove_all(dir);
      auto b = open(64);
      size_t base = openFds();
      // Descriptors the spool holds besides its folder's: its spares and the files it holds.
      auto spoolFds = [&] { return openFds() - base; };
      if (overSpares) {
        for (size_t i = 0; i < c.segments; i++) ASSERT_TRUE(b->appendClosed("obs", R"({"old":1})"));
        deliverAll(*b);
        ASSERT_EQ(b->spares(), std::min(c.segments, kSpareFiles));
      }
      for (size_t i = 0; i < c.segments; i++) ASSERT_TRUE(b->appendClosed("obs", fmt::format(R"({{"n":{}}})", i)));
      size_t held = std::min(c.segments, kSpareFiles);
      EXPECT_EQ(b->heldFiles(), held);
      EXPECT_EQ(b->spares(), 0u);
      EXPECT_EQ(spoolFds(), held);
      struct stat first;
      ASSERT_EQ(::stat((dir + "/" + *names().begin()).c_str(), &first), 0);
      EXPECT_EQ(first.st_nlink, overSpares ? 2u : 1u);
      size_t spares = c.go(b);
      EXPECT_EQ(b->heldFiles(), 0u);
      EXPECT_EQ(b->spares(), spares);
      EXPECT_EQ(spoolFds(), spares);
      EXPECT_EQ(names(), std::set<std::string>());
      EXPECT_EQ(spareNames().size(), spares);
      // The next segment is written over a spare: with one segment, the very file it closed.
      ASSERT_TRUE(b->appendClosed("obs", R"({"next":1})"));
      auto next = b->NextN(1, 0, nullptr);
      ASSERT_EQ(next.segs.size(), 1u);
      EXPECT_EQ(next.segs[0].Lines, std::vector<std::string>{R"({"next":1})"});
      struct stat again;
      ASSERT_EQ(::stat(next.segs[0].Path.c_str(), &again), 0);
      if (spares > 0 && c.segments == 1) {
        EXPECT_EQ(again.st_ino, first.st_ino);
      }
      b->delivered(next.segs[0]);
      next.segs.clear();
      EXPECT_EQ(spoolFds(), b->spares());
      EXPECT_EQ(spareNames().size(), b->spares());
      EXPECT_EQ(names(), std::set<std::string>());
      b.reset();
      EXPECT_EQ(openFds(), base - 1) << "the spool's folder handle was the last";
      EXPECT_TRUE(spareNames().empty());
    }
}

// A segment written over a spare holds exactly its own lines, whatever the spare held before: a
// longer old content is cut, a larger file was emptied when it became a spare, and an Append into
// a spare (confirmed as written, so at its open name at once) starts from an empty file.
TEST_F(SpoolTest, SegmentsWrittenOverSparesHoldOnlyTheirOwnLines) {
  struct tcase {
    const char* name;
    size_t oldBytes;
    bool append;
  };
  const tcase cases[] = {
      {"longer old lines", 900, false}, {"as long", 20, false},
      {"shorter old lines", 1, false},  {"a file larger than a spare keeps", size_t(kSpareKeptBytes) + 100, false},
      {"appended", 900, true},
  };
  const std::string mine = R"({"b":"bbbbbbbbbbbbbbbbbbbb"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    auto b = open();
    ASSERT_TRUE(b->appendClosed("obs", fmt::format(R"({{"o":"{}"}})", std::string(c.oldBytes, 'o'))));
    auto r = b->NextN(1, 0, nullptr);
    ASSERT_EQ(r.segs.size(), 1u);
    b->delivered(r.segs[0].Path);
    ASSERT_EQ(b->spares(), 1u);
    if (c.append) {
      ASSERT_TRUE(b->Append("obs", mine));
      ASSERT_TRUE(b->CloseKind("obs"));
    } else {
      ASSERT_TRUE(b->appendClosed("obs", mine));
    }
    EXPECT_EQ(b->spares(), 0u);
    auto left = names();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(testutil::readFile(dir + "/" + *left.begin()), mine + "\n");
  }
}

// A segment written over a spare moves into the spool's folder from the spare folder, which
// start-up empties: the folder is flushed after that rename, before its caller returns, so that a
// power loss cannot leave it among the spares. A new file's ".open" name needs no such flush. A
// failed flush of the folder is the caller's failure, its line owed as lost.
TEST_F(SpoolTest, ASpareIsInTheFlushedSpoolFolderBeforeItsCallerReturns) {
  struct tcase {
    const char* name;
    bool spare;
    bool failing;
  };
  const tcase cases[] = {{"spare", true, false}, {"spare, folder flush fails", true, true}, {"new file", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    auto b = open();
    if (c.spare) {
      ASSERT_TRUE(b->appendClosed("obs", R"({"old":1})"));
      auto r = b->NextN(1, 0, nullptr);
      ASSERT_EQ(r.segs.size(), 1u);
      b->delivered(r.segs[0].Path);
      ASSERT_EQ(b->spares(), 1u);
    }
    // What the spool folder held at each flush of it.
    std::vector<std::set<std::string>> folderFlushes;
    b->setFaultsForTest({[&](int fd) {
                           struct stat st;
                           if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                             folderFlushes.push_back(names());
                             if (c.failing) {
                               errno = EIO;
                               return -1;
                             }
                           }
                           return ::fsync(fd);
                         },
                         nullptr, nullptr, nullptr});
    bool ok = bool(b->appendClosed("obs", R"({"new":1})"));
    EXPECT_EQ(ok, !c.failing);
    if (!c.spare) {
      EXPECT_TRUE(folderFlushes.empty());
      continue;
    }
    ASSERT_EQ(folderFlushes.size(), 1u);
    ASSERT_EQ(folderFlushes[0].size(), 1u) << "the segment was in the folder when it was flushed";
    EXPECT_TRUE(folderFlushes[0].begin()->ends_with(".jsonl"));
    if (c.failing) {
      EXPECT_EQ(b->Stats().segments, 0) << "a segment whose rename is not flushed is not kept";
      auto d = b->TakeDrops();
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0].Lines, 1);
    } else {
      EXPECT_EQ(names(), folderFlushes[0]);
    }
  }
}

// No caller of appendClosed returns before a flush covered its line, also while many share the
// flushes and reuse delivered files: the flush seam records what each flushed file held, and
// every caller finds its line there when it returns.
TEST_F(SpoolTest, appendClosedReturnsOnlyAfterAFlushCoveredItsLine) {
  constexpr int kCallers = 6, kEach = 40;
  auto b = open();
  std::mutex mu;
  std::set<std::string> flushed;
  b->setFaultsForTest({[&](int fd) {
                         // The spool folder's own flush, after a spare's rename into it, holds no lines.
                         struct stat st;
                         if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return ::fsync(fd);
                         std::string text = testutil::readFile(fmt::format("/proc/self/fd/{}", fd));
                         int r = ::fdatasync(fd);
                         std::lock_guard l(mu);
                         for (const auto& line : linesOf(text)) flushed.insert(line);
                         return r;
                       },
                       nullptr, nullptr, nullptr});
  std::atomic<int> missing{0}, failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kCallers; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string line = fmt::format(R"({{"t":{},"i":{}}})", t, i);
        if (!b->appendClosed("obs", line)) failed++;
        std::lock_guard l(mu);
        if (!flushed.contains(line)) missing++;
      }
    });
  // Delivered files come back as spares meanwhile, of every length the lines have.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load())
      for (auto& seg : b->NextN(8, 0, nullptr).segs) b->delivered(seg);
  });
  for (auto& t : ts) t.join();
  done = true;
  sender.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  // Every line is in the spool or was delivered, once.
  std::multiset<std::string> all;
  for (const auto& name : names()) {
    ASSERT_TRUE(name.ends_with(".jsonl")) << name;
    for (const auto& l : linesOf(testutil::readFile(dir + "/" + name))) all.insert(l);
  }
  EXPECT_LE(all.size(), size_t(kCallers * kEach));
  for (const auto& l : all) EXPECT_EQ(all.count(l), 1u) << l;
}

// Killed while it appends, closes and reuses delivered files: after a restart every confirmed line
// is there or was delivered, and no line delivered before the kill comes back.
TEST_F(SpoolTest, KilledWhileReusingDeliveredFiles) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  struct note {
    uint32_t delivered, seq;
  };
  if (pid == 0) {
    ::close(fds[0]);
    auto b = NewBuffer(dir, 0);
    if (!b) ::_exit(2);
    std::string pad(500, 'p');
    for (uint32_t i = 0;; i++) {
      if (!(*b)->appendClosed("obs", fmt::format(R"({{"seq":{},"pad":"{}"}})", i, pad))) ::_exit(3);
      note n{0, i};
      if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(5);
      if (i % 3 != 2) continue;
      for (auto& s : (*b)->NextN(2, 0, nullptr).segs) {
        (*b)->delivered(s);
        for (const auto& l : s.Lines) {
          note d{1, uint32_t(boost::json::parse(l).at("seq").as_int64())};
          if (::write(fds[1], &d, sizeof d) != sizeof d) ::_exit(5);
        }
      }
    }
  }
  ::close(fds[1]);
  std::set<int64_t> confirmed, delivered;
  note n{};
  auto take = [&] {
    if (n.delivered)
      delivered.insert(n.seq);
    else
      confirmed.insert(n.seq);
  };
  while (confirmed.size() < 1500 && ::read(fds[0], &n, sizeof n) == sizeof n) take();
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (::read(fds[0], &n, sizeof n) == sizeof n) take();
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_GT(delivered.size(), 100u);

  auto b = open();
  std::set<int64_t> kept;
  for (;;) {
    auto r = b->NextN(64, 0, nullptr);
    ASSERT_FALSE(r.err);
    if (r.segs.empty()) break;
    for (auto& s : r.segs) {
      for (const auto& l : s.Lines) {
        auto v = boost::json::parse(l);
        ASSERT_EQ(v.at("pad").as_string().size(), 500u);
        int64_t seq = v.at("seq").as_int64();
        EXPECT_TRUE(kept.insert(seq).second) << "line " << seq << " twice";
        EXPECT_FALSE(delivered.contains(seq)) << "line " << seq << " was delivered before the kill";
      }
      b->delivered(s);
    }
  }
  for (int64_t c : confirmed) EXPECT_TRUE(kept.contains(c) || delivered.contains(c)) << "line " << c << " lost";
  EXPECT_TRUE(b->TakeDrops().empty());
}

// killed mid-stream. After a restart every confirmed line is readable or owed, and every line
// read is whole.
TEST_F(SpoolTest, KilledWhileAppending) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto b = NewBuffer(dir, 0);
    if (!b) ::_exit(2);
    std::string pad(3000, 'p');
    for (uint32_t i = 0;; i++) {
      std::string line = fmt::format(R"({{"seq":{},"pad":"{}"}})", i, pad);
      if (!(*b)->Append("obs", line)) ::_exit(3);
      if (i % 7 == 6 && !(*b)->CloseKind("obs")) ::_exit(4);
      if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
    }
  }
  ::close(fds[1]);
  uint32_t last = 0, got = 0;
  while (got < 2000 && ::read(fds[0], &last, sizeof last) == sizeof last) got++;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (::read(fds[0], &last, sizeof last) == sizeof last) got++;
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_GE(got, 2000u);

  auto b = open();
  std::set<int64_t> seen;
  int64_t owed = 0;
  for (;;) {
    auto r = b->NextN(64, 0, nullptr);
    ASSERT_FALSE(r.err);
    if (r.segs.empty()) break;
    for (const auto& s : r.segs) {
      for (const auto& l : s.Lines) {
        auto v = boost::json::parse(l);
        ASSERT_EQ(v.at("pad").as_string().size(), 3000u);
        seen.insert(v.at("seq").as_int64());
      }
      ::unlink(s.Path.c_str());
    }
  }
  for (const auto& d : b->TakeDrops()) owed += d.Lines;
  for (uint32_t i = 0; i <= last; i++)
    if (!seen.contains(i)) owed--;
  EXPECT_GE(owed, 0) << "confirmed lines missing: " << -owed;
}

}  // namespace
}  // namespace halvarine::agent
