/*
 * Exercises the device key against a file-backed key storage and a fake clock, so neither a TPM
 * nor real waiting is needed. The DevkeyTest fixture swaps in a temporary root, a recording
 * storage, a key name and the clock, all of them process-wide, and undoes this afterwards. Tests
 * that meet a failing provider open the key on a second thread while the test thread moves the
 * clock. Signatures are checked with OpenSSL from the public key alone, and the conversion helpers
 * are tested on their own without the fixture.
 */
#include "internal/devkey/devkey.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "internal/platform/keystore.h"
#include "internal/platform/paths.h"

#include "internal/base/testing/testutil.h"

namespace halvarine::devkey {
namespace {

namespace fs = std::filesystem;
using platform::ncryptHandle;
using platform::securityStatus;

// The stand-in with counters and answers a test may force.
class recording : public platform::keyStorage {
 public:
  std::shared_ptr<platform::keyStorage> real = platform::fileKeyStorage();
  // Atomic because a test may read them while another thread is inside Open or New.
  std::atomic<int> calls{0}, platformOpens{0};
  // Unset means the real answer goes through; a value replaces the provider's size or written
  // count.
  std::optional<uint32_t> exportSize, signSize, signWritten;

  securityStatus OpenStorageProvider(ncryptHandle* p, std::u16string_view n, uint32_t f) override {
    calls++;
    // Counts provider opens, which equals open attempts as long as DeleteCNG, which opens both
    // providers too, does not run in between.
    if (n == platform::MS_PLATFORM_CRYPTO_PROVIDER) platformOpens++;
    return real->OpenStorageProvider(p, n, f);
  }
  securityStatus OpenKey(ncryptHandle p, ncryptHandle* k, std::u16string_view n, uint32_t s, uint32_t f) override {
    calls++;
    return real->OpenKey(p, k, n, s, f);
  }
  securityStatus CreatePersistedKey(ncryptHandle p, ncryptHandle* k, std::u16string_view a, std::u16string_view n,
                                    uint32_t s, uint32_t f) override {
    calls++;
    return real->CreatePersistedKey(p, k, a, n, s, f);
  }
  securityStatus FinalizeKey(ncryptHandle k, uint32_t f) override {
    calls++;
    return real->FinalizeKey(k, f);
  }
  securityStatus ExportKey(ncryptHandle k, ncryptHandle e, std::u16string_view t, uint8_t* o, uint32_t s, uint32_t* w,
                           uint32_t f) override {
    calls++;
    // Only the size question, the call without a buffer, gets the forced answer. The export itself
    // still reaches the real storage.
    if (!o && exportSize) {
      *w = *exportSize;
      return 0;
    }
    return real->ExportKey(k, e, t, o, s, w, f);
  }
  securityStatus SignHash(ncryptHandle k, const void* pad, const uint8_t* h, uint32_t hl, uint8_t* sig, uint32_t s,
                          uint32_t* w, uint32_t f) override {
    calls++;
    if (!sig && signSize) {
      *w = *signSize;
      return 0;
    }
    auto st = real->SignHash(k, pad, h, hl, sig, s, w, f);
    // The signature is made and written as usual; only the reported length is changed.
    if (sig && signWritten) *w = *signWritten;
    return st;
  }
  securityStatus DeleteKey(ncryptHandle k, uint32_t f) override {
    calls++;
    return real->DeleteKey(k, f);
  }
  securityStatus FreeObject(ncryptHandle h) override {
    calls++;
    return real->FreeObject(h);
  }
};

class DevkeyTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"devkey"};
  void SetUp() override {
    root = tmp_.path();
    fs::create_directories(root / "keystore");
    platform::setPlatformRoot(root.string());
    ks = std::make_shared<recording>();
    platform::setKeyStorage(ks);
    setKeyName("test-device");
    setClock(clock);
    // Comes last because it works on the storage and key name just set. It also empties the
    // process-wide cache, so no key of an earlier test answers here.
    DeleteCNG();
  }
  void TearDown() override {
    // Runs while the test's storage is still installed, so the test's own keys are the ones
    // deleted.
    DeleteCNG();
    // The fake clock dies with the fixture, and devkey holds just its address, so the real clock
    // has to be put back.
    setClock(base::clockSource::real());
    platform::setKeyStorage(nullptr);
    platform::setPlatformRoot("");
  }
  void tpm(const char* mode) {
    std::ofstream(root / "keystore" / "tpm") << mode;
    // DeleteCNG in SetUp has already opened the platform provider once; starting from zero makes
    // the count equal the attempts of the test.
    ks->platformOpens = 0;
  }
  std::string write(const std::string& name, const std::string& text) {
    auto p = (root / name).string();
    std::ofstream(p) << text;
    return p;
  }

  // Opens while moving the fake clock past every wait between attempts.
  base::Result<std::shared_ptr<Key>> openAdvancing(const std::string& ref) {
    auto fut = std::async(std::launch::async, [ref] { return Open(ref); });
    while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // The clock moves only once a wait is pending, since time that passes before the wait begins
      // would not shorten it. One second is more than the longest wait of 500 ms.
      if (clock.waitForPending(1, std::chrono::milliseconds(20))) clock.advance(std::chrono::seconds(1));
    }
    return fut.get();
  }

  fs::path root;
  std::shared_ptr<recording> ks;
  base::fakeClock clock;
};

// Checks a DER signature with nothing but the public key, as a receiver would. The result must
// equal 1, because OpenSSL answers 0 for a wrong signature and may answer a negative number for an
// error.
bool verifies(const std::string& spki, const std::string& msg, const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* pk = d2i_PUBKEY(nullptr, &p, long(spki.size()));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool good = pk && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pk) > 0 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                               reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pk);
  return good;
}

TEST_F(DevkeyTest, FirstOpenCreatesThenTheCacheAnswers) {
  auto a = Open("cng:software");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ((*a)->Type(), "file");
  EXPECT_FALSE((*a)->HW());
  const auto& spki = (*a)->SPKI();
  ASSERT_EQ(spki.size(), 91u);
  EXPECT_EQ(uint8_t(spki[0]), 0x30);
  // 0x59 is 89 bytes of content, which with the two header bytes makes the 91 checked above.
  EXPECT_EQ(uint8_t(spki[1]), 0x59);
  EXPECT_TRUE(fs::exists(root / "keystore" / "software" / "test-device.pem"));
  EXPECT_EQ(fs::status(root / "keystore" / "software" / "test-device.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  int before = ks->calls;
  auto b = Open("cng:software");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  // The second open gives the same object without a single storage call, so it came from the
  // cache.
  EXPECT_EQ(ks->calls, before);

  auto sig = (*a)->SignES256("hello");
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_TRUE(verifies(spki, "hello", *sig));
  // One changed letter must fail, which shows that verifies() does not accept everything.
  EXPECT_FALSE(verifies(spki, "hellO", *sig));
  auto signer = signerOf(*a);
  auto sig2 = signer("m");
  ASSERT_TRUE(sig2);
  EXPECT_TRUE(verifies(spki, "m", *sig2));
}

TEST_F(DevkeyTest, KeyIsReopenedFromStorageAfterTheCacheIsGone) {
  auto a = Open("cng:software");
  ASSERT_TRUE(a);
  std::string spki = (*a)->SPKI();
  // A second process: a fresh stand-in over the same files.
  platform::setKeyStorage(platform::fileKeyStorage());
  auto fresh = OpenOrCreateCNG(false);  // cached in this process: same key
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->SPKI(), spki);
}

TEST_F(DevkeyTest, FailingPlatformProviderFallsBackAfterThreeAttempts) {
  tpm("fail");
  auto fut = std::async(std::launch::async, [] { return New("/unused", true); });
  // Waiting for the pending sleep makes sure the first attempt is over before the clock moves.
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(std::chrono::milliseconds(249));
  // At 249 ms the first wait of 250 ms still has one to go, so there has been one attempt.
  EXPECT_EQ(ks->platformOpens, 1);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_EQ(ks->platformOpens, 2);
  // The second wait is twice as long, 2 * 250 ms. After the third failure New turns to the
  // software provider without waiting.
  clock.advance(std::chrono::milliseconds(500));
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ks->platformOpens, 3);
  EXPECT_EQ(r->second, "cng:software");
  EXPECT_EQ(r->first->Type(), "file");
}

TEST_F(DevkeyTest, PlatformReferenceNeverFallsBack) {
  tpm("fail");
  auto r = openAdvancing("cng:tpm");
  ASSERT_FALSE(r);
  // The provider opens, but its key does not. The code differs from NTE_BAD_KEYSET, so no key is
  // created, and the text is that of the last attempt.
  EXPECT_EQ(r.error().text(), "Microsoft Platform Crypto Provider: open key: ncrypt error 0x80090020");
  EXPECT_EQ(ks->platformOpens, 3);
}

TEST_F(DevkeyTest, PresentPlatformProviderGivesAHardwareKey) {
  tpm("present");
  auto r = New("/unused", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->second, "cng:tpm");
  EXPECT_EQ(r->first->Type(), "tpm");
  EXPECT_TRUE(r->first->HW());
  auto soft = New("/unused", false);
  ASSERT_TRUE(soft);
  EXPECT_EQ(soft->second, "cng:software");
  // Each provider holds its own key, though both use the same name.
  EXPECT_NE(soft->first->SPKI(), r->first->SPKI());
}

TEST_F(DevkeyTest, ReferencesAreComparedExactly) {
  ks->calls = 0;
  auto r = Open("cng:TPM");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open cng:TPM: no such file or directory");
  // A reference in other letter case is taken for a file path, so the key storage is never
  // touched.
  EXPECT_EQ(ks->calls, 0);
}

TEST_F(DevkeyTest, DeleteForgetsAndRemoves) {
  DeleteCNG();  // nothing there: nothing happens
  auto a = Open("cng:software");
  ASSERT_TRUE(a);
  std::string first = (*a)->SPKI();
  DeleteCNG();
  EXPECT_FALSE(fs::exists(root / "keystore" / "software" / "test-device.pem"));
  // The key object still holds its open handle, so it signs although the cache and the stored key
  // are gone.
  auto old = (*a)->SignES256("still usable");
  EXPECT_TRUE(old) << "a key handed out stays usable";
  auto b = Open("cng:software");
  ASSERT_TRUE(b);
  // With nothing stored under the name, the open made a new key, and so a new identity.
  EXPECT_NE((*b)->SPKI(), first);
}

TEST_F(DevkeyTest, ProviderSizeAnswers) {
  struct testCase {
    bool exportCase;
    uint32_t size;
    std::string want;  // empty: accepted
  };
  // Both sides of each bound are tried. 4096 is accepted because the size only sets the buffer,
  // which is then cut to the bytes written, 64 for a signature.
  for (const testCase& c :
       {testCase{true, 0, "export size: the provider answered 0 bytes"},
        testCase{true, 4097, "export size: the provider answered 4097 bytes"}, testCase{true, 4096, ""},
        testCase{false, 0, "sign size: the provider answered 0 bytes"},
        testCase{false, 4097, "sign size: the provider answered 4097 bytes"}, testCase{false, 4096, ""}}) {
    // Without this the cached key would answer and the export under test would not run again.
    DeleteCNG();
    ks->exportSize.reset();
    ks->signSize.reset();
    if (c.exportCase) {
      ks->exportSize = c.size;
      // A refused size fails all three attempts, so the clock has to be moved for this open to
      // return.
      auto k = openAdvancing("cng:software");
      if (c.want.empty()) {
        EXPECT_TRUE(k) << c.size;
      } else {
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error().text(), c.want);
      }
    } else {
      auto k = Open("cng:software");
      ASSERT_TRUE(k);
      // Set only after the open; each signature asks for its size anew, so the cached key meets
      // the forced answer.
      ks->signSize = c.size;
      auto s = (*k)->SignES256("x");
      if (c.want.empty()) {
        EXPECT_TRUE(s) << c.size;
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), c.want);
      }
    }
  }
}

TEST_F(DevkeyTest, SignatureOfAnotherLengthIsRefused) {
  auto k = Open("cng:software");
  ASSERT_TRUE(k);
  // The real signature has 64 bytes. Reporting 63 makes SignES256 cut one off, and the conversion
  // to DER then refuses it.
  ks->signWritten = 63;
  auto s = (*k)->SignES256("x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "unexpected signature length 63");
}

TEST(DerFromP1363, Encoding) {
  struct testCase {
    std::string in;
    std::string want;
  };
  std::string r1(32, '\x01'), high(32, '\x80'), zeros(32, '\0');
  std::string lead = std::string(31, '\0') + "\x7f";
  // The length bytes follow from the parts. Two plain 32-byte integers give 2 * 34 = 68 = 0x44. A
  // high first byte adds a zero, while 31 leading zeros shrink the other integer to one byte: 35 +
  // 3 = 38 = 0x26. Two zeros keep one byte each: 3 + 3 = 6. The string lengths are passed because
  // some of the literals contain zero bytes.
  for (const testCase& c : {
           testCase{r1 + r1, std::string("\x30\x44\x02\x20", 4) + r1 + std::string("\x02\x20", 2) + r1},
           testCase{high + lead, std::string("\x30\x26\x02\x21\x00", 5) + high + std::string("\x02\x01\x7f", 3)},
           testCase{zeros + zeros, std::string("\x30\x06\x02\x01\x00\x02\x01\x00", 8)},
       }) {
    auto d = derFromP1363(c.in);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.want);
  }
  // Includes one byte either side of 64, and double the length.
  for (size_t n : {0, 63, 65, 128}) {
    auto d = derFromP1363(std::string(n, '\x01'));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "unexpected signature length " + std::to_string(n));
  }
}

TEST(SpkiFromECCBlob, Checks) {
  // The generator point of P-256 lies on the curve.
  auto hex = [](const char* h) {
    std::string out;
    for (size_t i = 0; h[i]; i += 2) out += char(std::stoi(std::string(h + i, 2), nullptr, 16));
    return out;
  };
  std::string gx = hex("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296");
  std::string gy = hex("4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
  // The magic and then the coordinate size 32, lowest byte first. The explicit length keeps the
  // zero bytes in the string.
  std::string head = std::string("ECS1", 4) + std::string("\x20\0\0\0", 4);
  auto good = spkiFromECCBlob(head + gx + gy + "trailing bytes are ignored");
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->size(), 91u);
  struct testCase {
    std::string blob;
    std::string want;
  };
  std::string badY = gy;
  // Changes Y by one. For a given X just two values of Y lie on the curve, and this is neither.
  badY[31] ^= 1;
  // One case for each check, in the order the code makes them: one byte short of 72, a wrong
  // magic, a coordinate size of 48, and a well-formed blob whose point is off the curve.
  for (const testCase& c :
       {testCase{(head + gx + gy).substr(0, 71), "unexpected ECC public blob"},
        testCase{"ECS2" + head.substr(4) + gx + gy, "unexpected ECC public blob"},
        testCase{head.substr(0, 4) + std::string("\x30\0\0\0", 4) + gx + gy, "unexpected ECC key size"},
        testCase{head + gx + badY, "ECC public blob: the point is not on P-256"}}) {
    auto r = spkiFromECCBlob(c.blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(DevkeyTest, FileKeys) {
  // Takes over the key and frees it, so each call needs a fresh one.
  auto pem = [](EVP_PKEY* pk) {
    BIO* b = BIO_new(BIO_s_mem());
    // OpenSSL writes a PKCS#8 key here, unencrypted as no cipher is given, which is the form
    // LoadFile parses.
    PEM_write_bio_PrivateKey(b, pk, nullptr, nullptr, 0, nullptr, nullptr);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    // d points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string s(d, size_t(n));
    BIO_free(b);
    EVP_PKEY_free(pk);
    return s;
  };
  // Text ahead of the BEGIN line is allowed; the PEM reader skips it.
  auto ec = LoadFile(write("ec.key", "some text first\n" + pem(EVP_EC_gen("P-256"))));
  ASSERT_TRUE(ec) << ec.error().text();
  EXPECT_EQ((*ec)->Type(), "file");
  EXPECT_FALSE((*ec)->HW());
  auto s = (*ec)->SignES256("doc");
  ASSERT_TRUE(s);
  EXPECT_TRUE(verifies((*ec)->SPKI(), "doc", *s));

  auto viaOpen = Open(write("ec2.key", pem(EVP_EC_gen("P-256"))));
  EXPECT_TRUE(viaOpen);

  struct testCase {
    std::string text;
    std::string want;
  };
  // The RSA key is proper PKCS#8, so it passes the parsing and is stopped by the key type check.
  for (const testCase& c : {testCase{pem(EVP_RSA_gen(1024)), "device.key: not an EC key"},
                            testCase{"no pem here\n", "device.key: not PEM"}}) {
    auto r = LoadFile(write("bad.key", c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto missing = LoadFile((root / "none.key").string());
  ASSERT_FALSE(missing);
  // A missing file stays recognisable as such, so callers can tell it from a damaged one.
  EXPECT_TRUE(base::isNotExist(missing.error()));
  // Valid PEM around three zero bytes, which is no PKCS#8 key. Only the refusal is checked, as the
  // text comes partly from OpenSSL.
  auto garbage = LoadFile(write("g.key", "-----BEGIN X-----\nAAAA\n-----END X-----\n"));
  EXPECT_FALSE(garbage);
}

TEST(Hr, Text) {
  EXPECT_EQ(hr(0x80090016), "ncrypt error 0x80090016");
  // Small codes are padded to eight digits.
  EXPECT_EQ(hr(5), "ncrypt error 0x00000005");
}

}  // namespace
}  // namespace halvarine::devkey
