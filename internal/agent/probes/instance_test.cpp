/*
 * Checks how an instance's program is opened, run and scanned, using paths on the mapped drive of
 * a fake file host. A copy of /bin/sleep is started from that drive, so its path is the image of a
 * live process, and files that are merely written there serve as the counterexamples. Refusals are
 * compared by reason code and message together. Running also needs the file put on the trusted
 * list first, while a version scan of the same binary is expected to work before that.
 */
#include "internal/agent/probes/instance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/probes/probes_testutil.h"
#include "internal/platform/instance.h"

namespace halvarine::agent {
namespace {

using ::testing::HasSubstr;

class InstanceBinaryTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test. A runningCopy is a local of the test body, so it is
  // destroyed before this host and its drive are.
  testutil::fakeFileHost host_;
  const platform::testutil::mappedDir& drive() { return host_.drive(); }
};

TEST_F(InstanceBinaryTest, OnlyTheImageOfARunningProcessOpens) {
  // The 600 seconds keep the copy alive well past the end of the test, so the running-process
  // check cannot fail because sleep has finished.
  testutil::runningCopy sleepy(drive(), "/bin/sleep", "bin/sleepy", {"600"});
  drive().write("bin/idle", "not running");
  drive().write("bin/held", "held for writing");

  // The path passed and the canonical path are equal here because the file is reached without a
  // link or a change of case.
  auto ok = openRunningBinary(drive().win("bin\\sleepy"));
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->canon, drive().win("bin\\sleepy"));
  EXPECT_TRUE(ok->Close());
  EXPECT_FALSE(ok->Close());  // no file any more

  // The image comparison ignores case.
  EXPECT_TRUE(imageOfRunningProcess(drive().win("BIN\\SLEEPY")));
  EXPECT_FALSE(imageOfRunningProcess(drive().win("bin\\idle")));

  // The open write handle is what makes read sharing fail for bin\held, so it has to stay open
  // until the loop below has finished.
  int writer = ::open(drive().host("bin/held").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct refusalCase {
    std::string path;
    std::string reason;
    std::string msg;
  };
  // No process runs bin\held either, yet its expected refusal is the sharing one, so a failed open
  // is reported ahead of a missing process. The two not_found rows differ in whether the file or
  // its folder is absent. The last path is given an explicit length of 10 because it holds a NUL
  // after "a", where a plain literal would end.
  const refusalCase cases[] = {
      {drive().win("bin\\idle"), "precondition_missing",
       "no running process has " + drive().win("bin\\idle") + " as its image"},
      {drive().win("bin\\none"), "not_found",
       "process binary " + drive().win("bin\\none") + ": The system cannot find the file specified."},
      {drive().win("nowhere\\none"), "not_found",
       "process binary " + drive().win("nowhere\\none") + ": The system cannot find the path specified."},
      {drive().win("bin\\held"), "source_unreadable",
       "process binary " + drive().win("bin\\held") +
           " (open with read sharing only): The process cannot access the file because it is being used by another "
           "process."},
      {std::string("T:\\bin\\a\0b", 10), "invalid_value",
       "process binary " + std::string("T:\\bin\\a\0b", 10) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = openRunningBinary(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, c.reason);
    EXPECT_EQ(r.error().msg, c.msg);
  }
  ::close(writer);
}

TEST_F(InstanceBinaryTest, RunsNeedATrustedSignatureAndATokenButScansDoNot) {
  testutil::runningCopy sleepy(drive(), "/bin/sleep", "bin/sleepy", {"600"});
  std::string path = drive().win("bin\\sleepy");
  // Nothing has been trusted yet. The process is running, so the signature is the one condition
  // left to refuse on.
  auto untrusted = openInstanceBinary(path);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().reason, "precondition_missing");
  EXPECT_EQ(untrusted.error().msg,
            "signature of " + path + " is not trusted: No signature was present in the subject.");
  // The scan of the same binary still reads it.
  RE2 coreutils("^GNU coreutils$");
  // The pattern is anchored at both ends, so it has to match a whole printable run; a longer line
  // that just contains the words does not count. The empty version file name selects the binary
  // itself.
  auto v = readInstanceVersion(base::context::background(), path, "", coreutils);
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(v->version, "GNU coreutils");
  EXPECT_EQ(v->pathRead, path);
  EXPECT_EQ(v->package, "");
  EXPECT_EQ(v->packageVersion, "");

  testutil::trustFiles({sleepy.host()});
  auto bin = openInstanceBinary(path);
  ASSERT_TRUE(bin) << bin.error().msg;
  ::setenv("SystemRoot", drive().win("Windows").c_str(), 1);
  // The command's folder is the host side of SystemRoot, and the child really starts there, so the
  // folder must exist before runOwn.
  std::filesystem::create_directories(drive().host("Windows"));
  // The binary was opened before SystemRoot was set, and the new value is still expected below:
  // the environment is put together when the command is made.
  auto cmd = bin->command(base::context::background(), {"--version"});
  ASSERT_TRUE(cmd) << cmd.error().text();
  EXPECT_TRUE(bin->tok.has_value());
  EXPECT_EQ((*cmd)->dir, drive().host("Windows"));
  ASSERT_TRUE((*cmd)->env);
  const auto& env = *(*cmd)->env;
  // The fixed environment has six entries in a fixed order. The TEMP value depends on the machine,
  // so just its name is checked.
  ASSERT_EQ(env.size(), 6u);
  EXPECT_EQ(env[0], "SystemRoot=" + drive().win("Windows"));
  EXPECT_EQ(env[1], "PATH=" + drive().win("Windows") + "\\System32");
  EXPECT_THAT(env[2], ::testing::StartsWith("TEMP="));
  EXPECT_EQ(env[4], "LC_ALL=C");
  EXPECT_EQ(env[5], "LANG=C.UTF-8");
  std::string out;
  (*cmd)->stdoutSink = [&out](std::string_view c) { out += c; };
  ASSERT_TRUE(runOwn(**cmd));
  // This text comes from the program itself, which shows that the copied sleep binary ran and that
  // its output reached the sink.
  EXPECT_THAT(out, HasSubstr("sleep (GNU coreutils)"));
  EXPECT_TRUE(bin->Close());
  EXPECT_FALSE(bin->tok.has_value());

  // Without SystemRoot the child's PATH is "\System32" and it runs in the agent's folder.
  ::unsetenv("SystemRoot");
  // The first binary is closed by now, so a new one is opened; the file is still on the trusted
  // list.
  auto again = openInstanceBinary(path);
  ASSERT_TRUE(again);
  auto plain = again->command(base::context::background(), {});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->env->at(1), "PATH=\\System32");
  EXPECT_EQ((*plain)->dir, "");

  platform::setReducedTokenFailureForTest(base::Error("low integrity: Access is denied."));
  // This binary has already made one command, and the failure must show all the same, so an
  // earlier token does not stand in for a new one. The hook is cleared before the assertions,
  // because a failed ASSERT returns at once and would leave it set for later tests.
  auto noToken = again->command(base::context::background(), {"--version"});
  platform::setReducedTokenFailureForTest(std::nullopt);
  ASSERT_FALSE(noToken);
  EXPECT_EQ(noToken.error().text(), "no reduced token to run " + path + " with: low integrity: Access is denied.");
}

TEST_F(InstanceBinaryTest, VersionFiles) {
  testutil::runningCopy sleepy(drive(), "/bin/sleep", "bin/sleepy", {"600"});
  // The literal is split after \x02 because the "A" of Apache would otherwise be read as another
  // hex digit. The length 28 is 2 control bytes, 21 of version text, the NUL and "more"; without
  // it the string would end at the NUL.
  drive().write("bin/libhttpd.dll", std::string("\x01\x02"
                                                "Apache/2.4.62 (Win64)\0more",
                                                28));
  drive().write("other/libelse.dll", "Apache/2.4.1");
  // The link's own name is a bare one inside bin, so it passes the name check and has to be caught
  // by where it resolves to.
  std::filesystem::create_symlink(drive().host("other/libelse.dll"), drive().host("bin/linked.dll"));
  std::filesystem::create_directories(drive().host("bin/folder.dll"));
  std::string bin = drive().win("bin\\sleepy");
  struct fileCase {
    std::string name;
    std::string reason;  // empty: opens
    std::string msg;
  };
  const fileCase cases[] = {
      {"libhttpd.dll", "", ""},
      {".", "invalid_value", "version file . is not a bare file name"},
      {"..", "invalid_value", "version file .. is not a bare file name"},
      {"lib/x.dll", "invalid_value", "version file lib/x.dll is not a bare file name"},
      {"lib\\x.dll", "invalid_value", "version file lib\\x.dll is not a bare file name"},
      {"C:x.dll", "invalid_value", "version file C:x.dll is not a bare file name"},
      {"none.dll", "not_found", "version file none.dll beside " + bin + ": "},
      {"linked.dll", "invalid_value",
       "version file linked.dll resolves to " + drive().win("other\\libelse.dll") + ", outside " + drive().win("bin")},
      {"folder.dll", "invalid_value", "version file " + drive().win("bin\\folder.dll") + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = openVersionFile(bin, c.name);
    if (c.reason.empty()) {
      ASSERT_TRUE(f) << f.error().msg;
      EXPECT_EQ(f->finalPath, drive().win("bin\\" + c.name));
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().reason, c.reason);
    // A prefix is compared because the not_found row leaves out the system's own text after the
    // last colon.
    EXPECT_THAT(f.error().msg, ::testing::StartsWith(c.msg));
  }
  RE2 apache("^Apache/[0-9]+\\.[0-9]+\\.[0-9]+( .*)?$");
  // The two control bytes and the NUL bound the run, so "more" is not part of the version even
  // though the pattern would allow a suffix after a space.
  auto v = readInstanceVersion(base::context::background(), bin, "libhttpd.dll", apache);
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(v->version, "Apache/2.4.62 (Win64)");
  EXPECT_EQ(v->pathRead, drive().win("bin\\libhttpd.dll"));
  auto none = readInstanceVersion(base::context::background(), bin, "", apache);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().reason, "not_found");
  EXPECT_EQ(none.error().msg, "no version string in " + bin);
  // A file no process runs is refused for scans too.
  drive().write("bin/idle", "Apache/2.4.62");
  // The file's content matches the pattern, so the refusal can come from nothing but the missing
  // process.
  auto idle = readInstanceVersion(base::context::background(), drive().win("bin\\idle"), "", apache);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().reason, "precondition_missing");
}

TEST_F(InstanceBinaryTest, ScanRuns) {
  RE2 anyA("^a+$");
  RE2 tail("b$");
  RE2 tabbed("^a+\ta+$");
  struct runCase {
    std::string name;
    std::string data;
    const RE2* re;
    std::optional<std::string> want;
  };
  std::string a4096(4096, 'a'), a4097(4097, 'a');
  // With ^a+$ a run must match as a whole, so a piece of an over-long run would show up as a wrong
  // match. In "4097 then short" the first run is too long and "ab" too short, which leaves
  // "aaaaa". In the high bytes row the leading "aa" is dropped for its length, and the four bytes
  // after the two-byte character match.
  const runCase cases[] = {
      {"3 bytes",
       "\x01"
       "aaa\x01",
       &anyA, std::nullopt},
      {"4 bytes",
       "\x01"
       "aaaa\x01",
       &anyA, "aaaa"},
      {"4096 bytes", "\x01" + a4096 + "\x01", &anyA, a4096},
      {"4097 bytes", "\x01" + a4097 + "\x01", &anyA, std::nullopt},
      {"4097 then short", a4097 + "\nab\naaaaa", &anyA, "aaaaa"},
      {"line breaks end runs", "aaaa\nbbbb", &anyA, "aaaa"},
      {"tab is printable", "aa\taa", &tabbed, "aa\taa"},
      {"end of input tests", "xxxxb", &tail, "xxxxb"},
      {"first match wins", "aaaa" + std::string(1, '\0') + "aaaaaa", &anyA, "aaaa"},
      {"high bytes end runs",
       "aa\xc3\xa9"
       "aaaa",
       &anyA, "aaaa"},
      {"a long run across the buffer", std::string(70000, '\x01') + "aaaaaa", &anyA, "aaaaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive().write("scan", c.data);
    int fd = ::open(drive().host("scan").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = scanVersionString(fd, *c.re);
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  // Only the first bytes up to the limit are read.
  drive().write("scan", "xxxxxxxx\naaaa");
  int fd = ::open(drive().host("scan").c_str(), O_RDONLY | O_CLOEXEC);
  // The x run and the line break take 9 bytes, so a limit of 10 lets in a single "a", short of the
  // 4 a run needs.
  auto cut = scanVersionString(fd, anyA, 10);
  ::close(fd);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::nullopt);
}

}  // namespace
}  // namespace halvarine::agent
