/*
 * Pins the exact results and error texts of the file, decoding and text-bounding helpers, mostly
 * through tables whose rows each take one path through the code. The file tests work in a
 * mappedDir: host() names a file for direct system calls, and win() names the same file in the
 * form the helpers take. Hooks swapped into the platform layer count opens, change a file midway
 * or fake the final-path answer. These hooks and the code pages outlive a single test, so guard
 * objects put them back at scope end.
 */
#include "internal/agent/core/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/base/text.h"
#include "internal/platform/codepage.h"
#include "internal/platform/fs.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/paths.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

using platform::testutil::mappedDir;
using namespace std::string_literals;

using halvarine::testutil::readFile;

// Counts the entries of /proc/self/fd, including the descriptor that opendir itself holds. That
// extra one is in every result, so only the difference between two calls means anything.
int openFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Restores whatever a test swapped into the file layer.
struct fsHooks {
  // Being a destructor, this also runs when a failed ASSERT leaves the test early, so a hook
  // holding references to that test's locals cannot fire in a later one.
  ~fsHooks() {
    platform::setBeforeOpenHook(nullptr);
    platform::setFinalPathQuery(nullptr);
  }
};

// The order matters: a mark decides before any zero byte is counted, and UTF-8 validity is asked
// last. With "a\0b" the data are under four bytes, so no count is made and the NUL stays as valid
// UTF-8. With "a\0b\0c" the count covers four bytes, finds two odd zeros in two pairs and answers
// UTF-16LE, and decoding drops the fifth byte.
TEST(DecodeText, TheRulesInOrder) {
  std::string utf16Window;
  // 2048 pairs fill the 4096-byte window exactly, so the zero-free tail added next cannot weaken
  // the count.
  for (int i = 0; i < 2048; ++i) utf16Window += "x\0"s;
  std::string longLE = utf16Window + std::string(10000 - utf16Window.size(), 'y');
  std::string spread;
  // Gives 256 bytes with 64 zeros at even and 64 at odd places. Half of the 128 pairs have an odd
  // zero, which meets the first threshold, but 64 is not 16 times 64, so neither byte order wins.
  for (int i = 0; i < 64; ++i) spread += "\0\0ab"s;
  // The only zero stands at index 4500, past the window: data.find sees it and starts the count,
  // which then finds none.
  std::string lateZero = std::string(4500, 'a') + "\0"s + "b";
  struct testCase {
    std::string name, data, text;
    std::string_view encoding;
  } cases[] = {
      {"empty", "", "", kEncUTF8},
      {"bom alone", "\xEF\xBB\xBF", "", kEncUTF8BOM},
      {"le bom alone", "\xFF\xFE", "", kEncUTF16LE},
      {"bom then invalid", "\xEF\xBB\xBF\xFF\xC3", "\xFF\xC3", kEncUTF8BOM},
      {"le bom",
       "\xFF\xFE"
       "a\0\xE9\0"s,
       "a\u00e9", kEncUTF16LE},
      {"be bom", "\xFE\xFF\0a"s, "a", kEncUTF16BE},
      {"le bom lone surrogate", "\xFF\xFE\x00\xD8"s, "\uFFFD", kEncUTF16LE},
      {"le no bom", "a\0b\0"s, "ab", kEncUTF16LE},
      {"be no bom", "\0a\0b"s, "ab", kEncUTF16BE},
      {"three bytes", "a\0b"s, "a\0b"s, kEncUTF8},
      {"five bytes", "a\0b\0c"s, "ab", kEncUTF16LE},
      {"spread zeros", spread, spread, kEncUTF8},
      {"spread zeros invalid", spread + "\xFF", spread + "\xFF", kEncBytes},
      {"zero beyond window", lateZero, lateZero, kEncUTF8},
      {"invalid", "caf\xE9", "caf\xE9", kEncBytes},
      {"plain", "h\u00e9llo", "h\u00e9llo", kEncUTF8},
  };
  for (const testCase& c : cases) {
    decodedText d = decodeText(c.data);
    EXPECT_EQ(d.encoding, c.encoding) << c.name;
    EXPECT_EQ(d.text, c.text) << c.name;
  }
  // Counting looks at the first 4096 bytes only; the decoding covers all 10,000.
  decodedText d = decodeText(longLE);
  EXPECT_EQ(d.encoding, kEncUTF16LE);
  EXPECT_EQ(d.text, utf16Text(longLE, byteOrder::little));
  // Counted in UTF-16 units because the UTF-8 length differs: 2048 units are "x" and the other
  // 2952 are "yy" pairs read as U+7979, three bytes each in UTF-8.
  EXPECT_EQ(base::toUTF16(d.text).size(), 5000u);
}

// U+1F600 is the surrogate pair D83D DE00, so its bytes are 3D D8 00 DE in little order and D8 3D
// DE 00 in big. A low surrogate with no high one before it becomes U+FFFD and does not swallow the
// "a" that follows.
TEST(Utf16Text, UnitsInEitherOrder) {
  struct testCase {
    std::string data;
    byteOrder order;
    std::string text;
  } cases[] = {
      {"a\0b"s, byteOrder::little, "a"},  // last odd byte ignored
      {"\0\0"s, byteOrder::little, "\0"s},
      {"\x3D\xD8\x00\xDE"s, byteOrder::little, "\U0001F600"},
      {"\xD8\x3D\xDE\x00"s, byteOrder::big, "\U0001F600"},
      {"\x00\xDC"
       "a\0"s,
       byteOrder::little, "\uFFFDa"},
      {"", byteOrder::big, ""},
  };
  for (const testCase& c : cases) EXPECT_EQ(utf16Text(c.data, c.order), c.text);
}

// Reads both process-wide code pages when constructed and writes them back when destroyed, so it
// must be declared before the first set call.
struct codePages {
  uint32_t console = platform::consoleOutputCP(), oem = platform::oemCP();
  ~codePages() {
    platform::setConsoleOutputCP(console);
    platform::setOEMCP(oem);
  }
};

TEST(ConsoleText, DecodedTextThenConsolePageThenReplacement) {
  codePages saved;
  struct testCase {
    uint32_t console, oem;
    std::string data, text;
  } cases[] = {
      {0, 437, "caf\xE9", "caf\u0398"},              // no console: the OEM page
      {1252, 437, "caf\xE9", "caf\u00e9"},           // the console page first
      {0, 12345, "caf\xE9", "caf\uFFFD"},            // no usable page: replacement
      {0, 12345, "caf\xE9\xE9\xE9!", "caf\uFFFD!"},  // one U+FFFD per run
      {1252, 437, "plain \u00e9", "plain \u00e9"},   // valid UTF-8 as it is
      {0, 437,
       "\xFF\xFE"
       "o\0k\0"s,
       "ok"},
      {0, 437, "", ""},
  };
  for (const testCase& c : cases) {
    platform::setConsoleOutputCP(c.console);
    platform::setOEMCP(c.oem);
    EXPECT_EQ(consoleText(c.data), c.text) << c.console << "/" << c.oem << " " << c.data;
  }
  platform::setConsoleOutputCP(0);
  platform::setOEMCP(850);
  EXPECT_EQ(consoleCodePage(), 850u);
  // The OEM page is still 850 here, so this shows that a nonzero console page wins over it.
  platform::setConsoleOutputCP(65001);
  EXPECT_EQ(consoleCodePage(), 65001u);
}

// Empty data return before the platform is asked, because a conversion length of zero otherwise
// counts as failure. An invalid byte under 65001 is no failure either: it is replaced and the call
// succeeds.
TEST(DecodeCodePage, EmptyIsTextAndFailureIsAFlag) {
  EXPECT_EQ(decodeCodePage(437, ""), "");
  EXPECT_EQ(decodeCodePage(12345, "abc"), std::nullopt);
  EXPECT_EQ(decodeCodePage(65001, "a\xFF"), "a\uFFFD");
  EXPECT_EQ(decodeCodePage(850, "\x82"), "\u00e9");
}

TEST(BoundText, CutsAtAWholeUTF8Prefix) {
  std::string hello = "h\u00e9llo";
  struct testCase {
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {hello, 2, "h\u2026"},
      {hello, 3, "h\u00e9\u2026"},
      {hello, 6, hello},
      {hello, 100, hello},
      {hello, 0, "\u2026"},
      {"a\xFF"
       "bcdef",
       4, "a\u2026"},  // invalid before the limit: cut before it
      {"", 0, ""},
  };
  for (const testCase& c : cases) EXPECT_EQ(boundText(c.text, c.limit), c.want) << c.text << " " << c.limit;
}

// With max 4, "abc" leaves room for one byte, so "def" adds "d" and counts two as dropped. A
// negative max makes the room negative, and the whole chunk is dropped.
TEST(CappedBuffer, KeepsAtMostMaxAndCountsTheRest) {
  struct testCase {
    int64_t max;
    std::vector<std::string> writes;
    std::string kept;
    int64_t dropped;
  } cases[] = {
      {4, {"abc", "def"}, "abcd", 2}, {4, {"abcd", "e"}, "abcd", 1}, {4, {"ab"}, "ab", 0},
      {0, {"abc", "d"}, "", 4},       {-1, {"abc"}, "", 3},
  };
  for (const testCase& c : cases) {
    cappedBuffer b;
    b.max = c.max;
    for (const std::string& w : c.writes) {
      auto n = b.Write(w);
      ASSERT_TRUE(n);
      // The full length is expected even for a cut chunk, since a smaller number would look like a
      // short write to the caller.
      EXPECT_EQ(*n, w.size());
    }
    EXPECT_EQ(b.Bytes(), c.kept);
    EXPECT_EQ(b.dropped, c.dropped);
    EXPECT_EQ(b.Cut(), c.dropped > 0);
  }
}

// Only the file-type bits decide; permission, set-user-ID and sticky bits must not change the
// answer. Mode 0 carries no type and falls through to the last word.
TEST(RefuseSpecial, KindsInOrder) {
  struct testCase {
    mode_t mode;
    std::string_view word;  // empty: not refused
  } cases[] = {
      {S_IFREG | 0644, ""},
      {S_IFREG | S_ISUID | S_ISVTX | 0777, ""},
      {S_IFDIR | S_ISVTX | 01777, ""},
      {S_IFIFO | 0600, "fifo"},
      {S_IFSOCK | 0777, "socket"},
      {S_IFCHR | 0666, "char device"},
      {S_IFBLK | 0660, "block device"},
      {S_IFLNK | 0777, "symlink"},
      {0, "irregular file"},
  };
  for (const testCase& c : cases) {
    auto r = refuseSpecial(R"(C:\x)", c.mode);
    if (c.word.empty()) {
      EXPECT_TRUE(r) << std::oct << c.mode;
      continue;
    }
    ASSERT_FALSE(r) << c.word;
    EXPECT_EQ(r.error().text(), "open C:\\x: not a regular file: " + std::string(c.word));
    EXPECT_TRUE(base::is(r.error(), errNotRegular()));
  }
}

// The names vary slash direction and letter case, which the device check must see through. That
// check comes first in openCanonical, before the path is mapped or its status read.
TEST(OpenCanonical, RefusesDevicePathsWithoutTouchingTheDisk) {
  fsHooks restore;
  int opens = 0;
  platform::setBeforeOpenHook([&](std::string_view) { ++opens; });
  for (std::string_view p : {"//./PIPE/Agent", R"(\\.\C:)", R"(\\.\pipe\halvarine-status)",
                             R"(\\?\GLOBALROOT\Device\HarddiskVolume1\x)", R"(\\?\globalroot)"}) {
    auto f = openCanonical(p);
    ASSERT_FALSE(f) << p;
    EXPECT_EQ(f.error().text(), "open " + std::string(p) + ": not a regular file: device or pipe");
    EXPECT_TRUE(base::is(f.error(), errNotRegular()));
  }
  EXPECT_EQ(opens, 0);
}

// Opening a fifo for reading normally waits for a writer, so the kind must be known from the
// status before the open. The status follows links, which is why "to-pipe" is refused as a fifo
// and not as a symlink.
TEST(OpenCanonical, RefusesSpecialFilesWithoutBlocking) {
  mappedDir d;
  fsHooks restore;
  ASSERT_EQ(mkfifo(d.host("pipe").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = d.host("sock");
  // sun_path is a fixed array; staying strictly below its size leaves a zero from the cleared
  // struct as terminator.
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sp.c_str(), sp.size());
  // bind alone creates the socket's entry in the folder; nothing has to listen on it.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_symlink(d.host("pipe"), d.host("to-pipe"));
  int opens = 0;
  platform::setBeforeOpenHook([&](std::string_view) { ++opens; });
  struct testCase {
    std::string path;
    std::string_view word;
  } cases[] = {
      {d.win("PIPE"), "fifo"},
      {d.win("to-pipe"), "fifo"},
      {d.win("sock"), "socket"},
      {"C:/dev/null", "char device"},
  };
  for (const testCase& c : cases) {
    auto f = openCanonical(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().text(), "open " + c.path + ": not a regular file: " + std::string(c.word));
    EXPECT_TRUE(base::is(f.error(), errNotRegular()));
    auto r = readRegular(c.path, 10);
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(opens, 0);  // refused by the status check, before any open
  close(sock);
}

TEST(OpenCanonical, AFifoSwappedInBetweenTheChecksIsRefusedAndClosed) {
  mappedDir d;
  fsHooks restore;
  d.write("log.txt", "data");
  // The hook runs after the first status check has accepted the regular file and before the open,
  // so only a check on the opened handle can notice the fifo.
  platform::setBeforeOpenHook([&](std::string_view) {
    std::filesystem::remove(d.host("log.txt"));
    mkfifo(d.host("log.txt").c_str(), 0600);
  });
  int before = openFdCount();
  auto f = openCanonical(d.win("log.txt"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "open " + d.win("log.txt") + ": not a regular file: fifo");
  EXPECT_TRUE(base::is(f.error(), errNotRegular()));
  // openCanonical puts the descriptor into a fileHandle before it checks the handle's status, so
  // its early return closes it.
  EXPECT_EQ(openFdCount(), before);
}

// The final path carries the spelling on disk and the target of any link, whatever spelling the
// caller used. Folders are accepted as well as files.
TEST(OpenCanonical, OpensFilesFoldersAndLinksWithTheirFinalPath) {
  mappedDir d;
  d.write("Data/Real.log", "hello");
  std::filesystem::create_symlink(d.host("Data/Real.log"), d.host("link.log"));
  std::filesystem::create_directory_symlink(d.host("Data"), d.host("junction"));
  struct testCase {
    std::string path, final;
  } cases[] = {
      {d.win("data/real.LOG"), d.win("Data/Real.log")},
      {d.win("DATA"), d.win("Data")},
      {d.win("link.log"), d.win("Data/Real.log")},
      {d.win("junction/real.log"), d.win("Data/Real.log")},
      {d.win(), d.win()},
  };
  for (const testCase& c : cases) {
    auto f = openCanonical(c.path);
    ASSERT_TRUE(f) << c.path << ": " << f.error().text();
    EXPECT_TRUE(f->file);
    EXPECT_EQ(f->finalPath, c.final) << c.path;
    EXPECT_EQ(canonicalPath(c.path), c.final);
  }
  for (const std::string& missing : {d.win("nope"), d.win("Data/nope/x")}) {
    auto f = openCanonical(missing);
    ASSERT_FALSE(f);
    EXPECT_TRUE(base::isNotExist(f.error())) << f.error().text();
    // Callers can tell a missing file from a refused one only if the two causes stay apart.
    EXPECT_FALSE(base::is(f.error(), errNotRegular()));
  }
  // A dangling link: nothing to refuse; the open reports not found.
  std::filesystem::create_symlink(d.host("gone"), d.host("dangling"));
  auto f = openCanonical(d.win("dangling"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::isNotExist(f.error()));
}

TEST(FinalPathByHandle, SharesDrivesAndLongPaths) {
  mappedDir d;
  fsHooks restore;
  d.write("pub/report.txt", "x");
  platform::volumes().setShare("fileserver", "Public", d.host("pub"));
  auto share = canonicalPath(R"(\\FILESERVER\public\REPORT.txt)");
  ASSERT_TRUE(share) << share.error().text();
  // Server and share come back as setShare spelled them, and the file name as it is on disk.
  EXPECT_EQ(*share, R"(\\fileserver\Public\report.txt)");

  std::string rel;
  while (d.win(rel).size() < 300) rel += "a-rather-long-folder-name/";
  rel += "leaf.txt";
  d.write(rel, "x");
  std::vector<uint32_t> asked;
  // Record every request: reinstall the recorder around the real query each time.
  std::function<base::Result<uint32_t>(int, char16_t*, uint32_t)> recorder;
  // The recorder takes itself out before asking, because getFinalPathNameByHandle would otherwise
  // call it again without end.
  recorder = [&](int fd, char16_t* buf, uint32_t units) {
    asked.push_back(units);
    platform::setFinalPathQuery(nullptr);
    auto r = platform::getFinalPathNameByHandle(fd, buf, units);
    platform::setFinalPathQuery(recorder);
    return r;
  };
  // While a query is installed, openCanonical skips its shortcut through the path noted at the
  // open and calls finalPathByHandle, so the buffer growth can be observed.
  platform::setFinalPathQuery(recorder);
  auto longPath = canonicalPath(d.win(rel));
  platform::setFinalPathQuery(nullptr);
  ASSERT_TRUE(longPath) << longPath.error().text();
  EXPECT_EQ(*longPath, d.win(rel));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], 260u);
  // An answer that does not fit is the needed size with its terminator; the loop then allocates
  // one unit more, as it accepts only a length below the buffer size.
  EXPECT_EQ(asked[1], d.win(rel).size() + 4 + 2);  // "\\?\" + path + terminator, plus one
}

TEST(FinalPathByHandle, PrefixesAndFailures) {
  fsHooks restore;
  struct testCase {
    std::string answer, want;
  } cases[] = {
      {R"(\\?\UNC\srv\share\dir\f)", R"(\\srv\share\dir\f)"},
      {R"(\\?\D:\x\y)", R"(D:\x\y)"},
      {R"(C:\plain)", R"(C:\plain)"},
      {R"(\\.\odd)", R"(\\.\odd)"},
  };
  for (const testCase& c : cases) {
    int calls = 0;
    platform::setFinalPathQuery([&](int, char16_t* buf, uint32_t units) -> base::Result<uint32_t> {
      ++calls;
      std::u16string w = base::toUTF16(c.answer);
      // Say a larger buffer is needed on the first request, as a growing path would.
      if (calls == 1) return units + 40;
      // The first answer was 260 + 40 = 300, which is not below 260, so the buffer grew to 301.
      EXPECT_EQ(units, 260u + 40 + 1);
      // No terminator is written: the caller takes the returned count as the length.
      std::copy(w.begin(), w.end(), buf);
      return static_cast<uint32_t>(w.size());
    });
    // The fake ignores the descriptor, so any number serves.
    auto p = finalPathByHandle(0);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.want);
    EXPECT_EQ(calls, 2);
  }
  mappedDir d;
  d.write("f", "x");
  platform::setFinalPathQuery([](int, char16_t*, uint32_t) -> base::Result<uint32_t> {
    return base::fail(base::Error::sys(EACCES, "access is denied"));
  });
  int before = openFdCount();
  auto f = openCanonical(d.win("f"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().errnum(), EACCES);
  // The query fails after the file is already open, so this checks that the error path closes it.
  EXPECT_EQ(openFdCount(), before);
}

TEST(ReadRegular, ReadsUpToTheLimit) {
  mappedDir d;
  d.write("f", "0123456789");
  struct testCase {
    int64_t limit;
    std::string want;
  } cases[] = {{4, "0123"}, {10, "0123456789"}, {100, "0123456789"}, {0, ""}};
  // Limit 4 ends the loop by its condition and limit 100 by a read of zero bytes; limit 0 opens
  // the file but reads nothing.
  for (const testCase& c : cases) EXPECT_EQ(readRegular(d.win("F"), c.limit), c.want) << c.limit;
  std::string partial = "unset";
  std::filesystem::create_directory(d.host("dir"));
  // A folder passes the open and fails at the first read, so partial is overwritten with the empty
  // text gathered so far.
  auto r = readRegular(d.win("dir"), 10, &partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), EISDIR);
  EXPECT_EQ(partial, "");
  EXPECT_TRUE(base::isNotExist(readRegular(d.win("missing"), 10).error()));
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporaryFile) {
  mappedDir d;
  d.write("state.json", "old old old");
  ASSERT_TRUE(writeFileAtomic(d.win("State.json"), "new", 0600));
  EXPECT_EQ(readFile(d.host("state.json")), "new");
  EXPECT_FALSE(std::filesystem::exists(d.host("state.json.tmp")));
  // Both spellings are checked because the temporary name could follow the caller's path or the
  // name on disk.
  EXPECT_FALSE(std::filesystem::exists(d.host("State.json.tmp")));
  struct stat st;
  ASSERT_EQ(stat(d.host("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(writeFileAtomic(d.win("fresh"), "", 0600));
  EXPECT_EQ(readFile(d.host("fresh")), "");
  // A temporary file left by a failed move, with a wider mode, is truncated and reused.
  d.write("reuse.tmp", "leftover leftover");
  chmod(d.host("reuse.tmp").c_str(), 0644);
  ASSERT_TRUE(writeFileAtomic(d.win("reuse"), "x", 0600));
  ASSERT_EQ(stat(d.host("reuse").c_str(), &st), 0);
  // The mode given to open applies only to a file it creates, so a reused temporary file must have
  // its mode set separately.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(d.host("reuse")), "x");
}

TEST(WriteFileAtomic, Failures) {
  mappedDir d;
  d.write("a", "old");
  // The temporary file cannot be created: that error, the old file untouched, nothing removed.
  std::filesystem::create_directory(d.host("a.tmp"));
  auto r = writeFileAtomic(d.win("a"), "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), EISDIR);
  EXPECT_EQ(readFile(d.host("a")), "old");
  EXPECT_TRUE(std::filesystem::is_directory(d.host("a.tmp")));
  EXPECT_TRUE(base::isNotExist(writeFileAtomic(d.win("no/such/dir/f"), "x", 0600).error()));

  // The move fails (a folder is in the way): the complete temporary file stays.
  d.write("b/inside", "");
  // The file inside makes "b" a folder that is not empty, which a rename cannot replace with a
  // file.
  r = writeFileAtomic(d.win("b"), "whole", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(readFile(d.host("b.tmp")), "whole");

  // The write fails (the temporary name leads to a full device): the temporary file goes.
  std::filesystem::create_symlink("/dev/full", d.host("c.tmp"));
  d.write("c", "old");
  r = writeFileAtomic(d.win("c"), "new", 0600);
  ASSERT_FALSE(r);
  // Writes to /dev/full fail with ENOSPC, so the move is never reached and "c" keeps its old
  // content.
  EXPECT_EQ(r.error().errnum(), ENOSPC);
  // symlink_status looks at the link itself and not at the device behind it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(d.host("c.tmp"))));
  EXPECT_EQ(readFile(d.host("c")), "old");
}

}  // namespace
}  // namespace halvarine::agent
