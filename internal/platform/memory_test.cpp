#include "internal/platform/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace halvarine::platform {
namespace {

// Pages of each kind the release must keep or may only unmap: a constant table (read-only data),
// a table of pointers the loader relocated (read-only after start, private to the process) and
// data written while running.
constexpr std::array<unsigned, 8> kConstants = {2, 3, 5, 7, 11, 13, 17, 19};
const char* const kRelocated[] = {"alpha", "beta", "gamma"};
std::vector<unsigned> written;
unsigned ninth = 1;

// The address as the compiler cannot know it, so that every read below reads the page.
template <class T>
T* opaque(T* p) {
  asm volatile("" : "+r"(p));
  return p;
}

long residentFileKB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("RssFile:")) return std::stol(line.substr(8));
  return -1;
}

TEST(ReleaseFreeMemory, UnmapsCodeAndKeepsEveryByteOfData) {
  written.assign(1 << 20, 0);
  std::iota(written.begin(), written.end(), 1u);
  ninth = 23;
  const long before = residentFileKB();
  ASSERT_GT(before, 0);
  releaseFreeMemory();
  const long after = residentFileKB();
  EXPECT_LT(after, before) << "the code and constants this test ran stay mapped";

  const auto* constants = opaque(kConstants.data());
  EXPECT_EQ(std::accumulate(constants, constants + kConstants.size(), 0u), 77u);
  const char* const* relocated = opaque(kRelocated);
  EXPECT_STREQ(relocated[0], "alpha");
  EXPECT_STREQ(relocated[2], "gamma");
  EXPECT_EQ(*opaque(&ninth), 23u);
  EXPECT_EQ(written.front(), 1u);
  EXPECT_EQ(written.back(), 1u << 20);
  EXPECT_EQ(std::accumulate(written.begin(), written.end(), uint64_t{0}), (uint64_t{1} << 19) * ((1u << 20) + 1));
  // Again, with the pages just mapped back by the checks.
  releaseFreeMemory();
  EXPECT_STREQ(opaque(kRelocated)[1], "beta");
  EXPECT_EQ(written[41], 42u);
}

}  // namespace
}  // namespace halvarine::platform
