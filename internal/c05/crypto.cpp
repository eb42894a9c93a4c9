// The enrolment input, key ids and the check of the centre's Ed25519 signatures.
#include <array>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "internal/c05/c05.h"

namespace halvarine::c05 {

namespace {

// Strict RFC 4648 decoding: only the alphabet's characters, padding only where the standard
// form needs it (url: none at all). Like Go's decoders, the unused low bits of the last
// character are not checked.
std::optional<std::string> decodeBase64(std::string_view s, bool url) {
  auto val = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  if (!url) {
    if (s.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    s.remove_suffix(pad);
  }
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> EnrollInput(std::string_view core, std::string_view challenge) {
  auto v = Decode(core);
  if (!v) return std::unexpected(v.error());
  auto raw = decodeBase64(challenge, true);
  if (!raw || raw->size() != 32) return base::fail("challenge must be 32 bytes base64url");
  return SigningInput(TagEnroll, *v, *raw);
}

std::string KeyID(std::string_view derPublicKey) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // SHA-256 over memory fails only when the library itself is unusable.
  if (EVP_Digest(derPublicKey.data(), derPublicKey.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    digest.fill(0);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (size_t i = 0; i < 16; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  auto sig = decodeBase64(signature, false);
  if (!sig || sig->size() != 64 || publicKey.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool valid = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A refused signature leaves reasons on the thread's error queue; later TLS calls on this
  // thread must not mistake them for their own.
  ERR_clear_error();
  return valid;
}

}  // namespace halvarine::c05
