// Secret-free summaries of certificate, key and keystore files: what a file holds (certificates,
// private or public keys, requests, PKCS#12 bundles, OpenSSH keys, JKS and JCEKS keystores) and
// the facts an administrator checks (names, expiry, key type and size, whether a key is protected
// by a password), never a secret part. Every function is pure over the bytes it is given; every
// length read from the bytes is checked against what remains before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <openssl/types.h>

#include "internal/base/clock.h"

namespace halvarine::agent {

// Content past this many bytes is not examined: the summary then says `truncated`.
inline constexpr size_t kCertSummaryMax = 2'097'152;
// At most this many keystore entries, certificates per chain, aliases, bytes of an alias, and
// alternative names of a certificate are read.
inline constexpr int64_t kKeystoreEntriesMax = 100'000;
inline constexpr uint32_t kKeystoreChainMax = 64;
inline constexpr size_t kKeystoreAliasesMax = 32;
inline constexpr size_t kKeystoreAliasBytes = 128;
inline constexpr size_t kCertSansMax = 64;

// Whether a file is worth a summary: by its name's extension (.pem, .crt, .cer, .key, .pfx, .p12,
// .der, .csr, .pub, .jks, .jceks, .keystore, .truststore, in any case), or by the first bytes of
// its content (a PEM boundary, a DER sequence with a long length, a keystore magic).
bool looksLikeCertFile(std::string_view path, std::string_view head);

// The summary of a file's content, cut at kCertSummaryMax bytes (then marked `truncated`); none
// when the content holds nothing of the kinds summarised here.
std::optional<boost::json::object> certSummary(std::string_view content, base::Time now);
// certSummary without the cut.
std::optional<boost::json::object> certSummaryOf(std::string_view content, base::Time now);

// The thirteen fields of one certificate: subject, issuer, validity, days left, expiry, key type
// and size, signature algorithm, alternative names, self-signed, CA flag and serial number.
boost::json::object certFields(X509* cert, base::Time now);

std::optional<boost::json::object> pemSummary(std::string_view content, base::Time now);
std::optional<boost::json::object> jksSummary(std::string_view content, base::Time now);
// The decoded bytes of an "OPENSSH PRIVATE KEY" block.
boost::json::object opensshKeySummary(std::string_view decoded);
boost::json::object keySummary(EVP_PKEY* key, std::string_view encoding, bool encrypted);

// ("rsa", modulus bits), ("ec", curve bits), ("ed25519", 256), else ("unknown", 0).
std::pair<std::string, int64_t> keyTypeBits(const EVP_PKEY* key);
// The same from an SSH wire-form public key (its type name, then its parts).
std::pair<std::string, int64_t> sshPublicKeyTypeBits(std::string_view wire);

// Exactly one DER sequence of an integer 3, one element and an optional one: a PKCS#12 bundle.
bool isPKCS12(std::string_view content);

// A cursor over a keystore's bytes; every read stays inside them.
struct jksReader {
  std::string_view bytes;
  size_t pos = 0;

  size_t left() const { return bytes.size() - pos; }
  // A 4-byte big-endian length and that many bytes; none, the position kept, when fewer remain.
  std::optional<std::string_view> block();
  // A 2-byte big-endian length and that many bytes, the same way.
  std::optional<std::string_view> shortBlock();
  std::optional<uint32_t> u32();
  bool skip(size_t n);
};

}  // namespace halvarine::agent
