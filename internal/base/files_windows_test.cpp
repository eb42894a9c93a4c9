// What only Windows has for the bounded reader: its devices are refused like Linux's.
#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace halvarine::base {
namespace {

TEST(ReadBounded, ADeviceIsRefusedWithoutAByteRead) {
  for (const char* device : {"NUL", "\\\\.\\NUL"}) {
    auto r = readBounded(device, 100);
    ASSERT_FALSE(r) << device;
    EXPECT_EQ(r.error().errnum(), EINVAL) << device << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace halvarine::base
