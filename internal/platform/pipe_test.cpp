/*
 * Runs the pipes end to end over real sockets below temporary platform roots, with the listener on
 * a thread of its own and the client on the test's thread. The cases cover folders made on first
 * use, also by stored descriptors and the machine key, the verdicts for faked peer ids, and a root
 * too deep for a socket address. The platform root, the umask and the peer override belong to the
 * whole process, so the tests restore them at their end and cannot share a process with others
 * running at the same time.
 */
#include "internal/platform/pipe.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/platform/dpapi.h"
#include "internal/platform/paths.h"
#include "internal/platform/secdesc.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::platform {
namespace {

// A platform root that does not exist yet (the first run on a host): the pipe, the stored
// descriptors and the machine key make it and their folders, readable by every account.
TEST(PlatformRoot, MadeOnFirstUse) {
  halvarine::testutil::tempDir tmp("firstuse");
  std::string before = platformRoot();
  mode_t umaskBefore = ::umask(077);  // the modes do not depend on the process's umask
  struct testCase {
    std::string name;
    std::function<base::Status()> use;
    std::string made;  // the folder under the root it makes ("" the root alone)
  };
  std::vector<testCase> cases = {
      {"pipe",
       [] {
         auto l = pipeListener::create(R"(\\.\pipe\first-use)", "D:P(A;;GA;;;SY)", 4096, 4096);
         if (!l) return base::Status(base::fail(l.error()));
         (*l)->close();
         return base::ok();
       },
       "pipes"},
      {"stored descriptor", [&] { return setFileSDDL(tmp.str(), "D:P(A;;FA;;;SY)"); }, ""},
      {"machine key",
       [] {
         auto b = protectData("x", "");
         return b ? base::ok() : base::Status(base::fail(b.error()));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a root of its own with several missing parents, so folders made by one use
    // cannot help the next.
    std::string root = tmp.str() + "/" + c.name + "/var/lib/platform";
    setPlatformRoot(root);
    auto s = c.use();
    EXPECT_TRUE(s) << s.error().text();
    std::vector<std::string> folders = {root};
    if (!c.made.empty()) folders.push_back(root + "/" + c.made);
    for (const auto& f : folders) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      // Under umask 077 a plain mkdir with 0755 would leave 0700, so this holds only if the mode
      // is set regardless of the umask.
      EXPECT_EQ(st.st_mode & 0777, 0755u) << f;
    }
  }
  ::umask(umaskBefore);
  setPlatformRoot(before);
}

TEST(Pipe, DescriptorDecidesWhoOpens) {
  halvarine::testutil::tempDir tmp("pipeacl");
  std::string root = tmp.str();
  std::string before = platformRoot();
  setPlatformRoot(root);
  // Uid 0 passes the first row as SYSTEM, while uid 1000 with its own group is neither SYSTEM nor
  // Administrators. In the fifth row the deny for Everyone comes before the allow for SYSTEM and
  // decides. The last row has a list without entries, which refuses even uid 0.
  struct {
    const char* sddl;
    uid_t uid;
    gid_t gid;
    bool admitted;
  } cases[] = {
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", 0, 0, true},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", 1000, 1000, false},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", 1000, 0, true},  // primary group 0 stands for Administrators
      {"D:P(A;;GR;;;WD)", 1000, 1000, true},
      {"D:P(D;;GA;;;WD)(A;;GA;;;SY)", 0, 0, false},
      {"D:P", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto l = pipeListener::create(R"(\\.\pipe\acl-test)", c.sddl, 4096, 65536);
    ASSERT_TRUE(l) << c.sddl;
    // Must be in place before the client dials, since accept reads the override when it takes a
    // connection.
    setPeerOverride(peerCred{c.uid, c.gid});
    // In a refused row accept answers the client and goes on waiting, so only the close below ends
    // this thread. Joining before that close would hang.
    std::jthread server([&] {
      auto conn = (*l)->accept();
      if (conn) (void)(*conn)->writeAll("hi");
    });
    auto d = dialPipe(base::context::background(), R"(\\.\pipe\acl-test)");
    EXPECT_EQ(bool(d), c.admitted) << c.sddl << " uid " << c.uid;
    if (d) {
      char buf[2];
      auto n = (*d)->read(buf, 2);
      // dialPipe has already consumed the verdict byte, so the first bytes read here are the
      // server's "hi".
      EXPECT_TRUE(n && *n == 2);
    } else {
      EXPECT_TRUE(is(d.error(), errAccessDenied())) << d.error().text();
    }
    (*l)->close();
    server.join();
  }
  setPeerOverride(std::nullopt);
  // Closing the last listener removed its socket file, so the dial fails as for a pipe that never
  // existed.
  auto none = dialPipe(base::context::background(), R"(\\.\pipe\acl-test)");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "open \\\\.\\pipe\\acl-test: The system cannot find the file specified.");
  EXPECT_FALSE(pipeListener::create(R"(\\.\pipe\a\b)", "D:P", 1, 1));
  setPlatformRoot(before);
}

// A platform root deeper than a Unix-domain socket's path can hold: the pipe still listens and is
// reached, and so is a socket named by a suffix appended to its path.
TEST(Pipe, DeepRootStillServes) {
  halvarine::testutil::tempDir tmp("deeppipe");
  std::string before = platformRoot();
  // After the temporary folder come 1 + 100 bytes of root, 7 of "/pipes/" and 23 of pipe name.
  // These 131 bytes exceed the 107 that fit, so pipeSocketPath has to go through the folder's
  // handle.
  std::string root = tmp.str() + "/" + std::string(100, 'd');
  setPlatformRoot(root);
  const std::string name = R"(\\.\pipe\halvarine-agent-osquery)";
  auto l = pipeListener::create(name, "D:P(A;;GA;;;WD)", 4096, 4096);
  ASSERT_TRUE(l) << l.error().text();
  std::jthread server([&] {
    auto conn = (*l)->accept();
    if (conn) (void)(*conn)->writeAll("hi");
  });
  auto d = dialPipe(base::context::background(), name);
  ASSERT_TRUE(d) << d.error().text();
  char buf[2];
  auto n = (*d)->read(buf, 2);
  EXPECT_TRUE(n && *n == 2);
  (*l)->close();
  server.join();

  std::string beside = pipeSocketPath(name) + ".1000";
  ASSERT_LT(beside.size(), sizeof(sockaddr_un::sun_path)) << beside;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(beside.begin(), beside.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << beside;
  ASSERT_EQ(::listen(fd, 1), 0);
  struct stat st {};
  // stat accepts far longer paths than a socket address does, so the full path can show that the
  // socket lies in the real pipes folder.
  EXPECT_EQ(::stat((root + "/pipes/halvarine-agent-osquery.1000").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A Unix-domain connect completes once it is queued on the listening socket, so no accept is
  // needed.
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(c);
  ::close(fd);
  setPlatformRoot(before);
}

}  // namespace
}  // namespace halvarine::platform
