// An Ed25519 key made in a test, signing as the centre's keys do: tests that need a signed
// document make one of these instead of fixed key material.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "internal/base/text.h"

namespace halvarine::testutil {

struct edKey {
  EVP_PKEY* pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  edKey() = default;
  edKey(const edKey&) = delete;
  edKey& operator=(const edKey&) = delete;
  ~edKey() { EVP_PKEY_free(pk); }
  // The 32 raw bytes of the public key.
  std::string raw() const {
    unsigned char b[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(pk, b, &n);
    return std::string(reinterpret_cast<char*>(b), n);
  }
  std::string pub() const { return base::base64Std(raw()); }
  // The signature over msg, padded standard base64.
  std::string sign(const std::string& msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pk);
    unsigned char sig[64];
    size_t n = 64;
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return base::base64Std(std::string(reinterpret_cast<char*>(sig), n));
  }
};

}  // namespace halvarine::testutil
