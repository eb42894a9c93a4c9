/*
 * Computes reuse labels: equal values under one key and version get the same 12 characters.
 * reuseGroup sends verifiers through normalisation and one HMAC. A plain secret is first hashed
 * with HMAC to look it up in the key's cache, and only a miss pays for the Argon2id derivation,
 * whose label is then stored. The cache is guarded by the key's own lock, the derivation by a
 * process-wide one, and the two are not held together.
 */
#include "internal/mask/reuse.h"

#include "internal/base/mutex.h"
#include "internal/mask/re.h"
#include "internal/mask/strings.h"

#include <atomic>
#include <mutex>

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <re2/re2.h>

namespace halvarine::mask {

namespace {

constexpr size_t kCacheBound = 4095;
// The explicit length of 21 keeps the closing NUL, which is part of the hashed context.
constexpr std::string_view kVerifierContext{"kyv-reuse-verifier@1\0", 21};

base::Mutex deriveMu;  // one slow derivation at a time, process-wide
std::atomic<uint64_t> derivations{0};

EVP_MAC* hmacAlgorithm() {
  // Fetched on first use and kept for the life of the process; a failed fetch is kept as well, and
  // every later hmac then returns nullopt.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// HMAC-SHA256 under key over the concatenated parts; nullopt only when the library fails.
std::optional<digest32> hmac(std::string_view key, std::initializer_list<std::string_view> parts) {
  EVP_MAC* mac = hmacAlgorithm();
  if (!mac) return std::nullopt;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (!ctx) return std::nullopt;
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                         OSSL_PARAM_construct_end()};
  digest32 out{};
  size_t outLen = 0;
  bool good = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
  // After a failure good stays false and the remaining calls are skipped, but the context is still
  // freed below.
  for (auto p : parts)
    good = good && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size()) == 1;
  good = good && EVP_MAC_final(ctx, out.data(), &outLen, out.size()) == 1 && outLen == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!good) return std::nullopt;
  return out;
}

std::string versionBytes(int64_t version) {
  // Big-endian low 32 bits: 0x31323334 becomes "1234". Another byte order would change every
  // label.
  auto v = static_cast<uint32_t>(static_cast<uint64_t>(version) & 0xFFFFFFFFu);
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}

std::string digestKey(const digest32& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

std::string asciiCase(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

bool verifierClass(std::string_view value, const Summary& sum, const span& sp) {
  static const sharedRe lockMarker("^(?:[!*]+|\\*LK\\*|\\*NP\\*)$");
  static const sharedRe cryptStyle("^[!*]*\\$[0-9A-Za-z]+\\$[./0-9A-Za-z$=,+-]+$");
  // A recognised hash counts wherever it stands; a hash that was not recognised needs the span's
  // verifier flag.
  if (sum.kind == "hash" && (sum.recognized || sp.verifier)) return true;
  if (!sp.verifier) return false;
  return fullMatch(value, lockMarker.get()) || fullMatch(value, cryptStyle.get());
}

std::string normaliseVerifier(std::string_view value) {
  if (allHex(value)) return asciiCase(value, false);
  // The size test leaves a bare "0x" as it is, and "0X12" does not match the lower-case prefix.
  if (value.size() > 2 && value.starts_with("0x") && allHex(value.substr(2))) return asciiCase(value, false);
  if (value.starts_with('{')) {
    size_t close = value.find('}');
    // close >= 2 asks for at least one character between the braces. The text after the label
    // keeps its case, since it can matter there.
    if (close != std::string_view::npos && close >= 2)
      return asciiCase(value.substr(0, close + 1), true) + std::string(value.substr(close + 1));
  }
  return std::string(value);
}

std::string group(const digest32& d) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint64_t buffer = 0;
  int bits = 0;
  for (unsigned char b : d) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // Takes five bits at a time from the top. Twelve characters use 60 bits, so the loop ends
    // within the eighth byte and the 64-bit buffer loses nothing it needs.
    while (bits >= 5 && out.size() < 12) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
    if (out.size() == 12) break;
  }
  return out;
}

std::optional<digest32> deriveSlow(std::string_view value, std::string_view salt) {
  digest32 out{};
  // Held for the whole derivation, so that parallel callers do not each claim the working memory
  // at once.
  base::mutexLock lock(deriveMu);
  derivations.fetch_add(1, std::memory_order_relaxed);
  // argon2id_hash_raw allocates its working memory and frees it before it returns, so the
  // memory is given back before the lock is.
  int rc = argon2id_hash_raw(2, 19456, 1, value.data(), value.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return std::nullopt;
  return out;
}

uint64_t slowDerivations() { return derivations.load(std::memory_order_relaxed); }

std::optional<std::string> cachedLabel(const ReuseKey& k, const digest32& d) {
  base::mutexLock lock(k.mu);
  if (!k.cache) return std::nullopt;
  auto it = k.cache->find(digestKey(d));
  if (it == k.cache->end()) return std::nullopt;
  return it->second;
}

void storeLabel(const ReuseKey& k, const digest32& d, const std::string& label) {
  base::mutexLock lock(k.mu);
  // Tested before the insert: 4,096 labels fit, and the next store starts an empty map, even for a
  // digest already present.
  if (!k.cache || k.cache->size() > kCacheBound)
    k.cache = std::make_unique<std::unordered_map<std::string, std::string>>();
  (*k.cache)[digestKey(d)] = label;
}

std::string Engine::reuseGroup(std::string_view value, bool verifier) const {
  // An empty result means no label; a key of any length but 32 bytes is treated like a missing
  // one.
  if (!reuse || reuse->Key.size() != 32 || value.empty()) return {};
  const ReuseKey& k = *reuse;
  const std::string version = versionBytes(k.Version);
  if (verifier) {
    auto mac = hmac(k.Key, {kVerifierContext, version, normaliseVerifier(value)});
    return mac ? group(*mac) : std::string();
  }
  // The cache is keyed by this digest, so it never holds the secret itself.
  auto digest = hmac(k.Key, {value});
  if (!digest) return {};
  if (auto hit = cachedLabel(k, *digest)) return *hit;
  // No cache lock is held here, so two threads may miss on the same value and both derive it; they
  // reach the same label, and the second store changes nothing.
  auto slow = deriveSlow(value, k.Key + version);
  if (!slow) return {};
  std::string label = group(*slow);
  storeLabel(k, *digest, label);
  return label;
}

}  // namespace halvarine::mask
