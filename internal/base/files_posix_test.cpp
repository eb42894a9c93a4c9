// What only Linux has for the durable writer and the bounded reader: exact modes whatever the
// umask, links, devices, FIFOs and /proc files, and no descriptor left open (files_test.cpp holds
// the cases both targets share).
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

TEST(WriteDurable, EveryModeGivesTheExactPermission) {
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

TEST(WriteDurable, AFailedWriteOrFlushClosesTheDescriptorAndLeavesTheOldFile) {
  // The temporary name leads to a full device (the write fails) or to one that cannot be flushed.
  const struct {
    const char* name;
    writeMode mode;
    const char* tmpLink;
    int errnum;
  } cases[] = {
      {"write", writeMode::flushedMove, "/dev/full", ENOSPC},
      {"write unflushed", writeMode::unflushedMove, "/dev/full", ENOSPC},
      {"flush", writeMode::flushedMove, "/dev/null", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir d;
    std::string p = d / "f", tmp = p + ".tmp";
    ASSERT_TRUE(d.write("f", "old"));
    fs::create_symlink(c.tmpLink, tmp);
    int before = openFds();
    auto r = writeDurable(p, "new data", c.mode, 0600, "C:\\data\\f");
    EXPECT_EQ(openFds(), before);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errnum(), c.errnum) << r.error().text();
    EXPECT_TRUE(r.error().text().find("C:\\data\\f.tmp") != std::string::npos) << r.error().text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));  // the temporary name is ours: it goes
    EXPECT_EQ(readFile(p), "old");
  }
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

TEST(ReadBounded, LinksAreFollowedFifosRefusedAndProcFilesReadWhole) {
  tempDir d;
  ASSERT_TRUE(d.write("ten", "0123456789"));
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink(d / "ten", d / "link");
  int before = openFds();
  auto link = readBounded(d / "link", 10);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(*link, "0123456789");
  // Refused at once: no writer is awaited.
  auto fifo = readBounded(d / "fifo", 100, "C:\\data\\fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().errnum(), EINVAL) << fifo.error().text();
  EXPECT_NE(fifo.error().text().find("C:\\data\\fifo"), std::string::npos) << fifo.error().text();
  EXPECT_EQ(openFds(), before);
  // A /proc file states no size and still reads whole.
  auto self = readBounded("/proc/self/status", kStateFileMax);
  ASSERT_TRUE(self);
  EXPECT_NE(self->find("Pid:"), std::string::npos);
}

}  // namespace
}  // namespace halvarine::base
