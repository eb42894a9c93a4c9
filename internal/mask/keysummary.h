// Whole-file summaries of private-key files. A file holding PEM, OpenSSH or PuTTY private keys
// is never sent as text: it is replaced by a small JSON summary that says which keys it holds
// (format, type, size or curve, whether encrypted, the SHA-256 fingerprint of the public key)
// and nothing secret.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "internal/mask/engine.h"
#include "internal/mask/obs.h"

namespace halvarine::mask {

// The description of one private key, written in this member order.
struct keyInfo {
  std::string format;  // "pem", "openssh" or "putty"
  std::string type;    // "rsa", "ec", "ed25519", an SSH algorithm name, or the PEM label's word
  int64_t bits = 0;    // RSA modulus length, 256 for Ed25519; 0 leaves it out
  std::string curve;   // "P-256", "P-384", "P-521", "P-224"; empty leaves it out
  bool encrypted = false;
  std::string publicKeySHA256;  // "SHA256:" and unpadded base64; empty leaves it out

  bool operator==(const keyInfo&) const = default;
};

// The compact JSON object of one keyInfo.
std::string keyInfoJSON(const keyInfo& k);

// One PEM block: its label, its optional headers (RFC 1421) and its decoded bytes.
struct pemBlock {
  std::string label;
  std::map<std::string, std::string> headers;
  std::string bytes;
};

// The PEM blocks of a text in order. Text between blocks and blocks that do not decode are
// passed over.
std::vector<pemBlock> pemBlocks(std::string_view text);

struct pkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

// One DER tag and definite length at pos (low tag numbers only); pos is moved to the contents.
// False when the header or the length does not fit in d.
bool derHeader(std::string_view d, size_t& pos, unsigned char& tag, size_t& len);

// The private-key forms are each one SEQUENCE that opens with a version INTEGER and differ in what
// follows it: an INTEGER (PKCS#1 RSAPrivateKey, second 0x02), an OCTET STRING (SEC 1
// ECPrivateKey, 0x04) or a SEQUENCE (the algorithm of a PKCS#8 PrivateKeyInfo, 0x30). OpenSSL's
// readers fall back from one form to another, so the form a caller expects is checked first; this
// also spares the costly decoder set-up for blocks that are no key.
bool hasPrivateKeyForm(std::string_view der, unsigned char second);

// The public key of a PEM private key (RSA, ECDSA on one of the four NIST curves, or Ed25519),
// read by its label: SEC 1 for an EC key, PKCS#1 for an RSA key, PKCS#8 otherwise; null when it
// cannot be read.
pkeyPtr parsePrivatePub(const pemBlock& block);

// Fills type, bits, curve and the fingerprint over the DER SubjectPublicKeyInfo.
void fromPublic(keyInfo& k, const EVP_PKEY* pub);

// "SHA256:" followed by the unpadded standard base64 of SHA-256 over bytes.
std::string sha256Fingerprint(std::string_view bytes);

// The keys of a private-key file: its PEM and OpenSSH keys in the order of their blocks, then
// its PuTTY key.
std::vector<keyInfo> fileKeys(std::string_view text);

// The key summary text that stands in place of a private-key file:
// {"keys":[...] or null,"summary":"key_material"}.
std::string keySummaryText(std::string_view text);

// The key summary text of a private-key file, its Summary (key "key_material") recorded.
std::string keySummary(Obs& obs, std::optional<int64_t> file, std::string_view text);

// The whole-file Summary of a summarised file ("key_material" or "shadow"), without its id,
// which the masking state gives from its counter.
Summary fileSummary(std::string_view key, std::optional<int64_t> file);

}  // namespace halvarine::mask
