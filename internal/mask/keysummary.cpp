/*
 * Turns the text of a private-key file into a JSON description of its keys. pemBlocks cuts the
 * text into decoded blocks, and fileKeys passes those labelled as private keys to the OpenSSH
 * reader or to OpenSSL, then looks for a PuTTY key. A PEM private key that OpenSSL cannot read
 * still gets an entry, with less detail. keyInfoJSON writes each entry and keySummaryText joins
 * them. The only state kept between calls is the Obs given to keySummary, which hands out the id
 * and takes the record.
 */
#include "internal/mask/keysummary.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/mask/putty.h"
#include "internal/mask/sshkey.h"

namespace halvarine::mask {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The line at the start of s (up to a line feed, trailing spaces, tabs and carriage returns
// removed) and what follows it.
std::pair<std::string_view, std::string_view> cutLine(std::string_view s) {
  size_t nl = s.find('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return {line, rest};
}

// The next "-----BEGIN " that opens a line; rest is moved past it.
bool nextBegin(std::string_view& rest) {
  // A marker at the very start has no line feed before it, so the search below would miss it. This
  // also catches a block that directly follows the previous one.
  if (rest.starts_with(kBegin)) {
    rest.remove_prefix(kBegin.size());
    return true;
  }
  size_t at = rest.find(fmt::format("\n{}", kBegin));
  if (at == std::string_view::npos) return false;
  rest.remove_prefix(at + 1 + kBegin.size());
  return true;
}

// Reads one block after its "-----BEGIN "; rest is moved past the block when it decodes and
// past its first line when it does not.
std::optional<pemBlock> readBlock(std::string_view& rest) {
  auto [typeLine, body] = cutLine(rest);
  // Moving rest now means that every failure below resumes at the next line, so a good block that
  // starts inside a broken one is still found.
  rest = body;
  if (!typeLine.ends_with(kDashes)) return std::nullopt;
  pemBlock b;
  b.label = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));
  // Base64 has no colon, so the first line without one ends the headers. The blank line after them
  // falls into the body and is dropped with the other whitespace. A repeated header keeps its last
  // value.
  for (;;) {
    if (body.empty()) return std::nullopt;
    auto [line, next] = cutLine(body);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    b.headers[std::string(base::trimSpace(line.substr(0, colon)))] =
        std::string(base::trimSpace(line.substr(colon + 1)));
    body = next;
  }
  size_t endAt = 0, trailerAt = 0;
  // An empty block has its END line right after BEGIN, with no line feed left in body to search
  // for.
  if (b.headers.empty() && body.starts_with(kEnd)) {
    trailerAt = kEnd.size();
  } else {
    size_t at = body.find(fmt::format("\n{}", kEnd));
    if (at == std::string_view::npos) return std::nullopt;
    endAt = at;
    // For the body "AAAA\n-----END X-----", at is 4 and trailerAt is 4 + 1 + 9 = 14, which leaves
    // "X-----" to compare with the label.
    trailerAt = at + 1 + kEnd.size();
  }
  std::string_view trailer = body.substr(trailerAt);
  std::string want = b.label + std::string(kDashes);
  // Only the first END line is tried: a block opened as RSA PRIVATE KEY and closed as EC PRIVATE
  // KEY is dropped.
  if (!trailer.starts_with(want)) return std::nullopt;
  auto [restOfEnd, after] = cutLine(trailer.substr(want.size()));
  if (!restOfEnd.empty()) return std::nullopt;
  std::string b64;
  for (char c : body.substr(0, endAt))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64.push_back(c);
  auto bytes = base::decodeBase64Std(b64);
  if (!bytes) return std::nullopt;
  b.bytes = std::move(*bytes);
  rest = after;
  return b;
}

// Go's encoding/json form of a text, as the observation writes its texts: HTML-sensitive bytes,
// U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD.
void appendJSONText(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [r, w] = base::decodeRune(s, i);
    // The width tells an invalid byte from a real U+FFFD in the text, which is three bytes long
    // and is copied unchanged.
    if (r == 0xFFFD && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
}

// Decodes a key pair in the given structure; a null keyType admits any algorithm. out may own a
// key even when the result is false, so callers must test the result and not the pointer.
bool decodeDER(std::string_view der, const char* structure, const char* keyType, pkeyPtr& out) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keyType, OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return false;
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  // The decoder lowers len by what it consumes, which is how leftover bytes are noticed.
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &data, &len);
  OSSL_DECODER_CTX_free(dctx);
  out.reset(pkey);
  // Bytes left after the key make the block unreadable, as a strict DER reader has it.
  return ok == 1 && out && len == 0;
}

// Accepts both the OpenSSL and the NIST spelling of a curve. Any other group gives an empty text,
// which parsePrivatePub takes as a refusal.
std::string nistCurve(std::string_view group) {
  if (group == "prime256v1" || group == "P-256") return "P-256";
  if (group == "secp384r1" || group == "P-384") return "P-384";
  if (group == "secp521r1" || group == "P-521") return "P-521";
  if (group == "secp224r1" || group == "P-224") return "P-224";
  return {};
}

std::string groupName(const EVP_PKEY* k) {
  std::array<char, 80> name{};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(k, name.data(), name.size(), &len) != 1) return {};
  return std::string(name.data(), len);
}

}  // namespace

bool derHeader(std::string_view d, size_t& pos, unsigned char& tag, size_t& len) {
  // Testing pos first keeps the unsigned subtraction from wrapping round.
  if (pos > d.size() || d.size() - pos < 2) return false;
  tag = static_cast<unsigned char>(d[pos]);
  // Five set low bits mean that the tag number continues in further bytes.
  if ((tag & 0x1F) == 0x1F) return false;
  auto first = static_cast<unsigned char>(d[pos + 1]);
  pos += 2;
  len = first;
  // Long form: the low seven bits count the length bytes. In 30 82 01 0A, n is 2, len becomes
  // 0x010A = 266 and pos ends 4 bytes on. A count of 0 is the indefinite form, which DER forbids.
  if (first >= 0x80) {
    size_t n = first & 0x7F;
    if (n == 0 || n > 4 || d.size() - pos < n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(d[pos + i]);
    pos += n;
  }
  // Comparing with the bytes left, instead of adding len to pos, cannot overflow.
  return len <= d.size() - pos;
}

bool hasPrivateKeyForm(std::string_view der, unsigned char second) {
  size_t pos = 0, len = 0;
  unsigned char tag = 0;
  // The outer SEQUENCE must fill der exactly, so bytes after it are refused before OpenSSL sees
  // them.
  if (!derHeader(der, pos, tag, len) || tag != 0x30 || len != der.size() - pos) return false;
  if (!derHeader(der, pos, tag, len) || tag != 0x02) return false;
  // The version's value is not checked, only stepped over; derHeader has already made sure that it
  // fits.
  pos += len;
  return pos < der.size() && static_cast<unsigned char>(der[pos]) == second;
}

void pkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

std::vector<pemBlock> pemBlocks(std::string_view text) {
  std::vector<pemBlock> out;
  std::string_view rest = text;
  // nextBegin consumes at least the marker each time, so the loop ends even when no block decodes.
  while (nextBegin(rest)) {
    if (auto b = readBlock(rest)) out.push_back(std::move(*b));
  }
  return out;
}

// The returned key still holds its private half, so callers should take only public encodings from
// it.
pkeyPtr parsePrivatePub(const pemBlock& block) {
  pkeyPtr k;
  bool ok = block.label == "EC PRIVATE KEY"
                ? hasPrivateKeyForm(block.bytes, 0x04) && decodeDER(block.bytes, "type-specific", "EC", k)
            : block.label == "RSA PRIVATE KEY"
                ? hasPrivateKeyForm(block.bytes, 0x02) && decodeDER(block.bytes, "type-specific", "RSA", k)
                : hasPrivateKeyForm(block.bytes, 0x30) && decodeDER(block.bytes, "PrivateKeyInfo", nullptr, k);
  if (!ok) return nullptr;
  // The PKCS#8 branch decodes any algorithm OpenSSL knows, so the type is filtered here: an X25519
  // key decodes but gives null.
  if (EVP_PKEY_is_a(k.get(), "RSA") || EVP_PKEY_is_a(k.get(), "ED25519")) return k;
  if (EVP_PKEY_is_a(k.get(), "EC") && !nistCurve(groupName(k.get())).empty()) {
    // The fingerprint is taken over the uncompressed point, whatever form the file used.
    EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                   OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
    return k;
  }
  return nullptr;
}

// Replaces the type taken from the label, which is empty for a plain PRIVATE KEY block. An EC key
// is described by its curve, and its bits stay as they were.
void fromPublic(keyInfo& k, const EVP_PKEY* pub) {
  if (EVP_PKEY_is_a(pub, "RSA")) {
    k.type = "rsa";
    k.bits = EVP_PKEY_get_bits(pub);
  } else if (EVP_PKEY_is_a(pub, "EC")) {
    k.type = "ec";
    k.curve = nistCurve(groupName(pub));
  } else if (EVP_PKEY_is_a(pub, "ED25519")) {
    k.type = "ed25519";
    k.bits = 256;
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is why it is freed below. A failed encoding
  // leaves the fingerprint empty.
  int n = i2d_PUBKEY(pub, &der);
  if (n > 0)
    k.publicKeySHA256 = sha256Fingerprint(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
}

std::string sha256Fingerprint(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) return {};
  // A 32-byte digest gives 44 base64 characters, the last one '=', so 43 remain after the prefix.
  std::string b64 = base::base64Std(std::string_view(reinterpret_cast<const char*>(md.data()), len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::vector<keyInfo> fileKeys(std::string_view text) {
  constexpr std::string_view kPrivate = "PRIVATE KEY";
  std::vector<keyInfo> keys;
  for (const pemBlock& b : pemBlocks(text)) {
    // Certificates and public keys in the same file are skipped.
    if (!std::string_view(b.label).ends_with(kPrivate)) continue;
    if (b.label == "OPENSSH PRIVATE KEY") {
      keys.push_back(opensshInfo(b.bytes));
      continue;
    }
    keyInfo k;
    k.format = "pem";
    // What precedes the suffix becomes the type: "RSA PRIVATE KEY" gives "rsa", "ENCRYPTED PRIVATE
    // KEY" gives "encrypted" and "PRIVATE KEY" gives an empty text.
    k.type = base::toLower(base::trimSpace(std::string_view(b.label).substr(0, b.label.size() - kPrivate.size())));
    auto proc = b.headers.find("Proc-Type");
    // Any non-empty Proc-Type counts as encrypted. Such a key is not decoded, so it has no bits,
    // curve or fingerprint.
    if (k.type == "encrypted" || (proc != b.headers.end() && !proc->second.empty())) {
      k.encrypted = true;
    } else if (pkeyPtr pub = parsePrivatePub(b)) {
      fromPublic(k, pub.get());
    }
    keys.push_back(std::move(k));
  }
  // The PuTTY format has no PEM markers, so it is looked for in the whole text and adds at most
  // one key.
  if (auto alg = puttyHeaderAlgorithm(text)) keys.push_back(puttyInfo(text, *alg));
  return keys;
}

// format and encrypted are written even when empty or false; the other members are left out when
// they hold nothing.
std::string keyInfoJSON(const keyInfo& k) {
  std::string out = "{\"format\":";
  appendJSONText(out, k.format);
  if (!k.type.empty()) {
    out += ",\"type\":";
    appendJSONText(out, k.type);
  }
  if (k.bits != 0) out += fmt::format(",\"bits\":{}", k.bits);
  if (!k.curve.empty()) {
    out += ",\"curve\":";
    appendJSONText(out, k.curve);
  }
  out += k.encrypted ? ",\"encrypted\":true" : ",\"encrypted\":false";
  if (!k.publicKeySHA256.empty()) {
    out += ",\"public_key_sha256\":";
    appendJSONText(out, k.publicKeySHA256);
  }
  out.push_back('}');
  return out;
}

std::string keySummaryText(std::string_view text) {
  std::vector<keyInfo> keys = fileKeys(text);
  std::string out = "{\"keys\":";
  if (keys.empty()) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += keyInfoJSON(keys[i]);
    }
    out.push_back(']');
  }
  out += ",\"summary\":\"key_material\"}";
  return out;
}

std::string keySummary(Obs& obs, std::optional<int64_t> file, std::string_view text) {
  std::string out = keySummaryText(text);
  Summary whole = fileSummary("key_material", file);
  // fileSummary leaves the id unset, so it must be filled in before the record is handed over.
  // This happens even when no key was found.
  whole.id = obs.nextId();
  obs.record(std::move(whole));
  return out;
}

Summary fileSummary(std::string_view key, std::optional<int64_t> file) {
  Summary s;
  s.file = file;
  s.key = std::string(key);
  s.layer = layerWholeFile;
  s.kind = "summary_file";
  s.recognized = true;
  s.confidence = "high";
  return s;
}

}  // namespace halvarine::mask
