#include "internal/agent/files/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/base/text.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
using testutil::catalogEngine;
using testutil::fakeFileHost;

std::string sha256Hex(std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<char*>(md), n));
}

std::string hmacHex(std::string_view key, std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(s.data()), s.size(), md, &n);
  return base::hexLower(std::string_view(reinterpret_cast<char*>(md), n));
}

const std::string kKeyFile =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIHv8uDjFq8uvb4SP0zu3+LrUbJEUvKFf8PbMB6I5JxL2\n-----END PRIVATE "
    "KEY-----\n";

TEST(DigestFile, ClassChoosesPlainOrKeyedDigest) {
  fakeFileHost host;
  contentDigests d(host);
  const auto& drive = host.drive();
  drive.write("empty.txt", "");
  drive.write("app.ini", "[a]\nx = 1\n");
  drive.write("id.key", kKeyFile);
  std::string key = d.fileWatchKey();
  ASSERT_EQ(key.size(), kWatchKeyBytes);

  struct testCase {
    const char* name;
    bool catalog;
    std::string file, content;
    std::string digest, fileClass;
  } cases[] = {
      {"empty normal file", true, "empty.txt", "", "sha256:" + sha256Hex(""), "normal"},
      {"normal file", true, "app.ini", "[a]\nx = 1\n", "sha256:" + sha256Hex("[a]\nx = 1\n"), "normal"},
      {"no catalog: the empty class, keyed", false, "app.ini", "", "hmac:" + hmacHex(key, "[a]\nx = 1\n"), ""},
      {"a key file is summarised, keyed", true, "id.key", "", "hmac:" + hmacHex(key, kKeyFile), "summary"},
  };
  for (const auto& c : cases) {
    host.setEngine(c.catalog ? catalogEngine() : nullptr);
    auto got = d.digestFile(drive.win(c.file), 1'048'576);
    EXPECT_EQ(got.digest, c.digest) << c.name;
    EXPECT_EQ(got.fileClass, c.fileClass) << c.name;
  }
}

TEST(DigestFile, TheBoundAndFilesThatCannotBeRead) {
  fakeFileHost host;
  host.setEngine(catalogEngine());
  contentDigests d(host);
  const auto& drive = host.drive();
  std::string big(10'000, 'x');
  drive.write("big.txt", big);
  ASSERT_EQ(mkfifo(drive.host("pipe").c_str(), 0600), 0);
  struct testCase {
    std::string file;
    int64_t bound;
    bool digest;
    std::string fileClass;
  } cases[] = {
      {"big.txt", 10'000, true, "normal"}, {"big.txt", 9'999, false, "normal"}, {"big.txt", 100, false, "normal"},
      {"big.txt", 8'192, false, "normal"}, {"missing", 10, false, ""},          {"pipe", 10, false, ""},
  };
  for (const auto& c : cases) {
    auto got = d.digestFile(drive.win(c.file), c.bound);
    EXPECT_EQ(!got.digest.empty(), c.digest) << c.file << " " << c.bound;
    EXPECT_EQ(got.fileClass, c.fileClass) << c.file << " " << c.bound;
  }
  EXPECT_EQ(d.digestFile(drive.win("big.txt"), 10'000).digest, "sha256:" + sha256Hex(big));
}

TEST(FileWatchKey, KeptInTheDataFolderAndTheSameForEveryCaller) {
  fakeFileHost host;
  std::string file = host.dataDir() + "/fswatch/hmac.key";
  std::string first;
  {
    contentDigests d(host);
    std::set<std::string> keys;
    std::vector<std::thread> callers;
    base::Mutex mu;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&] {
        std::string k = d.fileWatchKey();
        base::mutexLock g(mu);
        keys.insert(k);
      });
    for (auto& t : callers) t.join();
    ASSERT_EQ(keys.size(), 1u);
    first = *keys.begin();
  }
  EXPECT_EQ(halvarine::testutil::readFile(file), first);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((host.dataDir() + "/fswatch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The next process finds it.
  EXPECT_EQ(contentDigests(host).fileWatchKey(), first);

  // A key of 31 bytes is replaced by a new one of 32.
  ASSERT_TRUE(halvarine::testutil::writeFile(file, std::string(31, 'k')));
  std::string replaced = contentDigests(host).fileWatchKey();
  EXPECT_EQ(replaced.size(), kWatchKeyBytes);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(halvarine::testutil::readFile(file), replaced);

  // A key that cannot be read now stays for the next start; this process has one of its own.
  ASSERT_TRUE(platform::setFileSDDL(platform::testutil::onDriveC(file), "O:BUD:(A;;0x20080;;;SY)"));
  std::string passing = contentDigests(host).fileWatchKey();
  EXPECT_NE(passing, replaced);
  EXPECT_EQ(host.sink->grep("file-watch key not persisted; digests of secret files change after a restart").size(), 1u);
  ASSERT_TRUE(platform::setFileSDDL(platform::testutil::onDriveC(file), ""));
  EXPECT_EQ(halvarine::testutil::readFile(file), replaced);
  EXPECT_EQ(contentDigests(host).fileWatchKey(), replaced);

  // Without a data folder nothing is stored.
  host.noData = true;
  fs::remove_all(host.dataDir() + "/fswatch");
  EXPECT_EQ(contentDigests(host).fileWatchKey().size(), kWatchKeyBytes);
  EXPECT_FALSE(fs::exists(host.dataDir() + "/fswatch"));
}

}  // namespace
}  // namespace halvarine::agent
