#include "internal/agent/files/fileops.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23);
  return s;
}

// A read gives the file's bytes up to the bound, and the buffer it leaves is sized by what the
// file held: a large bound over a small file must not cost the bound's memory.
TEST(ReadUpTo, ReadsToTheBoundWithABufferSizedByTheFile) {
  constexpr size_t kMiB = 1024 * 1024;
  struct testCase {
    const char* name;
    size_t size;
    size_t want;
  };
  const testCase cases[] = {
      {"empty", 0, 16 * kMiB},
      {"small under a large bound", 300, 16 * kMiB},
      {"exactly the bound", 4096, 4096},
      {"over the bound", 10000, 4096},
      {"larger than one step", 300 * 1024, 16 * kMiB},
  };
  testutil::tempDir dir("halvarine-readupto");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = pattern(c.size);
    ASSERT_TRUE(dir.write("f", data));
    int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string buf = "left from before";
    ASSERT_TRUE(readUpTo(fd, buf, c.want));
    ::close(fd);
    EXPECT_EQ(buf, data.substr(0, c.want));
    EXPECT_LE(buf.capacity(), std::max<size_t>(2 * c.size, 64 * 1024));
  }
}

// A socket has no size to go by: the buffer grows as the data comes, to the bound and no further.
TEST(ReadUpTo, WithoutASizeTheBufferGrowsUpToTheBound) {
  struct testCase {
    size_t sent;
    size_t want;
  };
  for (const auto& c : {testCase{200 * 1024, 1024 * 1024}, testCase{200 * 1024, 70000}, testCase{10, 1024}}) {
    SCOPED_TRACE(c.sent);
    int p[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    const std::string data = pattern(c.sent);
    std::thread writer([&] {
      for (size_t at = 0; at < data.size();) {
        ssize_t n = ::send(p[1], data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
      }
      ::close(p[1]);
    });
    std::string buf;
    base::Status st = readUpTo(p[0], buf, c.want);
    // The reader may stop at the bound before the writer is done; closing the read side ends it.
    ::close(p[0]);
    writer.join();
    ASSERT_TRUE(st);
    EXPECT_EQ(buf, data.substr(0, c.want));
  }
}

TEST(ReadUpTo, AFailedReadIsReported) {
  testutil::tempDir dir("halvarine-readupto");
  int fd = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string buf;
  base::Status st = readUpTo(fd, buf, 4096);
  ::close(fd);
  EXPECT_FALSE(st);
  EXPECT_TRUE(buf.empty());
}

}  // namespace
}  // namespace halvarine::agent
