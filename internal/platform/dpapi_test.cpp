/*
 * Checks one round trip of protectData and unprotectData under a temporary platform root, and the
 * refusals around it: other entropy, a changed byte, a blob too short and a new key.
 */
#include "internal/platform/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/platform/paths.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::platform {
namespace {

TEST(DataProtection, RoundTripBoundToEntropyAndKey) {
  halvarine::testutil::tempDir tmp("dpapitest");
  std::string root = tmp.str();
  // Kept so that the last line can put the root back.
  std::string before = platformRoot();
  setPlatformRoot(root);

  auto blob = protectData("{\"password\":\"p\"}", "db/redis-6379");
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->find("password"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/dpapi.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = unprotectData(*blob, "db/redis-6379");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "{\"password\":\"p\"}");
  EXPECT_FALSE(unprotectData(*blob, "db/redis-6380"));
  std::string flipped = *blob;
  // Changes one bit in the last byte of the tag.
  flipped.back() ^= 1;
  EXPECT_FALSE(unprotectData(flipped, "db/redis-6379"));
  EXPECT_FALSE(unprotectData("short", "db/redis-6379"));
  EXPECT_TRUE(unprotectData(*protectData("", "e"), "e"));

  // Another machine: another key.
  std::filesystem::remove(root + "/dpapi.key");
  // This call makes a fresh key, so the failure comes from the tag and not from a missing file.
  auto other = unprotectData(*blob, "db/redis-6379");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "CryptUnprotectData: the data is invalid");

  setPlatformRoot(before);
}

}  // namespace
}  // namespace halvarine::platform
