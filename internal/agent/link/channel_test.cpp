#include "internal/agent/link/channel.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <memory>

#include "internal/base/text.h"
#include "internal/c05/c05.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;

// A P-256 key made in the test, signing as the device key does (DER ECDSA over SHA-256).
struct testKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
  devkey::signerFn signer() {
    return [this](std::string_view msg) -> base::Result<std::string> {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      size_t len = 0;
      if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
          EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        return base::fail("sign failed");
      std::string sig(len, '\0');
      if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        return base::fail("sign failed");
      sig.resize(len);
      return sig;
    };
  }
  bool verify(std::string_view msg, std::string_view sig) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  }
};

TEST(SignedCore, SortedFieldsFreshNonceAndAVerifiableSignature) {
  testKey k;
  base::Time now(std::chrono::seconds(1'800'000'123));
  bj::object fields{{"node_key", "nk"}, {"agent_version", "1.0"}, {"ts", 5}};
  auto r = signedCore("dev-1", now, k.signer(), fields);
  ASSERT_TRUE(r) << r.error().text();
  bj::value v = bj::parse(r->core);
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "device_id", "node_key", "nonce", "ts"}));
  EXPECT_EQ(v.at("ts").as_int64(), 5);  // a given member wins
  EXPECT_EQ(v.at("nonce").as_string().size(), 43u);
  EXPECT_EQ(r->core.find(' '), std::string::npos);
  auto input = c05::SigningInput(c05::kTagAgent, *c05::Decode(r->core));
  ASSERT_TRUE(input);
  auto sig = base::decodeBase64Std(r->signature);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(k.verify(*input, *sig));
  auto r2 = signedCore("dev-1", now, k.signer(), {});
  ASSERT_TRUE(r2);
  EXPECT_EQ(bj::parse(r2->core).at("ts").as_int64(), 1'800'000'123);
  EXPECT_NE(bj::parse(r2->core).at("nonce"), v.at("nonce"));

  auto bad =
      signedCore("dev-1", now, [](std::string_view) -> base::Result<std::string> { return base::fail("no key"); }, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "device key: no key");
}

TEST(ReconnectJitter, SpreadsBelowThirtySeconds) {
  // Below 30 s, and spread over the whole span: a jitter that is always the same (0 above all)
  // would let every agent of a site reconnect at once.
  std::set<int64_t> seen;
  base::duration low = std::chrono::seconds(30), high = base::duration::zero();
  for (int i = 0; i < 1000; i++) {
    auto d = reconnectJitter();
    ASSERT_GE(d, base::duration::zero());
    ASSERT_LT(d, std::chrono::seconds(30));
    seen.insert(d.count());
    low = std::min(low, d);
    high = std::max(high, d);
  }
  EXPECT_GT(seen.size(), 990u);
  EXPECT_LT(low, std::chrono::seconds(3));
  EXPECT_GT(high, std::chrono::seconds(27));
}

}  // namespace
}  // namespace halvarine::agent
