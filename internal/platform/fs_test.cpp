#include "internal/platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/text.h"
#include "internal/platform/fileid.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::platform {
namespace {

using testutil::mappedDir;

std::string finalOf(int fd) {
  std::u16string buf(4096, u'\0');
  auto n = getFinalPathNameByHandle(fd, buf.data(), static_cast<uint32_t>(buf.size()));
  if (!n) return "error: " + n.error().text();
  return base::fromUTF16(std::u16string_view(buf.data(), *n));
}

TEST(Files, OpenAddsNonBlockingSoAFifoNeverHangs) {
  mappedDir d;
  ASSERT_EQ(mkfifo(d.host("pipe").c_str(), 0600), 0);
  // Read-only open of a FIFO without a writer would block without O_NONBLOCK.
  auto fd = openFile(d.win("PIPE"), O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().text();
  int fl = fcntl(*fd, F_GETFL);
  EXPECT_TRUE(fl & O_NONBLOCK);
  EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  close(*fd);
  // Write-only without a reader fails at once (ENXIO) instead of waiting.
  auto w = openFile(d.win("pipe"), O_WRONLY);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().errnum(), ENXIO);
}

TEST(Files, ErrorsArePathErrorsWithTheWindowsPath) {
  mappedDir d;
  auto fd = openFile(d.win("nope.txt"), O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text(), "open " + d.win("nope.txt") + ": no such file or directory");
  EXPECT_TRUE(base::isNotExist(fd.error()));
  auto st = statPath(R"(Q:\x)");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::isNotExist(st.error()));
  auto nul = openFile(std::string("T:\\a\0b", 6), O_RDONLY);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().errnum(), EINVAL);
}

TEST(Files, FinalPathMapsBackToWindowsForm) {
  mappedDir d;
  d.write("Dir/File.txt", "x");
  std::filesystem::create_symlink(d.host("Dir/File.txt"), d.host("link"));
  volumes().setShare("srv", "Share", d.host("Dir"));
  struct testCase {
    std::string open;
    std::string final;
  } cases[] = {
      // The share's folder is the longer match, so a file in it is named by the share.
      {d.win("dir/file.txt"), R"(\\?\UNC\srv\Share\File.txt)"},
      {d.win("LINK"), R"(\\?\UNC\srv\Share\File.txt)"},
      {d.win(""), "\\\\?\\" + d.win("")},
  };
  for (const testCase& c : cases) {
    auto fd = openFile(c.open, O_RDONLY);
    ASSERT_TRUE(fd) << fd.error().text();
    EXPECT_EQ(finalOf(*fd), c.final) << c.open;
    close(*fd);
  }
}

TEST(Files, FinalPathAnswersTheSizeNeededWhenTheBufferIsShort) {
  mappedDir d;
  d.write("f", "");
  auto fd = openFile(d.win("f"), O_RDONLY);
  ASSERT_TRUE(fd);
  std::u16string want = base::toUTF16("\\\\?\\" + d.win("f"));
  std::u16string buf(want.size(), u'\0');  // one unit short: no room for the terminator
  auto n = getFinalPathNameByHandle(*fd, buf.data(), static_cast<uint32_t>(buf.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, want.size() + 1);
  EXPECT_EQ(buf, std::u16string(want.size(), u'\0'));
  buf.resize(*n);
  n = getFinalPathNameByHandle(*fd, buf.data(), static_cast<uint32_t>(buf.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, want.size());
  EXPECT_EQ(buf.substr(0, *n), want);
  close(*fd);
}

TEST(Files, HookRunsRightBeforeOpen) {
  mappedDir d;
  std::string seen;
  auto prev = setBeforeOpenHook([&](std::string_view p) { seen = p; });
  auto fd = openFile(d.win("x"), O_WRONLY | O_CREAT, 0600);
  setBeforeOpenHook(prev);
  ASSERT_TRUE(fd);
  close(*fd);
  EXPECT_EQ(seen, d.win("x"));
}

TEST(fileId, SameForHardLinksAndAfterRenameDifferentOtherwise) {
  mappedDir d;
  d.write("a", "1");
  d.write("b", "2");
  ASSERT_EQ(link(d.host("a").c_str(), d.host("a2").c_str()), 0);
  auto idOf = [&](std::string_view rel) {
    auto fd = openForAttributes(d.win(rel));
    EXPECT_TRUE(fd) << rel;
    auto id = fileIdByHandle(*fd);
    close(*fd);
    return *id;
  };
  fileId a = idOf("a"), a2 = idOf("A2"), b = idOf("b");
  struct stat st;
  ASSERT_EQ(stat(d.host("a").c_str(), &st), 0);
  EXPECT_EQ(a.fileIndex, st.st_ino);
  EXPECT_EQ(a.volumeSerial, volumeSerialOf(st.st_dev));
  EXPECT_EQ(a.fileIndex, a2.fileIndex);
  EXPECT_NE(a.fileIndex, b.fileIndex);
  ASSERT_TRUE(renamePath(d.win("a"), d.win("renamed")));
  EXPECT_EQ(idOf("renamed").fileIndex, a.fileIndex);
  // Folders and pipes are opened for attributes too, without blocking.
  ASSERT_EQ(mkfifo(d.host("p").c_str(), 0600), 0);
  EXPECT_NE(idOf("p").fileIndex, 0u);
  EXPECT_NE(idOf("").fileIndex, 0u);
}

TEST(fileId, VolumeSerialFoldsBothHalves) {
  EXPECT_EQ(volumeSerialOf(0x1f), 0x1fu);
  EXPECT_EQ(volumeSerialOf(0x0000000100000002ull), 0x3u);
}

}  // namespace
}  // namespace halvarine::platform
