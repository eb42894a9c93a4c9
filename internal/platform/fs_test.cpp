/*
 * Runs the file layer against real files, links and pipes in a temporary folder mapped as the T:
 * volume, and compares errors, handle paths, access decisions, attributes and folder listings with
 * what Windows callers expect. A test creates its entries under host names, opens them under
 * Windows names, often in another letter case, and asks the resulting handle what it is. Hooks,
 * the final-path query and the token's user are process-wide, so a test that swaps one puts the
 * previous value back before the next case or test can meet it.
 */
#include "internal/platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "internal/base/text.h"
#include "internal/platform/fileid.h"
#include "internal/platform/fsopen.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/secdesc.h"
#include "internal/platform/token.h"

namespace halvarine::platform {
namespace {

using testutil::mappedDir;

// A failure comes back as text starting with "error: ", so a comparison prints the reason. Paths
// must stay under 4096 units: a longer one would answer the size needed rather than a length, and
// the view would then reach past the buffer.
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
  // Close-on-exec belongs to the descriptor and not to the open file, so it is read with F_GETFD
  // where O_NONBLOCK above came from F_GETFL.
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
  // The explicit length of 6 keeps the "\0b" that a plain literal would lose. hostOf must refuse
  // it before any system call, as c_str() would cut the name short and open "T:\a" instead.
  auto nul = openFile(std::string("T:\\a\0b", 6), O_RDONLY);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().errnum(), EINVAL);
}

// The checked open: the check sees the entry's status with links followed, a refusal opens
// nothing, and the Windows path of what the handle opened is given.
TEST(Files, CheckedOpenChecksTheEntryAndNamesWhatItOpened) {
  mappedDir d;
  d.write("Data/Real.log", "hello");
  std::filesystem::create_symlink(d.host("Data/Real.log"), d.host("link.log"));
  ASSERT_EQ(mkfifo(d.host("pipe").c_str(), 0600), 0);
  // The check refuses this entry only if it is shown the pipe behind the link; the link's own
  // status would let it through.
  std::filesystem::create_symlink(d.host("pipe"), d.host("to-pipe"));
  std::filesystem::create_directory_symlink(d.host("Data"), d.host("Junction"));
  struct testCase {
    std::string path;
    mode_t seen;  // the kind the check is shown; 0: not asked
    bool opened;
    std::string handle;
  } cases[] = {
      {d.win("Data/Real.log"), S_IFREG, true, d.win("Data/Real.log")},
      {d.win("data/REAL.log"), S_IFREG, true, d.win("Data/Real.log")},
      {d.win("link.log"), S_IFREG, true, d.win("Data/Real.log")},
      {d.win("Junction/Real.log"), S_IFREG, true, d.win("Data/Real.log")},
      {d.win("junction/real.LOG"), S_IFREG, true, d.win("Data/Real.log")},
      {d.win("Data"), S_IFDIR, true, d.win("Data")},
      {d.win("to-pipe"), S_IFIFO, false, ""},
      {d.win("nope"), 0, false, ""},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.path);
    mode_t seen = 0;
    int opens = 0;
    // The hook runs in openHost, after the check, so its count tells whether a refused entry came
    // as far as an open.
    auto prev = setBeforeOpenHook([&](std::string_view) { ++opens; });
    // Starts non-empty so that the rows that open nothing prove that handleWin is cleared at the
    // start.
    std::string handle = "stale";
    auto fd = openFileChecked(
        c.path, O_RDONLY,
        [&](const struct stat& st) -> base::Status {
          seen = st.st_mode & S_IFMT;
          if (S_ISFIFO(st.st_mode)) return base::fail("refused");
          return base::ok();
        },
        handle);
    // The hook captures this turn's locals by reference, so it must be gone before they are.
    setBeforeOpenHook(prev);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(bool(fd), c.opened);
    EXPECT_EQ(handle, c.handle);
    if (c.seen == S_IFIFO) EXPECT_EQ(opens, 0);
    if (fd) {
      // The two paths can come by different routes: a path without links is known from the name it
      // was opened by, while handleWindowsPath always reads the descriptor's link in /proc. They
      // must agree.
      EXPECT_EQ(handleWindowsPath(*fd), c.handle);
      close(*fd);
    } else if (c.seen == 0) {
      EXPECT_EQ(fd.error().text(), "open " + c.path + ": no such file or directory");
    }
  }
  EXPECT_FALSE(finalPathQuerySet());
  auto prev = setFinalPathQuery([](int, char16_t*, uint32_t) -> base::Result<uint32_t> { return 0u; });
  EXPECT_TRUE(finalPathQuerySet());
  setFinalPathQuery(prev);
  EXPECT_FALSE(finalPathQuerySet());
}

TEST(Files, FinalPathMapsBackToWindowsForm) {
  mappedDir d;
  d.write("Dir/File.txt", "x");
  std::filesystem::create_symlink(d.host("Dir/File.txt"), d.host("link"));
  // Dir can now be named by the drive and by the share. A share path swaps its leading "\\" for
  // "\\?\UNC\", so \\srv\Share\File.txt becomes \\?\UNC\srv\Share\File.txt; the volume's root lies
  // outside the share and only gets "\\?\" in front.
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

// A forked child's descriptors are its own: the path of a handle it opened under the number of
// one of its parent's is the child's file, however the paths of handles are read.
TEST(Files, AForkedChildNamesItsOwnHandles) {
  mappedDir d;
  d.write("Parent.txt", "p");
  d.write("Child.txt", "c");
  auto parentFd = openFile(d.win("Parent.txt"), O_RDONLY);
  ASSERT_TRUE(parentFd) << parentFd.error().text();
  // A child that went on reading through its parent's folder of descriptors would get this same
  // answer for the number, and the comparison in the child would fail.
  ASSERT_EQ(handleWindowsPath(*parentFd), d.win("Parent.txt"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's file takes the number of the parent's, which the child no longer holds.
    close(*parentFd);
    auto childFd = openFile(d.win("Child.txt"), O_RDONLY);
    // An open takes the lowest free number, normally the one just closed. That is checked too,
    // since under another number the child would not show whose descriptors are being read.
    bool ok = childFd && *childFd == *parentFd && handleWindowsPath(*childFd) == d.win("Child.txt") &&
              finalOf(*childFd) == "\\\\?\\" + d.win("Child.txt");
    // Failed expectations in the child would not reach the parent, so the result travels as the
    // exit code. _exit skips destructors and exit handlers, which leaves the folder and the rest
    // of the run to the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(handleWindowsPath(*parentFd), d.win("Parent.txt"));
  close(*parentFd);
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
  // For T:\f the final path \\?\T:\f has 8 units: a buffer of 8 answers 9 and stays untouched, and
  // one of 9 answers 8, the length without the terminator. A caller tells the cases apart by
  // whether the answer is below the size it passed.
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
  // Put back before the ASSERT, which leaves the test on failure and would keep a hook writing
  // into a string that is gone.
  setBeforeOpenHook(prev);
  ASSERT_TRUE(fd);
  close(*fd);
  EXPECT_EQ(seen, d.win("x"));
}

// ---- opens judged by the stored descriptor ----

TEST(Files, OpensAreRefusedWhenTheStoredDescriptorDeniesTheToken) {
  testutil::platformRootDir root;
  mappedDir d;
  d.write("f.txt", "data");
  d.write("dir/inner.txt", "x");
  std::filesystem::create_symlink(d.host("f.txt"), d.host("link"));
  // Entries are judged in order, so a denial to everyone ahead of a grant to SY wins. A list
  // without entries grants nothing, unlike a file with no stored descriptor, which is left to the
  // host's permissions.
  struct testCase {
    const char* sddl;
    const char* user;  // the token's user; nullptr: this process's own (LocalSystem here)
    // The two opens ask for different rights: openFile for FILE_GENERIC_READ, openForAttributes
    // for 0x20080 alone. The mask 0x120080 covers the second but lacks the right to read data, so
    // that row expects false and true.
    bool read, attributes;
  } cases[] = {
      {"O:SYD:(A;;FR;;;SY)", nullptr, true, true},
      {"O:BUD:(A;;0x120080;;;SY)", nullptr, false, true},
      {"O:BUD:(A;;FR;;;BA)", nullptr, true, true},
      {"O:BUD:(A;;FR;;;WD)", nullptr, true, true},
      {"O:BUD:(A;;FR;;;AU)", nullptr, true, true},
      {"O:BUD:(D;;FR;;;WD)(A;;FA;;;SY)", nullptr, false, false},
      {"O:BUD:", nullptr, false, false},
      {"O:BUD:(A;;FR;;;SY)", "S-1-22-1-4242", false, false},
      {"O:BUD:(A;;FR;;;WD)", "S-1-22-1-4242", true, true},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.sddl);
    // The other user loses what is granted to SY but still counts as everyone (WD), which the last
    // two rows tell apart.
    if (c.user) setTokenUserForTest(tokenUser{c.user, "", ""});
    ASSERT_TRUE(setFileSDDL(d.win("f.txt"), c.sddl));
    // Both names must give the same result, because the descriptor is looked up by the path of the
    // opened handle, which is f.txt either way.
    for (const char* path : {"f.txt", "LINK"}) {
      auto fd = openFile(d.win(path), O_RDONLY);
      EXPECT_EQ(bool(fd), c.read) << path;
      if (fd) close(*fd);
      if (!fd && !c.read) {
        // The text is the system's own wording and not the errno's; the errno is still EACCES,
        // which isPermission needs.
        EXPECT_EQ(fd.error().text(), "open " + d.win(path) + ": Access is denied");
        EXPECT_TRUE(base::isPermission(fd.error()));
      }
      auto attrs = openForAttributes(d.win(path));
      EXPECT_EQ(bool(attrs), c.attributes) << path;
      if (attrs) close(*attrs);
    }
    setTokenUserForTest(std::nullopt);
  }
  // A folder's listing asks for reading too.
  ASSERT_TRUE(setFileSDDL(d.win("dir"), "O:BUD:(A;;0x20080;;;SY)"));
  auto r = folderReader::open(d.win("dir"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isPermission(r.error()));
  // Opening a link itself is judged by the link's own descriptor.
  ASSERT_TRUE(setFileSDDL(d.win("f.txt"), "O:BUD:"));
  // Nothing is stored for the link, so this open succeeds although f.txt now denies everything.
  auto own = openForAttributes(d.win("link"), false);
  ASSERT_TRUE(own) << own.error().text();
  close(*own);
}

// The descriptor that judges an open is the one stored for the object opened: a folder link on
// the way leads to its target's, and what is stored for a path through the link judges nothing.
TEST(Files, OpensThroughAFolderLinkAreJudgedByWhatTheyOpen) {
  testutil::platformRootDir root;
  mappedDir d;
  d.write("dir/f.txt", "data");
  std::filesystem::create_directory_symlink(d.host("dir"), d.host("junction"));
  struct testCase {
    const char* denied;  // the path whose stored descriptor denies reading
    const char* opened;
    bool read;
  } cases[] = {
      {"dir/f.txt", "dir/f.txt", false},      {"dir/f.txt", "junction/f.txt", false},
      {"dir/f.txt", "JUNCTION/F.TXT", false}, {"junction/f.txt", "junction/f.txt", true},
      {"junction/f.txt", "dir/f.txt", true},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::string(c.denied) + " opened as " + c.opened);
    // Through the junction the open has to follow a link, and the path read back from the handle
    // is that of dir/f.txt. A denial stored under junction/f.txt is therefore never looked up,
    // whichever name is opened.
    ASSERT_TRUE(setFileSDDL(d.win(c.denied), "O:BUD:(D;;FR;;;WD)(A;;FA;;;SY)"));
    auto fd = openFile(d.win(c.opened), O_RDONLY);
    EXPECT_EQ(bool(fd), c.read);
    if (fd) close(*fd);
    ASSERT_TRUE(setFileSDDL(d.win(c.denied), ""));
  }
}

// ---- attributes and links ----

TEST(Files, AttributesFromTheStatusAndTheStoredTable) {
  testutil::platformRootDir root;
  mappedDir d;
  d.write("plain.txt", "x");
  d.write("dir/x", "x");
  std::filesystem::create_symlink(d.host("plain.txt"), d.host("link"));
  // These handles are O_PATH and cannot be asked for file system flags, so fileAttributes opens
  // the file again through /proc for them.
  auto attrsOf = [&](std::string_view rel, bool follow) {
    auto fd = openForAttributes(d.win(rel), follow);
    EXPECT_TRUE(fd) << rel;
    uint32_t a = fd ? fileAttributes(*fd) : 0;
    if (fd) close(*fd);
    return a;
  };
  // Exact equality holds only where the temporary folder's file system reports neither compression
  // nor encryption for the file.
  EXPECT_EQ(attrsOf("plain.txt", true), kFileAttributeArchive);
  EXPECT_EQ(attrsOf("dir", true), kFileAttributeDirectory);
  EXPECT_EQ(attrsOf("link", false), kFileAttributeReparsePoint);
  // The bits 0x4000 and 0x800 are stored as the text "0x4800", parsed back as hexadecimal and
  // added to the archive bit 0x20, giving 0x4820.
  ASSERT_TRUE(setStoredAttributes(d.win("plain.txt"), kFileAttributeEncrypted | kFileAttributeCompressed));
  EXPECT_EQ(attrsOf("PLAIN.TXT", true), kFileAttributeArchive | kFileAttributeEncrypted | kFileAttributeCompressed);
  // Through the link, the target's; a handle open for reading answers the same.
  EXPECT_EQ(attrsOf("link", true), kFileAttributeArchive | kFileAttributeEncrypted | kFileAttributeCompressed);
  auto fd = openFile(d.win("plain.txt"), O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(fileAttributes(*fd), kFileAttributeArchive | kFileAttributeEncrypted | kFileAttributeCompressed);
  close(*fd);
  ASSERT_TRUE(setStoredAttributes(d.win("plain.txt"), 0));
  EXPECT_EQ(attrsOf("plain.txt", true), kFileAttributeArchive);
}

TEST(Files, LinkTargetsAndJunctions) {
  mappedDir d;
  d.write("dir/target.txt", "x");
  std::filesystem::create_directory(d.host("sub"));
  std::filesystem::create_symlink("target.txt", d.host("dir/relative"));
  std::filesystem::create_symlink(d.host("dir/target.txt"), d.host("absolute"));
  // The target is a folder, so it counts as a junction and must come out absolute: "../sub" is
  // taken from the link's own folder, dir, and normalized to the volume's sub. The relative link
  // to a file above keeps its text.
  std::filesystem::create_symlink("../sub", d.host("dir/junction"));
  // With no target to look at, the link cannot be known as a junction, so its text is given as
  // stored.
  std::filesystem::create_symlink("gone.txt", d.host("dangling"));
  std::filesystem::create_symlink("/nowhere/else", d.host("outside"));
  struct testCase {
    const char* link;
    std::string target;
    bool junction;
  } cases[] = {
      {"dir/relative", "target.txt", false},
      {"absolute", d.win("dir\\target.txt"), false},
      {"dir/junction", d.win("sub"), true},
      {"dangling", "gone.txt", false},
      // C: is the host's root while the volume map is left as it starts.
      {"outside", "C:\\nowhere\\else", false},
  };
  for (const testCase& c : cases) {
    auto t = readLink(d.win(c.link));
    ASSERT_TRUE(t) << c.link << ": " << t.error().text();
    EXPECT_EQ(t->target, c.target) << c.link;
    EXPECT_EQ(t->junction, c.junction) << c.link;
  }
  auto notLink = readLink(d.win("dir/target.txt"));
  ASSERT_FALSE(notLink);
  EXPECT_EQ(notLink.error().errnum(), EINVAL);
  // Every link resolved, in the letter case the file system stores.
  auto r = resolveLinks("t:\\DIR\\JUNCTION");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, d.win("sub"));
  // realpath needs every part of the path to exist, so a dangling link fails here although
  // readLink can still read it.
  EXPECT_FALSE(resolveLinks(d.win("dangling")));
}

// ---- folder reads ----

TEST(Files, FolderReadsComeInBatchesAndCanFailMidway) {
  mappedDir d;
  for (int i = 0; i < 2500; ++i) d.write("big/f" + std::to_string(i), "");
  std::filesystem::create_directory(d.host("big/sub"));
  std::filesystem::create_symlink(d.host("big/sub"), d.host("big/sublink"));
  auto r = folderReader::open(d.win("big"));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<size_t> sizes;
  std::map<std::string, bool> folders;
  for (;;) {
    auto b = r->next(1024);
    ASSERT_FALSE(b.err);
    // Only an empty batch marks the end, not a short one. The error is checked first because a
    // failed batch can be empty too.
    if (b.entries.empty()) break;
    sizes.push_back(b.entries.size());
    for (const auto& e : b.entries) folders[e.name] = e.folder;
  }
  // 2500 files, one folder and one link make 2502 entries: 1024 + 1024 leaves 454. The "." and
  // ".." entries are skipped before they count towards a batch.
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 454}));
  EXPECT_EQ(folders.size(), 2502u);
  EXPECT_TRUE(folders["sub"]);
  EXPECT_FALSE(folders["sublink"]);
  EXPECT_FALSE(folders["f7"]);

  // The hook fails the batch after the first: what was given stays given.
  auto prev = setFolderReadHook([](std::string_view, size_t given) { return given >= 1024 ? EIO : 0; });
  // The hook is asked before each batch with the entries given so far: 0 lets the first one
  // through, 1024 fails the second.
  auto again = folderReader::open(d.win("big"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->next(1024).entries.size(), 1024u);
  auto failed = again->next(1024);
  setFolderReadHook(prev);
  // The hook's error returns before the folder is read, so this batch has no entries at all.
  EXPECT_TRUE(failed.entries.empty());
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->text(), "readdir " + d.win("big") + ": input/output error");
  // The folder open passes O_DIRECTORY, so a plain file is refused at the open and not at the
  // first batch.
  EXPECT_FALSE(folderReader::open(d.win("big/f1")));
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
  // The index is the inode number, which is why hard links share it and a rename keeps it.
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
  // The upper half 0x1 and the lower half 0x2 fold into 0x3, while a device number that fits in
  // the lower half, as above, stays as it is.
  EXPECT_EQ(volumeSerialOf(0x0000000100000002ull), 0x3u);
}

}  // namespace
}  // namespace halvarine::platform
