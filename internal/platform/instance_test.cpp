/*
 * Runs the platform layer on real files and processes: opening files with shared reading, listing
 * processes and their image paths, checking a file's digest against a list, and starting a child
 * under a reduced token. Files are written under host paths through drive_ and then opened under
 * the Windows paths it gives for them, while the list of digests goes into root_. Two tests also
 * install a forced failure and clear it with std::nullopt before they end, so that it does not
 * carry over into later tests.
 */
#include "internal/platform/instance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "internal/base/text.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/process.h"

namespace halvarine::platform {
namespace {

using ::testing::HasSubstr;

// gtest builds a new fixture for each test, so no test sees another's files. root_ is declared
// first, hence it is built before drive_ and destroyed after it.
class InstanceStandInTest : public ::testing::Test {
 protected:
  testutil::platformRootDir root_;
  testutil::mappedDir drive_;
};

TEST_F(InstanceStandInTest, OpenWithReadSharingOnly) {
  drive_.write("bin/app", "program");
  drive_.write("bin/held", "program");
  // Missing files and folders: both not-exist errors, named as the system names them.
  auto none = openReadShared(drive_.win("bin\\none"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().errnum(), ENOENT);
  EXPECT_EQ(none.error().text(), "The system cannot find the file specified.");
  auto noFolder = openReadShared(drive_.win("nothing\\app"));
  ASSERT_FALSE(noFolder);
  EXPECT_EQ(noFolder.error().errnum(), ENOENT);
  // The error number is ENOENT in both cases, so only the text tells a missing folder from a
  // missing file.
  EXPECT_EQ(noFolder.error().text(), "The system cannot find the path specified.");

  // Readers share; a writer holding the file is a sharing violation.
  int reader = ::open(drive_.host("bin/app").c_str(), O_RDONLY | O_CLOEXEC);
  auto shared = openReadShared(drive_.win("bin\\app"));
  ASSERT_TRUE(shared) << shared.error().text();
  ::close(*shared);
  ::close(reader);
  int writer = ::open(drive_.host("bin/held").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto held = openReadShared(drive_.win("bin\\held"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), "The process cannot access the file because it is being used by another process.");
  ::close(writer);
  // The same path opens once the writer's descriptor is closed, which shows that the refusal came
  // from the open descriptor and not from the file itself.
  auto free = openReadShared(drive_.win("bin\\held"));
  ASSERT_TRUE(free);
  ::close(*free);
  // A folder is not a file to open.
  EXPECT_FALSE(openReadShared(drive_.win("bin")));
}

TEST_F(InstanceStandInTest, ProcessImagesInWindowsForm) {
  auto pids = processSnapshot();
  ASSERT_TRUE(pids);
  EXPECT_THAT(*pids, ::testing::Contains(currentPid()));
  auto self = fullProcessImageName(currentPid());
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(*self, testutil::onDriveC(ownExecutable()));
  // A process that does not exist cannot be opened.
  EXPECT_FALSE(fullProcessImageName(0x3fffffff));
}

TEST_F(InstanceStandInTest, TrustIsTheListedDigest) {
  drive_.write("bin/app", "program");
  int fd = ::open(drive_.host("bin/app").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto st = verifyTrust(drive_.win("bin\\app"), fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "No signature was present in the subject.");
  {
    // The inner block closes the stream, and so flushes the list to disk, before verifyTrust is
    // called again.
    std::ofstream trusted(root_.path() + "/trusted");
    // The SHA-256 of "program", in capitals: the list is read without regard to case.
    trusted << "# the test's own\n"
            << "1310CA2C8932DBD118668BD97442558A3E1F546B5E15C69699DFBD6024F548D8\n";
  }
  EXPECT_TRUE(verifyTrust(drive_.win("bin\\app"), fd));
  // The digest is checked over what the open file holds, not over the path.
  drive_.write("bin/other", "other program");
  int other = ::open(drive_.host("bin/other").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(verifyTrust(drive_.win("bin\\app"), other));
  ::close(other);
  // The digest of fd is on the list by now, so this failure can only come from the forced error,
  // which has to win over a match.
  setTrustFailureForTest(base::Error("A certificate was explicitly revoked by its issuer."));
  auto failed = verifyTrust(drive_.win("bin\\app"), fd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "A certificate was explicitly revoked by its issuer.");
  setTrustFailureForTest(std::nullopt);
  ::close(fd);
}

TEST_F(InstanceStandInTest, ReducedTokenDropsEverything) {
  auto tok = reducedToken();
  ASSERT_TRUE(tok) << tok.error().text();
  if (::geteuid() == 0) {
    EXPECT_NE(tok->uid, 0u);
  }
  processCommand cmd(base::context::background(), "/bin/sh",
                     {"-c", "id -u; id -G; grep -E '^(NoNewPrivs|CapEff|CapPrm|CapBnd|CapAmb):' /proc/self/status"});
  cmd.token = *tok;
  std::string out;
  // Output may arrive in several pieces, so the sink appends.
  cmd.stdoutSink = [&out](std::string_view c) { out += c; };
  ASSERT_TRUE(cmd.run());
  // id -G prints all groups on one line. A gid with a newline on both sides therefore proves that
  // no supplementary group is left: an extra group 27 would print "gid 27" and break the match.
  EXPECT_THAT(out, HasSubstr(std::to_string(tok->uid) + "\n" + std::to_string(tok->gid) + "\n"));
  EXPECT_THAT(out, HasSubstr("NoNewPrivs:\t1"));
  EXPECT_THAT(out, HasSubstr("CapEff:\t0000000000000000"));
  EXPECT_THAT(out, HasSubstr("CapPrm:\t0000000000000000"));
  EXPECT_THAT(out, HasSubstr("CapAmb:\t0000000000000000"));
  // Emptying the bounding set takes a capability that an ordinary user lacks, so it is expected
  // only when the test runs as root.
  if (::geteuid() == 0) {
    EXPECT_THAT(out, HasSubstr("CapBnd:\t0000000000000000"));
  }

  setReducedTokenFailureForTest(base::Error("CreateRestrictedToken: Access is denied."));
  auto failed = reducedToken();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "CreateRestrictedToken: Access is denied.");
  setReducedTokenFailureForTest(std::nullopt);
}

}  // namespace
}  // namespace halvarine::platform
