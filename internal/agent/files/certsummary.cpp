/*
 * Recognises certificates, keys and keystores in raw file bytes and describes them as JSON
 * objects: names, dates, key type and size, counts. certSummary limits the input and hands it to
 * certSummaryOf, which tries the keystore magics, then PEM text, then DER as a certificate, a
 * private key and PKCS#12, in that order. The format readers share certFields for a certificate,
 * keyTypeBits for a key and expiryRange for the span of expiry dates. Bytes that fit no format
 * give no object, while a private key that is recognised but unreadable still gives one with an
 * error field. OpenSSL parse failures are ordinary answers here, so guards empty its error queue
 * on return.
 */
#include "internal/agent/files/certsummary.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/mask/keysummary.h"
#include "internal/mask/sshkey.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

// The text stops before the label, so a block of any kind matches; pemSummary judges the label
// later.
constexpr std::string_view kPemBoundary = "-----BEGIN ";
// The two keystore formats differ in these first four bytes and are read by the same code in
// jksSummary, which reports the encoding from them.
constexpr std::string_view kJksMagic = "\xFE\xED\xFE\xED";
constexpr std::string_view kJceksMagic = "\xCE\xCE\xCE\xCE";

struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;

// For keys this code owns. The key from X509_get0_pubkey belongs to its certificate and must not
// be put in this pointer, or it would be freed twice.
struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

// EVP_PKCS82PKEY builds a separate key, so the parsed wrapper can go as soon as the conversion is
// done.
struct pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL's parsers leave their complaints in the thread's error queue; a failed parse here is an
// answer, not an error, so the queue is emptied after each.
struct errorQueueGuard {
  // Being a destructor, it covers each return path. It empties the thread's whole queue, including
  // entries a caller had left there, and nested guards do no harm.
  ~errorQueueGuard() { ERR_clear_error(); }
};

// What a d2i reader gives when it reads the whole of the bytes; none when it fails or leaves some.
template <typename T, typename Free, typename Read>
std::unique_ptr<T, Free> parseWhole(std::string_view der, Read read) {
  errorQueueGuard clear;
  // The d2i readers take a long, so a larger size would turn negative in the cast.
  if (der.size() > size_t(LONG_MAX)) return nullptr;
  // The reader moves p past what it consumed, which is how leftover bytes are noticed. For a
  // 900-byte certificate followed by a newline, p stops at 900 of 901 bytes and the result is
  // none; the parsed object is freed by its pointer.
  const unsigned char* p = bytesOf(der);
  std::unique_ptr<T, Free> out(read(&p, long(der.size())));
  if (!out || p != bytesOf(der) + der.size()) return nullptr;
  return out;
}

x509Ptr parseCert(std::string_view der) {
  return parseWhole<X509, x509Free>(der, [](const unsigned char** p, long n) { return d2i_X509(nullptr, p, n); });
}

// PKCS#8 names its own algorithm inside. PKCS#1 holds RSA keys and SEC1 holds EC keys, so for
// those two the key type has to be given to OpenSSL.
enum class keyForm { pkcs8, pkcs1, sec1 };

// Gives null unless the bytes are a key in the form asked for. The second argument of
// hasPrivateKeyForm is the DER tag that follows the version in that form: a sequence (0x30) in
// PKCS#8, an integer (0x02) in PKCS#1, an octet string (0x04) in SEC1. The check matters because
// d2i_PrivateKey also accepts PKCS#8 whatever type it is given.
pkeyPtr parsePrivate(std::string_view der, keyForm form) {
  errorQueueGuard clear;
  if (form == keyForm::pkcs8) {
    if (!mask::hasPrivateKeyForm(der, 0x30)) return nullptr;
    auto info = parseWhole<PKCS8_PRIV_KEY_INFO, pkcs8Free>(
        der, [](const unsigned char** p, long n) { return d2i_PKCS8_PRIV_KEY_INFO(nullptr, p, n); });
    return pkeyPtr(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  }
  bool rsa = form == keyForm::pkcs1;
  if (!mask::hasPrivateKeyForm(der, rsa ? 0x02 : 0x04)) return nullptr;
  int type = rsa ? EVP_PKEY_RSA : EVP_PKEY_EC;
  return parseWhole<EVP_PKEY, pkeyFree>(
      der, [type](const unsigned char** p, long n) { return d2i_PrivateKey(type, nullptr, p, n); });
}

// Reads the SubjectPublicKeyInfo form, which carries its algorithm. A bare PKCS#1 public key does
// not parse here.
pkeyPtr parsePublic(std::string_view der) {
  return parseWhole<EVP_PKEY, pkeyFree>(der, [](const unsigned char** p, long n) { return d2i_PUBKEY(nullptr, p, n); });
}

// RFC 3339 in UTC with whole seconds, for any time a certificate can carry (years 0 to 9999).
std::string utcText(int64_t secs) {
  // gmtime_r fills a local struct, so threads do not share a buffer. Years count from 1900 and
  // months from 0, hence the additions: 86400 gives 1970-01-02T00:00:00Z.
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> asn1Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test is needed because ASN1_TIME_to_tm answers the current time for a null pointer.
  // timegm then reads the fields as UTC, where mktime would apply the local zone.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return int64_t(timegm(&tm));
}

// RFC 2253 order is the reverse of the encoding: a name stored as O=b, CN=a comes out as
// "CN=a,O=b". Empty when no buffer can be had.
std::string nameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  // RFC 2253 with UTF-8 kept as it is rather than escaped byte by byte.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  // data points into the BIO's own buffer, so the text must be copied before BIO_free.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out = n > 0 && data ? std::string(data, size_t(n)) : std::string();
  BIO_free(bio);
  return out;
}

// Lower-case hex with the leading zeros dropped. BN_bn2hex writes whole bytes, so 10 arrives as
// "0A" and leaves as "a", -10 leaves as "-a", and zero keeps its one digit.
std::string serialText(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return "";
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (!hex) return "";
  std::string h = base::toLower(hex);
  OPENSSL_free(hex);
  bool negative = !h.empty() && h[0] == '-';
  std::string_view digits = std::string_view(h).substr(negative ? 1 : 0);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  return (negative ? "-" : "") + std::string(digits);
}

// The hash of RSA-PSS parameters that name SHA-256, SHA-384 or SHA-512 for both the signature and
// MGF1, a salt of the hash's length and the usual trailer; 0 for any other parameters.
int pssHash(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  // Missing parameters, or ones that are not a sequence, count as unsupported.
  if (ptype != V_ASN1_SEQUENCE || !pval) return 0;
  const auto* seq = static_cast<const ASN1_STRING*>(pval);
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  RSA_PSS_PARAMS* pss = d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq));
  if (!pss) return 0;
  // Absent fields take the standard's defaults: SHA-1 here, a salt of 20 and a trailer of 1 below.
  // An absent mask function leaves mgfHash at 0, which cannot equal a supported hash.
  int hash = pss->hashAlgorithm ? OBJ_obj2nid(pss->hashAlgorithm->algorithm) : NID_sha1;
  int mgfHash = 0;
  if (pss->maskGenAlgorithm && OBJ_obj2nid(pss->maskGenAlgorithm->algorithm) == NID_mgf1 &&
      pss->maskGenAlgorithm->parameter && pss->maskGenAlgorithm->parameter->type == V_ASN1_SEQUENCE) {
    const ASN1_STRING* mp = pss->maskGenAlgorithm->parameter->value.sequence;
    const unsigned char* q = ASN1_STRING_get0_data(mp);
    if (X509_ALGOR* mh = d2i_X509_ALGOR(nullptr, &q, ASN1_STRING_length(mp))) {
      mgfHash = OBJ_obj2nid(mh->algorithm);
      X509_ALGOR_free(mh);
    }
  }
  int64_t salt = pss->saltLength ? ASN1_INTEGER_get(pss->saltLength) : 20;
  int64_t trailer = pss->trailerField ? ASN1_INTEGER_get(pss->trailerField) : 1;
  RSA_PSS_PARAMS_free(pss);
  // The salt each hash requires, in bytes. SHA-384 with MGF1 over SHA-384, salt 48 and trailer 1
  // is accepted; the same with salt 32 gives 0.
  int64_t want = hash == NID_sha256 ? 32 : hash == NID_sha384 ? 48 : hash == NID_sha512 ? 64 : 0;
  if (want == 0 || mgfHash != hash || salt != want || trailer != 1) return 0;
  return hash;
}

// The answer "0" stands for an algorithm without a name here. selfSigned depends on that text and
// on "MD5-RSA", so changing either means changing both functions.
std::string sigAlgText(const X509* cert) {
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert);
  if (!alg) return "0";
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  // OpenSSL 3.0 has no names for ML-DSA: its three identifiers are compared as text.
  std::array<char, 128> oid{};
  // The last argument asks for the dotted number even where OpenSSL knows a name.
  if (obj && OBJ_obj2txt(oid.data(), int(oid.size()), obj, 1) > 0) {
    std::string_view t(oid.data());
    if (t == "2.16.840.1.101.3.4.3.17") return "ML-DSA-44";
    if (t == "2.16.840.1.101.3.4.3.18") return "ML-DSA-65";
    if (t == "2.16.840.1.101.3.4.3.19") return "ML-DSA-87";
  }
  switch (OBJ_obj2nid(obj)) {
    case NID_md5WithRSAEncryption:
      return "MD5-RSA";
    case NID_sha1WithRSAEncryption:
      return "SHA1-RSA";
    case NID_sha256WithRSAEncryption:
      return "SHA256-RSA";
    case NID_sha384WithRSAEncryption:
      return "SHA384-RSA";
    case NID_sha512WithRSAEncryption:
      return "SHA512-RSA";
    // RSA-PSS has one identifier for all hashes; the hash is found in the parameters.
    case NID_rsassaPss:
      switch (pssHash(alg)) {
        case NID_sha256:
          return "SHA256-RSAPSS";
        case NID_sha384:
          return "SHA384-RSAPSS";
        case NID_sha512:
          return "SHA512-RSAPSS";
        default:
          return "0";
      }
    case NID_dsaWithSHA1:
      return "DSA-SHA1";
    case NID_dsa_with_SHA256:
      return "DSA-SHA256";
    case NID_ecdsa_with_SHA1:
      return "ECDSA-SHA1";
    case NID_ecdsa_with_SHA256:
      return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384:
      return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512:
      return "ECDSA-SHA512";
    case NID_ED25519:
      return "Ed25519";
    default:
      return "0";
  }
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  int n = ASN1_STRING_length(ip);
  std::array<char, INET6_ADDRSTRLEN> buf{};
  // An IPv4 address written in its IPv6 form is shown as the IPv4 address it is.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Example: ten zero bytes, ff ff and 0a 00 00 01 become the four-byte address 10.0.0.1.
  if (n == 16 && std::equal(kMapped, kMapped + 12, b)) {
    b += 12;
    n = 4;
  }
  if (n == 4 && inet_ntop(AF_INET, b, buf.data(), buf.size())) return buf.data();
  if (n == 16 && inet_ntop(AF_INET6, b, buf.data(), buf.size())) return buf.data();
  // Go's form of an address of another length: "?" and its bytes in hex.
  return "?" + base::hexLower(std::string_view(reinterpret_cast<const char*>(b), size_t(std::max(n, 0))));
}

// DNS names come first, then IP addresses; other kinds, such as mail addresses, are left out. The
// limit covers both lists together, so a long list of DNS names can push out the addresses.
bj::array sansOf(X509* cert) {
  bj::array out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  std::vector<std::string> dns, ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      // The stored length is used, not a terminating zero, so a name with a zero byte inside is
      // kept whole.
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      ips.push_back(ipText(g->d.iPAddress));
    }
  }
  // The lists hold copies by now, so the decoded extension can be freed.
  GENERAL_NAMES_free(names);
  for (auto* list : {&dns, &ips})
    for (auto& s : *list)
      if (out.size() < kCertSansMax) out.emplace_back(bj::string_view(s));
  return out;
}

bool isCA(X509* cert) {
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  // A certificate without readable basic constraints is reported as not a CA.
  if (!bc) return false;
  bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

// Two conditions must hold: subject and issuer are byte for byte the same in DER, and the
// certificate's own key verifies its signature. An equal name alone is not enough, since another
// key may have signed it.
bool selfSigned(X509* cert, std::string_view sigAlg) {
  const unsigned char *subj = nullptr, *iss = nullptr;
  size_t subjLen = 0, issLen = 0;
  if (X509_NAME_get0_der(X509_get_subject_name(cert), &subj, &subjLen) != 1 ||
      X509_NAME_get0_der(X509_get_issuer_name(cert), &iss, &issLen) != 1 || subjLen != issLen ||
      !std::equal(subj, subj + subjLen, iss))
    return false;
  // MD5 signatures are too weak to count; SHA-1 ones count for this test.
  if (sigAlg == "MD5-RSA" || sigAlg == "0") return false;
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  // X509_verify gives 0 for a bad signature and a negative number for an error, so only 1 counts.
  // Errors it leaves are cleared by the guard in certFields.
  return pub && X509_verify(cert, pub) == 1;
}

// The earliest and latest expiry of the certificates read.
struct expiryRange {
  // Both are set together by note, so fill needs to test only one of them.
  std::optional<int64_t> earliest, latest;
  void note(const X509* cert) {
    auto t = asn1Seconds(X509_get0_notAfter(cert));
    // A certificate with an unreadable expiry leaves the range as it was.
    if (!t) return;
    earliest = earliest ? std::min(*earliest, *t) : *t;
    latest = latest ? std::max(*latest, *t) : *t;
  }
  void fill(bj::object& s) const {
    if (!earliest) return;
    s["not_after_min"] = utcText(*earliest);
    s["not_after_max"] = utcText(*latest);
  }
};

// Matches by ending, so the plain label and those with a word in front, such as RSA, OPENSSH or
// ENCRYPTED, all count.
bool privateKeyLabel(std::string_view label) { return label.ends_with("PRIVATE KEY"); }
bool publicKeyLabel(std::string_view label) { return label == "PUBLIC KEY" || label.ends_with(" PUBLIC KEY"); }

// For a file that is a single DER certificate; a chain or trailing bytes would already have failed
// in parseCert.
bj::object derCertSummary(X509* cert, base::Time now) {
  bj::object s = certFields(cert, now);
  s["kind"] = "certificate";
  s["encoding"] = "der";
  return s;
}

// The summary of one private-key block when nothing was summarised before it.
bj::object pemKeySummary(const mask::pemBlock& b) {
  // Encryption shows in one of two places: the PKCS#8 label, or the Proc-Type header of the older
  // forms.
  auto proc = b.headers.find("Proc-Type");
  bool encrypted = b.label == "ENCRYPTED PRIVATE KEY" ||
                   (proc != b.headers.end() && proc->second.find("ENCRYPTED") != std::string::npos);
  if (encrypted) {
    // The bytes are cipher text, so the key type can come only from the label. An encrypted PKCS#8
    // block names none and gets no key_type.
    bj::object s{{"kind", "private_key"}, {"encrypted", true}};
    if (b.label == "RSA PRIVATE KEY") s["key_type"] = "rsa";
    if (b.label == "EC PRIVATE KEY") s["key_type"] = "ec";
    return s;
  }
  // This format says in its own header whether it is encrypted, so it is read by its own function
  // before the DER forms are considered.
  if (b.label == "OPENSSH PRIVATE KEY") return opensshKeySummary(b.bytes);
  // Labels other than the EC and RSA ones are tried as PKCS#8.
  keyForm form = b.label == "EC PRIVATE KEY"    ? keyForm::sec1
                 : b.label == "RSA PRIVATE KEY" ? keyForm::pkcs1
                                                : keyForm::pkcs8;
  if (pkeyPtr k = parsePrivate(b.bytes, form)) return keySummary(k.get(), "pem", false);
  return bj::object{{"kind", "private_key"}, {"encrypted", false}, {"error", "unparsable"}};
}

}  // namespace

// A cheap first test on the path and the first bytes. A match does not promise a summary:
// certSummaryOf may still find nothing.
bool looksLikeCertFile(std::string_view path, std::string_view head) {
  static constexpr std::string_view kExtensions[] = {".pem",   ".crt",      ".cer",       ".key", ".pfx",
                                                     ".p12",   ".der",      ".csr",       ".pub", ".jks",
                                                     ".jceks", ".keystore", ".truststore"};
  std::string lower = base::toLower(path);
  for (auto ext : kExtensions)
    if (std::string_view(lower).ends_with(ext)) return true;
  if (head.find(kPemBoundary) != std::string_view::npos) return true;
  // A DER sequence whose length takes two or three bytes, so one of at least 256 bytes. A smaller
  // one, such as an Ed25519 key that starts 30 2e, is picked up by its extension.
  if (head.size() >= 5 && head[0] == '\x30' && (head[1] == '\x82' || head[1] == '\x83')) return true;
  // Twelve bytes are the magic, the version and the entry count, the least that jksSummary
  // accepts.
  return head.size() >= 12 && (head.starts_with(kJksMagic) || head.starts_with(kJceksMagic));
}

std::optional<bj::object> certSummary(std::string_view content, base::Time now) {
  // PEM blocks and keystore entries before the cut can still be reported, with the result marked
  // as truncated.
  bool cut = content.size() > kCertSummaryMax;
  auto s = certSummaryOf(cut ? content.substr(0, kCertSummaryMax) : content, now);
  if (s && cut) (*s)["truncated"] = true;
  return s;
}

// The order matters. The boundary may stand anywhere, after leading text for instance, so PEM is
// looked for before the first byte is required to be a DER sequence.
std::optional<bj::object> certSummaryOf(std::string_view content, base::Time now) {
  errorQueueGuard clear;
  if (content.size() >= 12 && (content.starts_with(kJksMagic) || content.starts_with(kJceksMagic)))
    return jksSummary(content, now);
  if (content.find(kPemBoundary) != std::string_view::npos) return pemSummary(content, now);
  if (content.size() < 3 || content[0] != '\x30') return std::nullopt;
  if (x509Ptr cert = parseCert(content)) return derCertSummary(cert.get(), now);
  for (keyForm f : {keyForm::pkcs8, keyForm::pkcs1, keyForm::sec1})
    if (pkeyPtr k = parsePrivate(content, f)) return keySummary(k.get(), "der", false);
  // Recognised by its outer shape alone; the container is not opened and no password is tried.
  if (isPKCS12(content)) return bj::object{{"kind", "pkcs12"}, {"encoding", "der"}, {"encrypted", true}};
  return std::nullopt;
}

bj::object certFields(X509* cert, base::Time now) {
  errorQueueGuard clear;
  bj::object s;
  s["subject"] = nameText(X509_get_subject_name(cert));
  s["issuer"] = nameText(X509_get_issuer_name(cert));
  auto notBefore = asn1Seconds(X509_get0_notBefore(cert));
  auto notAfter = asn1Seconds(X509_get0_notAfter(cert));
  s["not_before"] = notBefore ? utcText(*notBefore) : "";
  s["not_after"] = notAfter ? utcText(*notAfter) : "";
  // Seconds as a double: a certificate may run to the year 9999, past what nanoseconds hold.
  auto nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Seconds and the fraction are subtracted separately, so the large whole numbers stay exact and
  // the double holds only the difference. With no readable expiry, left is 0: zero days and not
  // expired.
  int64_t nowSecs = nowNs / 1'000'000'000;
  double left = notAfter ? double(*notAfter - nowSecs) - double(nowNs % 1'000'000'000) / 1e9 : 0;
  // Truncation goes toward zero: 90000 seconds left gives 1, and 3600 seconds late gives 0, which
  // the next step turns into -1. 90000 seconds late gives -1 as well.
  auto days = int64_t(std::trunc(left / 86400));
  // Expired less than a day ago is already a day late, not "0 days left".
  if (days == 0 && left < 0) days = -1;
  s["days_left"] = days;
  s["expired"] = left < 0;
  auto [type, bits] = keyTypeBits(X509_get0_pubkey(cert));
  s["key_type"] = type;
  s["key_bits"] = bits;
  // Worked out once and passed on, since selfSigned decides by the same text.
  std::string sigAlg = sigAlgText(cert);
  s["sig_alg"] = sigAlg;
  s["sans"] = sansOf(cert);
  s["self_signed"] = selfSigned(cert, sigAlg);
  s["is_ca"] = isCA(cert);
  s["serial"] = serialText(X509_get0_serialNumber(cert));
  return s;
}

// The first block that yields a summary sets the kind and the main fields. Later blocks add only
// counts, the expiry range and the private-key mark.
std::optional<bj::object> pemSummary(std::string_view content, base::Time now) {
  std::optional<bj::object> s;
  int64_t certs = 0, keys = 0;
  expiryRange expiry;
  for (const mask::pemBlock& b : mask::pemBlocks(content)) {
    if (b.label == "CERTIFICATE") {
      // Counted before parsing, so the total includes certificates that cannot be read. If a file
      // holds nothing but those, there is no summary at all.
      ++certs;
      if (x509Ptr cert = parseCert(b.bytes)) {
        expiry.note(cert.get());
        if (!s) {
          s = certFields(cert.get(), now);
          (*s)["kind"] = "certificate";
        }
      }
    } else if (privateKeyLabel(b.label)) {
      // The mark is set only when a certificate came first. A key followed by its certificate
      // gives kind private_key with both counts at 1 and no has_private_key.
      ++keys;
      if (!s)
        s = pemKeySummary(b);
      else if (const bj::value* kind = s->if_contains("kind");
               kind && kind->is_string() && kind->get_string() == "certificate")
        (*s)["has_private_key"] = true;
    } else if (publicKeyLabel(b.label)) {
      if (s) continue;
      s = bj::object{{"kind", "public_key"}};
      // A block that does not parse keeps its kind and simply lacks the type and size.
      if (pkeyPtr k = parsePublic(b.bytes)) {
        auto [type, bits] = keyTypeBits(k.get());
        (*s)["key_type"] = type;
        (*s)["key_bits"] = bits;
      }
    } else if (b.label == "CERTIFICATE REQUEST" || b.label == "NEW CERTIFICATE REQUEST") {
      if (!s) s = bj::object{{"kind", "certificate_request"}};
    }
  }
  if (!s) return std::nullopt;
  // An OpenSSH key has already set its own encoding, which must not be overwritten.
  if (!s->contains("encoding")) (*s)["encoding"] = "pem";
  if (certs >= 1) (*s)["certificates"] = certs;
  expiry.fill(*s);
  if (keys >= 1) (*s)["private_keys"] = keys;
  return s;
}

// Reads a four-byte length and that many bytes. u32 has moved the position by the time the length
// proves too large, so the position is put back: a failed read consumes nothing.
std::optional<std::string_view> jksReader::block() {
  size_t at = pos;
  auto n = u32();
  if (!n || *n > left()) {
    pos = at;
    return std::nullopt;
  }
  std::string_view out = bytes.substr(pos, *n);
  pos += *n;
  return out;
}

std::optional<std::string_view> jksReader::shortBlock() {
  if (left() < 2) return std::nullopt;
  // The casts keep a byte such as 0xFF from being sign-extended where char is signed. The bytes 01
  // 02 give 258.
  size_t n = size_t(uint8_t(bytes[pos])) << 8 | uint8_t(bytes[pos + 1]);
  // The subtraction cannot wrap, because at least two bytes were found above.
  if (n > left() - 2) return std::nullopt;
  std::string_view out = bytes.substr(pos + 2, n);
  pos += 2 + n;
  return out;
}

std::optional<uint32_t> jksReader::u32() {
  if (left() < 4) return std::nullopt;
  uint32_t v = 0;
  // Most significant byte first: 00 00 01 02 gives 258.
  for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(bytes[pos + i]);
  pos += 4;
  return v;
}

bool jksReader::skip(size_t n) {
  if (n > left()) return false;
  pos += n;
  return true;
}

// Walks the entries in order: a tag, an alias, an eight-byte date, then a key with its chain (tag
// 1) or a single certificate (tag 2). Lengths are the only guide to where the next entry starts,
// so the walk stops at the first one it cannot read whole and reports what it has.
std::optional<bj::object> jksSummary(std::string_view content, base::Time now) {
  bool jks = content.starts_with(kJksMagic);
  if (content.size() < 12 || !(jks || content.starts_with(kJceksMagic))) return std::nullopt;
  jksReader r{content, 4};
  // The size test above guarantees the eight bytes that these two reads take.
  uint32_t version = *r.u32();
  int64_t declared = *r.u32();
  int64_t certs = 0, keys = 0, full = 0;
  bj::array aliases;
  expiryRange expiry;
  // firstLeaf is the first readable certificate that heads a key's chain; first is the first
  // readable one of any entry.
  x509Ptr first, firstLeaf;
  bool early = false;
  // One certificate of an entry: counted once its bytes are read, kept when it parses.
  auto readCert = [&](bool leaf) {
    // In version 2 each certificate is preceded by the name of its type, which is stepped over.
    if (version == 2 && !r.shortBlock()) return false;
    auto der = r.block();
    if (!der) return false;
    ++certs;
    if (x509Ptr cert = parseCert(*der)) {
      expiry.note(cert.get());
      // Copied, because the same certificate may also be moved into first on the next step, and
      // each pointer must own its object.
      if (leaf && !firstLeaf) firstLeaf.reset(X509_dup(cert.get()));
      if (!first) first = std::move(cert);
    }
    return true;
  };
  while (full < declared && full < kKeystoreEntriesMax) {
    auto tag = r.u32();
    auto alias = tag ? r.shortBlock() : std::nullopt;
    if (!alias || !r.skip(8)) {
      early = true;
      break;
    }
    bool whole = false;
    if (*tag == 1) {
      // The key's bytes are stepped over without being looked at; then comes the length of its
      // chain.
      auto chain = r.block() ? r.u32() : std::nullopt;
      // A chain above the limit makes the entry count as unreadable, which bounds the loop
      // whatever number the file claims.
      whole = chain && *chain <= kKeystoreChainMax;
      for (uint32_t i = 0; whole && i < *chain; ++i) whole = readCert(i == 0);
      if (whole) ++keys;
    } else if (*tag == 2) {
      whole = readCert(false);
    }
    // Other tags also end here, as their length is unknown. Certificates already read from a
    // broken entry stay counted, but its key and alias do not.
    if (!whole) {
      early = true;
      break;
    }
    if (aliases.size() < kKeystoreAliasesMax)
      aliases.emplace_back(bj::string_view(alias->substr(0, std::min(alias->size(), kKeystoreAliasBytes))));
    ++full;
  }
  // A certificate that belongs to a key says more about the store than a trusted one listed before
  // it, so it is preferred.
  X509* shown = firstLeaf ? firstLeaf.get() : first.get();
  bj::object s = shown ? certFields(shown, now) : bj::object();
  s["kind"] = "keystore";
  s["encoding"] = jks ? "jks" : "jceks";
  s["entries"] = declared;
  s["certificates"] = certs;
  s["private_keys"] = keys;
  s["has_private_key"] = keys >= 1;
  if (!aliases.empty()) s["aliases"] = std::move(aliases);
  expiry.fill(s);
  // Also set when the walk stopped at the entry limit, so entries, which repeats the header's
  // number, can exceed what was read.
  if (early || full < declared) s["truncated"] = true;
  return s;
}

bj::object opensshKeySummary(std::string_view decoded) {
  // The length is given because the magic ends in a zero byte: 14 characters and the zero make 15.
  // A plain literal would lose it.
  static constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  bj::object s{{"kind", "private_key"}, {"encoding", "openssh"}};
  // Returns the fields gathered so far, so encrypted is still reported when the failure comes
  // after the cipher name.
  auto unparsable = [&] {
    s["error"] = "unparsable";
    return s;
  };
  if (!decoded.starts_with(kMagic)) return unparsable();
  size_t pos = kMagic.size();
  std::string_view cipher, kdf, kdfOptions, pub;
  // The public key stands in clear text even when the private part is encrypted, so type and size
  // need no passphrase. The last test secures the four bytes skipped below.
  if (!mask::readWireString(decoded, pos, cipher) || !mask::readWireString(decoded, pos, kdf) ||
      !mask::readWireString(decoded, pos, kdfOptions) || decoded.size() - pos < 4)
    return unparsable();
  s["encrypted"] = cipher != "none";
  pos += 4;  // the number of keys
  if (!mask::readWireString(decoded, pos, pub)) return unparsable();
  auto [type, bits] = sshPublicKeyTypeBits(pub);
  s["key_type"] = type;
  s["key_bits"] = bits;
  return s;
}

bj::object keySummary(EVP_PKEY* key, std::string_view encoding, bool encrypted) {
  auto [type, bits] = keyTypeBits(key);
  return bj::object{{"kind", "private_key"},
                    {"encoding", bj::string_view(encoding)},
                    {"encrypted", encrypted},
                    {"key_type", type},
                    {"key_bits", bits}};
}

// A null key, as from a certificate whose public key cannot be decoded, and other key types give
// "unknown" and 0.
std::pair<std::string, int64_t> keyTypeBits(const EVP_PKEY* key) {
  if (!key) return {"unknown", 0};
  if (EVP_PKEY_is_a(key, "RSA")) return {"rsa", EVP_PKEY_get_bits(key)};
  if (EVP_PKEY_is_a(key, "EC")) return {"ec", EVP_PKEY_get_bits(key)};
  if (EVP_PKEY_is_a(key, "ED25519")) return {"ed25519", 256};
  return {"unknown", 0};
}

std::pair<std::string, int64_t> sshPublicKeyTypeBits(std::string_view wire) {
  size_t pos = 0;
  std::string_view name;
  if (!mask::readWireString(wire, pos, name)) return {"unknown", 0};
  if (name == "ssh-rsa") {
    std::string_view exponent, modulus;
    // The exponent comes first on the wire and is read only to reach the modulus.
    if (!mask::readWireString(wire, pos, exponent) || !mask::readWireString(wire, pos, modulus)) return {"rsa", 0};
    while (!modulus.empty() && modulus[0] == '\0') modulus.remove_prefix(1);
    if (modulus.empty()) return {"rsa", 0};
    // Bits used in the first byte. A 2048-bit modulus is sent as 257 bytes with a zero in front;
    // stripped it has 256, the first with its top bit set, so 255 * 8 + 8 = 2048.
    int top = 8 - std::countl_zero(uint8_t(modulus[0]));
    return {"rsa", int64_t(modulus.size() - 1) * 8 + top};
  }
  if (name == "ssh-ed25519") return {"ed25519", 256};
  if (name == "ecdsa-sha2-nistp256") return {"ec", 256};
  if (name == "ecdsa-sha2-nistp384") return {"ec", 384};
  if (name == "ecdsa-sha2-nistp521") return {"ec", 521};
  return {"unknown", 0};
}

// Accepts a sequence that fills the content exactly and holds the version 3, then one or two
// further elements: the contents and an optional integrity block.
bool isPKCS12(std::string_view content) {
  size_t pos = 0, len = 0;
  unsigned char tag = 0;
  if (!mask::derHeader(content, pos, tag, len) || tag != 0x30 || len != content.size() - pos) return false;
  std::string_view body = content.substr(pos);
  pos = 0;
  if (!mask::derHeader(body, pos, tag, len) || tag != 0x02 || len != 1 || body[pos] != '\x03') return false;
  pos += len;
  int elements = 0;
  for (; pos < body.size(); ++elements) {
    // A third element, or a header that cannot be read, rules the format out.
    if (elements == 2 || !mask::derHeader(body, pos, tag, len)) return false;
    pos += len;
  }
  return elements >= 1;
}

}  // namespace halvarine::agent
