/*
 * Checks the log code from the text of one line up to files on disk. The first tests compare
 * formatted values and lines byte for byte, then captured sinks show what a logger hands out. The
 * rotation tests seed a fresh folder, write strings sized to land on or just past a small limit,
 * and read back which file holds what. The last tests swap descriptor 2 for a crash file and must
 * restore it, since the whole test process shares that descriptor.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/log_testutil.h"
#include "internal/base/sys.h"
#include "internal/base/test_zone.h"
#include "internal/base/text.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::base {
namespace {

namespace fs = std::filesystem;

TEST(Logfmt, Quoting) {
  struct testCase {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"k=v", R"("k=v")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\ProgramData\\agent", "C:\\ProgramData\\agent"},  // a backslash alone stays bare
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"\xc2\xa0", R"("\u00a0")"},      // other white space
      {"\xc2\x85", R"("\u0085")"},      // NEL: white space and a control character
      {"\xc2\x80", R"("\u0080")"},      // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},  // non-printable
      {"x\xff", R"("x\xff")"},          // invalid UTF-8
      {"h\xc3\xa9llo-\xe6\x97\xa5\xe6\x9c\xac", "h\xc3\xa9llo-\xe6\x97\xa5\xe6\x9c\xac"},
      {"a\\\"b", R"("a\\\"b")"},  // a backslash inside a quoted text is escaped
  };
  for (const auto& c : cases) EXPECT_EQ(logfmtValue(c.in), c.want) << c.want;
}

TEST(Logfmt, LineAndFields) {
  // The expected times are local times, so the zone is pinned here; otherwise the result would
  // depend on the machine running the test.
  scopedZone zone("UTC0");
  // The fraction 123'999'999 ns must print as .123: milliseconds are cut off, not rounded up to
  // .124.
  Time t = fromUnix(1'700'000'000, 123'999'999);
  // The value's type picks the Field constructor. String literals rely on the const char* one,
  // because a pointer would otherwise prefer the built-in conversion to bool and print true. The
  // largest uint64_t shows that unsigned values do not pass through a signed type.
  std::vector<Field> fields = {
      {"reason", "bad_signature"},
      {"detail", "no such plan"},
      {"n", 42},
      {"big", uint64_t(18446744073709551615ULL)},
      {"neg", int64_t(-7)},
      {"ratio", 0.5},
      {"wait", std::chrono::milliseconds(800)},
      {"up", std::chrono::hours(1)},
      {"ok", true},
      {"err", Error("open x: no such file")},
      {"empty", ""},
      {"my key", "v"},
  };
  EXPECT_EQ(formatLine(t, Level::warn, "PLAN_REFUSED", fields),
            "time=2023-11-14T22:13:20.123Z level=WARN msg=PLAN_REFUSED reason=bad_signature "
            "detail=\"no such plan\" n=42 big=18446744073709551615 neg=-7 ratio=0.5 wait=800ms up=1h0m0s "
            "ok=true err=\"open x: no such file\" empty=\"\" \"my key\"=v\n");
  // POSIX zone strings count westward, so EET-2 lies two hours east of UTC: 22:13 becomes 00:13 on
  // the next day, with +02:00 in place of Z.
  zone.use("EET-2");
  EXPECT_EQ(formatLine(t, Level::debug, "started agent", {}),
            "time=2023-11-15T00:13:20.123+02:00 level=DEBUG msg=\"started agent\"\n");
  for (auto [l, name] :
       {std::pair{Level::debug, "DEBUG"}, {Level::info, "INFO"}, {Level::warn, "WARN"}, {Level::error, "ERROR"}}) {
    EXPECT_EQ(levelName(l), name);
  }
}

TEST(logger, WritesEveryLevelToEverySink) {
  scopedZone zone("UTC0");
  fakeClock clock(fromUnix(1'700'000'000));
  logger log(clock);
  auto a = std::make_shared<captureSink>();
  auto b = std::make_shared<captureSink>();
  log.addSink(a);
  log.addSink(b);
  log.debug("d");
  log.info("i", {{"k", 1}});
  log.warn("w");
  log.error("PROFILE_REJECTED", {{"reason", "expired"}});
  ASSERT_EQ(a->lines().size(), 4u);
  EXPECT_EQ(a->lines(), b->lines());
  EXPECT_EQ(a->lines()[1], "time=2023-11-14T22:13:20.000Z level=INFO msg=i k=1\n");
  EXPECT_EQ(a->grep("level=ERROR").size(), 1u);
  EXPECT_TRUE(a->grep("nothing").empty());
  a->clear();
  EXPECT_TRUE(a->lines().empty());
  logger::discard().error("dropped");  // no sinks: nothing to see, nothing to fail
}

TEST(captureSink, WaitForIsBounded) {
  logger log;
  auto cap = std::make_shared<captureSink>();
  log.addSink(cap);
  // The line may arrive before or during the wait. Both orders pass, because waitFor tests the
  // lines already stored before it blocks.
  std::jthread t([&] { log.info("SECRET_STORED", {{"name", "db1"}}); });
  EXPECT_TRUE(cap->waitFor("SECRET_STORED"));
  t.join();
  EXPECT_FALSE(cap->waitFor("NEVER", std::chrono::milliseconds(20)));
}

// The size found at opening counts towards the limit: 5 + 5 = 10 is not above 10, so the second
// half joins the same file, while 10 + 1 = 11 rotates before the byte is written.
TEST_F(RotatingFileTest, CountsExistingSizeAndRotatesBeforeExceeding) {
  put(path_, "12345");
  auto f = openRotating(path_, 10, 3);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ((*f)->Write("67890"), 5u);  // exactly max: still one file
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  ASSERT_EQ((*f)->Write("x"), 1u);
  EXPECT_EQ(read(path_ + ".1"), "1234567890");
  EXPECT_EQ(read(path_), "x");
  EXPECT_EQ(sys::fileMode(path_).value_or(0600), 0600u);  // where files have modes
}

// An empty file is never rotated, so 25 bytes go in despite the limit of 10. The next write finds
// size 25, and 25 + 4 exceeds 10, so the big file moves to .1.
TEST_F(RotatingFileTest, OversizeWriteGoesWholeIntoEmptyFile) {
  auto f = openRotating(path_, 10, 3);
  ASSERT_TRUE(f);
  std::string big(25, 'b');
  ASSERT_EQ((*f)->Write(big), 25u);
  EXPECT_EQ(read(path_), big);
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  ASSERT_EQ((*f)->Write("next"), 4u);
  EXPECT_EQ(read(path_ + ".1"), big);
  EXPECT_EQ(read(path_), "next");
}

TEST_F(RotatingFileTest, KeepsThreeOldFilesAndDropsTheOldest) {
  put(path_, "cur");
  put(path_ + ".1", "one");
  put(path_ + ".2", "two");
  put(path_ + ".3", "three");
  auto f = openRotating(path_, 4, 3);
  ASSERT_TRUE(f);
  // 3 + 3 = 6 exceeds 4 and rotates. The shift runs from the oldest down: .3 is removed, .2
  // becomes .3, .1 becomes .2, and the current file becomes .1; the other direction would
  // overwrite files not yet moved.
  ASSERT_TRUE((*f)->Write("new"));
  EXPECT_EQ(read(path_), "new");
  EXPECT_EQ(read(path_ + ".1"), "cur");
  EXPECT_EQ(read(path_ + ".2"), "one");
  EXPECT_EQ(read(path_ + ".3"), "two");
  EXPECT_FALSE(fs::exists(path_ + ".4"));
  EXPECT_EQ(sys::fileMode(path_).value_or(0600), 0600u);  // where files have modes
}

TEST_F(RotatingFileTest, FileThatCannotBeMovedIsEmptiedInPlace) {
  // Old names taken by non-empty folders make every remove and rename fail, as a file held
  // open by another program does on Windows.
  for (int n = 1; n <= 3; n++) {
    fs::create_directories(fmt::format("{}.{}/x", path_, n));
  }
  put(path_, "old content");
  auto f = openRotating(path_, 12, 3);
  ASSERT_TRUE(f);
  // 11 + 5 = 16 exceeds 12, but the move to .1 fails, so the file is reopened truncated and its
  // size restarts at 0. The following write then fits, as 5 + 5 = 10.
  ASSERT_EQ((*f)->Write("fresh"), 5u);
  EXPECT_EQ(read(path_), "fresh");
  ASSERT_EQ((*f)->Write(" more"), 5u);
  EXPECT_EQ(read(path_), "fresh more");
}

TEST_F(RotatingFileTest, CloseAndWriteAfterClose) {
  auto f = openRotating(path_, 100, 3);
  ASSERT_TRUE(f);
  EXPECT_TRUE((*f)->Close());
  auto again = (*f)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "invalid argument");
  EXPECT_EQ(again.error().errnum(), EINVAL);
  EXPECT_FALSE((*f)->Write("x"));
}

TEST_F(RotatingFileTest, OpenFailureIsReturned) {
  auto f = openRotating(dir_ + "/missing/agent.log", 100, 3);
  ASSERT_FALSE(f);
  // The errno of the failed open has to survive inside the returned error for this test to
  // recognise it.
  EXPECT_TRUE(isNotExist(f.error()));
}

TEST_F(RotatingFileTest, LinesFromManyThreadsStayWhole) {
  auto f = openRotating(path_, 200, 3);
  ASSERT_TRUE(f);
  fakeClock clock;
  logger log(clock);
  log.addSink(*f);
  {
    // Leaving this block destroys the vector, which joins every thread. Close must come after
    // that, since writeLine ignores the error of a write to a closed file and lines would vanish
    // unnoticed.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 25; i++) log.info("tick", {{"thread", t}, {"i", i}});
      });
    }
  }
  ASSERT_TRUE((*f)->Close());
  size_t lines = 0;
  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    std::string p = path_ + suffix;
    if (!fs::exists(p)) continue;
    std::string body = read(p);
    EXPECT_LE(body.size(), 200u);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
      EXPECT_NE(line.find(" msg=tick thread="), std::string::npos) << line;
      lines++;
    }
  }
  // Only a lower bound is possible: 100 lines far exceed four files of 200 bytes, so rotation has
  // discarded the older ones.
  EXPECT_GT(lines, 0u);
  EXPECT_FALSE(fs::exists(path_ + ".4"));
}

// crashOutput takes over descriptor 2; the test gives it back.
class CrashOutputTest : public RotatingFileTest {
 protected:
  void redirectAndWrite(const std::string& text) {
    // Text still buffered in stderr must leave before the descriptor changes, or it could end up
    // in the crash file.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    crashOutput(crash());
    ASSERT_EQ(::write(STDERR_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Putting the saved descriptor back also closes the crash file, as crashOutput has already
    // closed its own handle.
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  std::string crash() const { return dir_ + "/crash.log"; }
};

TEST_F(CrashOutputTest, KeepsUpToOneMebibyteAndStartsAnewAbove) {
  struct testCase {
    size_t existing;
    // The limit itself is still kept, and one byte more removes the old file. Size 0 stands for no
    // file at all, since put is skipped.
    bool kept;
  } cases[] = {{0, true}, {1'048'576, true}, {1'048'577, false}};
  for (const auto& c : cases) {
    fs::remove(crash());
    if (c.existing > 0) put(crash(), std::string(c.existing, 'o'));
    redirectAndWrite("fatal error: boom\n");
    std::string body = read(crash());
    std::string want = (c.kept ? std::string(c.existing, 'o') : std::string()) + "fatal error: boom\n";
    EXPECT_EQ(body.size(), want.size()) << c.existing;
    // Comparing inside EXPECT_TRUE keeps a failure from printing a mebibyte of text.
    EXPECT_TRUE(body == want) << c.existing;
  }
  // The mode is checked on a file crashOutput creates itself; one made by put would carry the mode
  // its stream gave it.
  fs::remove(crash());
  redirectAndWrite("x");
  ASSERT_TRUE(fs::exists(crash()));
  EXPECT_EQ(sys::fileMode(crash()).value_or(0600), 0600u);
}

TEST_F(CrashOutputTest, UnopenableFileLeavesStandardErrorAlone) {
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  struct stat before {
  }, after{};
  fstat(STDERR_FILENO, &before);
  crashOutput(dir_ + "/no/such/dir/crash.log");
  fstat(STDERR_FILENO, &after);
  // An unchanged inode shows descriptor 2 still refers to the same file. EXPECT rather than ASSERT
  // lets the restoring lines below run even on a mismatch.
  EXPECT_EQ(before.st_ino, after.st_ino);
  dup2(saved, STDERR_FILENO);
  close(saved);
}

}  // namespace
}  // namespace halvarine::base
