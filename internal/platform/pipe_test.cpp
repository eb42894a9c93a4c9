#include "internal/platform/pipe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/platform/paths.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::platform {
namespace {

TEST(Pipe, DescriptorDecidesWhoOpens) {
  halvarine::testutil::tempDir tmp("pipeacl");
  std::string root = tmp.str();
  std::string before = platformRoot();
  setPlatformRoot(root);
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
    auto l = PipeListener::create(R"(\\.\pipe\acl-test)", c.sddl, 4096, 65536);
    ASSERT_TRUE(l) << c.sddl;
    setPeerOverride(PeerCred{c.uid, c.gid});
    std::jthread server([&] {
      auto conn = (*l)->accept();
      if (conn) (void)(*conn)->writeAll("hi");
    });
    auto d = dialPipe(base::Ctx::background(), R"(\\.\pipe\acl-test)");
    EXPECT_EQ(bool(d), c.admitted) << c.sddl << " uid " << c.uid;
    if (d) {
      char buf[2];
      auto n = (*d)->read(buf, 2);
      EXPECT_TRUE(n && *n == 2);
    } else {
      EXPECT_TRUE(is(d.error(), errAccessDenied())) << d.error().text();
    }
    (*l)->close();
    server.join();
  }
  setPeerOverride(std::nullopt);
  auto none = dialPipe(base::Ctx::background(), R"(\\.\pipe\acl-test)");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "open \\\\.\\pipe\\acl-test: The system cannot find the file specified.");
  EXPECT_FALSE(PipeListener::create(R"(\\.\pipe\a\b)", "D:P", 1, 1));
  setPlatformRoot(before);
}

}  // namespace
}  // namespace halvarine::platform
