/*
 * Checks reuse labels against fixed vectors and the rules around them: when the cache spares a
 * derivation, when it is emptied, which keys give no label, and how verifiers are told apart and
 * normalised. Most tests go through an engine built by the helper below; the cache, label form and
 * verifier tests call the functions directly.
 */
#include "internal/mask/reuse.h"

#include <gtest/gtest.h>

#include <thread>

namespace halvarine::mask {
namespace {

// Vectors made with the reference command-line programs, key K = "0123456789abcdefghijklmnopqrstuv"
// and version 0x31323334 (the bytes "1234"):
//   plain:    printf %s VALUE | argon2 "${K}1234" -id -t 2 -k 19456 -p 1 -l 32 -r | xxd -r -p | base32 | tr A-Z a-z |
//   cut -c1-12 verifier: printf 'kyv-reuse-verifier@1\0001234%s' NORMALISED | openssl dgst -sha256 -mac HMAC -macopt
//   key:$K
//             -binary | base32 | tr A-Z a-z | cut -c1-12
const std::string K = "0123456789abcdefghijklmnopqrstuv";
constexpr int64_t V = 0x31323334;

std::shared_ptr<const Engine> engine(std::string key, int64_t version) {
  // Each call makes a new ReuseKey and so starts with no cached labels.
  return New(nullptr, std::make_shared<ReuseKey>(std::move(key), version));
}

TEST(ReuseGroup, PlainSecretsMatchArgon2Vectors) {
  auto e = engine(K, V);
  // The counter covers the whole process, other tests included, so only differences from this
  // value are compared.
  uint64_t before = slowDerivations();
  EXPECT_EQ(e->reuseGroup("hunter2-secret", false), "lt3mc4qu6ygi");
  EXPECT_EQ(e->reuseGroup("Pa55w0rd!", false), "syh3sbolmqfv");
  EXPECT_EQ(slowDerivations() - before, 2u);
  EXPECT_EQ(e->reuseGroup("hunter2-secret", false), "lt3mc4qu6ygi");
  EXPECT_EQ(slowDerivations() - before, 2u) << "a cache hit derives nothing";

  EXPECT_EQ(engine(K, V + 1)->reuseGroup("hunter2-secret", false), "wg2arkc3exed") << "another version, another label";
  // Adding 7 << 32 changes only the high half, which the version bytes drop, so the salt and the
  // label stay the same.
  EXPECT_EQ(engine(K, (int64_t{7} << 32) | V)->reuseGroup("hunter2-secret", false), "lt3mc4qu6ygi")
      << "only the version's low 32 bits count";
}

TEST(ReuseGroup, VerifiersMatchHmacVectors) {
  auto e = engine(K, V);
  uint64_t before = slowDerivations();
  EXPECT_EQ(e->reuseGroup("{ssha}abcdEFGH", true), "s6k5qbjsd53i");
  // Both spellings normalise to "{SSHA}abcdEFGH" before they are hashed.
  EXPECT_EQ(e->reuseGroup("{SSHA}abcdEFGH", true), "s6k5qbjsd53i");
  EXPECT_EQ(e->reuseGroup("deadbeefcafe0123deadbeefcafe0123", true), "xug24figlicx");
  EXPECT_EQ(e->reuseGroup("DEADBEEFCAFE0123DEADBEEFcafe0123", true), "xug24figlicx");
  EXPECT_NE(e->reuseGroup("{SSHA}abcdefgh", true), "s6k5qbjsd53i") << "the hash part keeps its case";
  EXPECT_EQ(slowDerivations(), before) << "verifiers get only the keyed hash";
}

TEST(ReuseGroup, NoUsableKey) {
  // One byte short and, below, one byte long: neither key is cut or padded to 32 bytes.
  EXPECT_EQ(engine(std::string(31, 'k'), 1)->reuseGroup("secret", false), "");
  EXPECT_EQ(engine(std::string(33, 'k'), 1)->reuseGroup("secret", true), "");
  EXPECT_EQ(New(nullptr, nullptr)->reuseGroup("secret", false), "");
  EXPECT_EQ(engine(K, V)->reuseGroup("", false), "");
}

TEST(ReuseGroup, ConcurrentMissesAgree) {
  auto e = engine(K, V);
  std::string a, b;
  {
    // The threads may both derive or one may hit the other's label, so the test compares labels
    // and does not count derivations. Both are joined at the end of the block, before a and b are
    // read.
    std::jthread t1([&] { a = e->reuseGroup("hunter2-secret", false); });
    std::jthread t2([&] { b = e->reuseGroup("hunter2-secret", false); });
  }
  EXPECT_EQ(a, "lt3mc4qu6ygi");
  EXPECT_EQ(b, a);
}

TEST(ReuseGroup, CacheIsBounded) {
  ReuseKey k(K, V);
  auto digest = [](uint32_t n) {
    // Two bytes hold the number, which keeps all 4,097 digests distinct.
    digest32 d{};
    d[0] = static_cast<unsigned char>(n);
    d[1] = static_cast<unsigned char>(n >> 8);
    return d;
  };
  // The last store finds 4,095 labels, which is not above the bound, so nothing is emptied yet.
  for (uint32_t i = 0; i < 4096; ++i) storeLabel(k, digest(i), "l" + std::to_string(i));
  EXPECT_EQ(cachedLabel(k, digest(0)), "l0") << "4,096 labels fit";
  EXPECT_EQ(cachedLabel(k, digest(4095)), "l4095");
  storeLabel(k, digest(4096), "new");
  EXPECT_EQ(cachedLabel(k, digest(0)), std::nullopt) << "the 4,097th label empties the cache first";
  EXPECT_EQ(cachedLabel(k, digest(4096)), "new");
  // Reading the cache directly needs the key's lock, taken after the cachedLabel calls, which lock
  // it themselves.
  base::mutexLock g(k.mu);
  EXPECT_EQ(k.cache->size(), 1u);
}

TEST(ReuseGroup, LabelForm) {
  // Zero bits pick index 0, "a"; all ones pick index 31, "7".
  EXPECT_EQ(group(digest32{}), "aaaaaaaaaaaa");
  digest32 d{};
  d.fill(0xff);
  EXPECT_EQ(group(d), "777777777777");
}

TEST(VerifierClass, Cases) {
  Summary hashSum;
  hashSum.kind = "hash";
  Summary recognized = hashSum;
  recognized.recognized = true;
  Summary plain;
  plain.kind = "plaintext";
  span field;
  span verifier;
  verifier.verifier = true;
  struct tc {
    std::string value;
    const Summary* sum;
    const span* sp;
    bool want;
  } cases[] = {
      {"x", &recognized, &field, true},
      {"x", &hashSum, &verifier, true},
      {"x", &hashSum, &field, false},
      {"!!", &plain, &verifier, true},
      {"*LK*", &plain, &verifier, true},
      {"*NP*", &plain, &verifier, true},
      {"!$6$salt$abc/def=", &plain, &verifier, true},
      {"$6$salt$abc def", &plain, &verifier, false},
      {"!!", &plain, &field, false},
      {"hunter2", &plain, &verifier, false},
  };
  // The same value can go either way: "!!" counts with the verifier flag and not without it. The
  // space in "$6$salt$abc def" breaks the crypt form.
  for (const auto& c : cases) EXPECT_EQ(verifierClass(c.value, *c.sum, *c.sp), c.want) << c.value;
}

TEST(NormaliseVerifier, Cases) {
  struct tc {
    std::string in, out;
  } cases[] = {
      {"ABCDEF0123", "abcdef0123"},   {"0xABCD", "0xabcd"}, {"0X12", "0X12"}, {"0x", "0x"},
      {"{ssha}AbC=", "{SSHA}AbC="},   {"{}AbC", "{}AbC"},   {"{x", "{x"},     {"$6$AbC", "$6$AbC"},
      {"{sha256}x}Y", "{SHA256}x}Y"},
  };
  // In "{sha256}x}Y" the first closing brace ends the label, so the rest keeps its case.
  for (const auto& c : cases) EXPECT_EQ(normaliseVerifier(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halvarine::mask
