// The enrolment input, key ids and the check of the centre's Ed25519 signatures.
#include <array>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "internal/base/text.h"
#include "internal/c05/c05.h"

namespace halvarine::c05 {

base::Result<std::string> EnrollInput(std::string_view core, std::string_view challenge) {
  auto v = Decode(core);
  if (!v) return std::unexpected(v.error());
  auto raw = base::decodeBase64RawURL(challenge);
  if (!raw || raw->size() != 32) return base::fail("challenge must be 32 bytes base64url");
  return SigningInput(kTagEnroll, *v, *raw);
}

std::string KeyID(std::string_view derPublicKey) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // SHA-256 over memory fails only when the library itself is unusable.
  if (EVP_Digest(derPublicKey.data(), derPublicKey.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    digest.fill(0);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  auto sig = base::decodeBase64Std(signature);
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
