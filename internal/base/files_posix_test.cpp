#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/testutil.h"

namespace halvarine::base {
namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::tempDir;

// Open descriptors of this process: a leaked one shows as a higher count.
int openFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteDurable, EveryModeReplacesTheWholeWithTheExactPermission) {
  const struct {
    writeMode mode;
    leftover existing;
  } cases[] = {{writeMode::flushedMove, leftover::reuse},     {writeMode::unflushedMove, leftover::reuse},
               {writeMode::inPlace, leftover::reuse},         {writeMode::flushedMove, leftover::replace},
               {writeMode::unflushedMove, leftover::replace}, {writeMode::inPlace, leftover::replace}};
  mode_t oldMask = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " existing " << int(c.existing));
    tempDir d;
    std::string p = d / "state.json";
    ASSERT_TRUE(d.write("state.json", "old old old old", 0644));
    // A temporary file left by a failed move, with a wider mode, is taken over.
    ASSERT_TRUE(d.write("state.json.tmp", "leftover leftover leftover", 0666));
    ASSERT_TRUE(writeDurable(p, "new", c.mode, 0640, {}, c.existing));
    EXPECT_EQ(readFile(p), "new");
    EXPECT_EQ(modeOf(p), 0640u);  // neither the umask nor the old file's mode
    if (c.mode != writeMode::inPlace) {
      EXPECT_FALSE(fs::exists(p + ".tmp"));
    }
    ASSERT_TRUE(writeDurable(d / "empty", "", c.mode, 0600, {}, c.existing));
    EXPECT_TRUE(fs::exists(d / "empty"));
    EXPECT_EQ(readFile(d / "empty"), "");
    EXPECT_EQ(modeOf(d / "empty"), 0600u);
  }
  ::umask(oldMask);
}

TEST(WriteDurable, FailuresCloseTheDescriptorAndLeaveTheOldFile) {
  // Each case makes one step fail: the temporary file cannot be created (a folder has its name), the
  // write fails (it leads to a full device), the flush fails (a device that cannot be flushed), the
  // move fails (a folder is in the way).
  const struct {
    const char* name;
    writeMode mode;
    const char* tmpLink;  // the temporary name is a link to this
    bool tmpFolder, pathFolder;
    int errnum;
    bool tmpStays;
  } cases[] = {
      {"create", writeMode::flushedMove, nullptr, true, false, EISDIR, true},
      {"write", writeMode::flushedMove, "/dev/full", false, false, ENOSPC, false},
      {"write unflushed", writeMode::unflushedMove, "/dev/full", false, false, ENOSPC, false},
      {"flush", writeMode::flushedMove, "/dev/null", false, false, EINVAL, false},
      {"move", writeMode::flushedMove, nullptr, false, true, EISDIR, true},
      {"move unflushed", writeMode::unflushedMove, nullptr, false, true, EISDIR, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir d;
    std::string p = d / "f", tmp = p + ".tmp";
    if (c.pathFolder) {
      fs::create_directories(d / "f/inside");
    } else {
      ASSERT_TRUE(d.write("f", "old"));
    }
    if (c.tmpLink) fs::create_symlink(c.tmpLink, tmp);
    if (c.tmpFolder) fs::create_directory(tmp);
    int before = openFds();
    auto r = writeDurable(p, "new data", c.mode, 0600, "C:\\data\\f");
    EXPECT_EQ(openFds(), before);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errnum(), c.errnum) << r.error().text();
    EXPECT_TRUE(r.error().text().find("C:\\data\\f.tmp") != std::string::npos) << r.error().text();
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp)), c.tmpStays);
    if (c.pathFolder) {
      EXPECT_EQ(readFile(tmp), "new data");  // the complete temporary file stays
    } else {
      EXPECT_EQ(readFile(p), "old");
    }
  }
  // The folder does not exist: that error, nothing made.
  tempDir d;
  auto r = writeDurable(d / "no/such/f", "x", writeMode::flushedMove);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
}

TEST(WriteDurable, AReplacedLeftoverIsNeverWrittenThrough) {
  tempDir d, elsewhere;
  std::string victim = elsewhere / "victim";
  ASSERT_TRUE(elsewhere.write("victim", "keep"));
  for (writeMode mode : {writeMode::flushedMove, writeMode::unflushedMove, writeMode::inPlace}) {
    std::string p = d / "f", name = mode == writeMode::inPlace ? p : p + ".tmp";
    fs::remove(p);
    fs::create_symlink(victim, name);
    ASSERT_TRUE(writeDurable(p, "mine", mode, 0600, {}, leftover::replace));
    EXPECT_EQ(readFile(p), "mine");
    EXPECT_FALSE(fs::is_symlink(p));
    EXPECT_EQ(readFile(victim), "keep");
  }
}

TEST(WriteDurable, InPlaceRefusesALinkAndRemovesOnlyARegularFileOnFailure) {
  tempDir d;
  ASSERT_TRUE(d.write("target", "keep"));
  fs::create_symlink(d / "target", d / "link");
  auto r = writeDurable(d / "link", "x", writeMode::inPlace);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), ELOOP);
  EXPECT_EQ(readFile(d / "target"), "keep");

  // A device at the path fails the write and stays; no descriptor is left open.
  int before = openFds();
  r = writeDurable("/dev/full", "x", writeMode::inPlace);
  EXPECT_EQ(openFds(), before);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), ENOSPC);
  EXPECT_TRUE(fs::exists("/dev/full"));
}

}  // namespace
}  // namespace halvarine::base

namespace halvarine::base {
namespace {

TEST(ReadBounded, WholeRegularFilesOnlyAndNeverMoreThanTheLimit) {
  tempDir d;
  ASSERT_TRUE(d.write("ten", "0123456789"));
  ASSERT_TRUE(d.write("empty", ""));
  fs::create_directory(d / "folder");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink(d / "ten", d / "link");
  const struct {
    const char* name;
    int64_t limit;
    std::string want;
    int errnum;  // 0: the read succeeds
  } cases[] = {
      {"ten", 10, "0123456789", 0},                              // exactly the limit
      {"ten", 1 << 20, "0123456789", 0}, {"ten", 9, "", EFBIG},  // refused, not cut
      {"link", 10, "0123456789", 0},     {"empty", 0, "", 0},
      {"folder", 100, "", EINVAL},       {"fifo", 100, "", EINVAL},  // refused at once, no writer awaited
      {"missing", 100, "", ENOENT},
  };
  int before = openFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readBounded(d / c.name, c.limit, std::string("C:\\data\\") + c.name);
    if (c.errnum == 0) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().errnum(), c.errnum) << r.error().text();
      EXPECT_NE(r.error().text().find(std::string("C:\\data\\") + c.name), std::string::npos) << r.error().text();
    }
  }
  EXPECT_EQ(openFds(), before);
  // A /proc file states no size and still reads whole.
  auto self = readBounded("/proc/self/status", kStateFileMax);
  ASSERT_TRUE(self);
  EXPECT_NE(self->find("Pid:"), std::string::npos);
  EXPECT_EQ(readBounded(std::string("/etc/hostname\0x", 15), 100).error().errnum(), EINVAL);
}

}  // namespace
}  // namespace halvarine::base
