// What the rotating log does where a folder can be removed under an open file (Linux; Windows
// refuses that while the log holds the file).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/log_testutil.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::base {
namespace {

namespace fs = std::filesystem;

TEST_F(RotatingFileTest, FailedReopenDropsLinesUntilNextRotation) {
  auto f = openRotating(path_, 10, 3);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("0123456789"));
  fs::remove_all(dir_);  // the folder is gone: the reopen after rotation fails
  auto dropped = (*f)->Write("lost line");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 9u);
  fs::create_directories(dir_);
  ASSERT_TRUE((*f)->Write("lost"));  // 9 + 4 > 10: rotates, and the reopen succeeds
  ASSERT_TRUE((*f)->Write("kept"));
  EXPECT_EQ(read(path_), "lostkept");
}

}  // namespace
}  // namespace halvarine::base
