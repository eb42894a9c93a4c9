/*
 * Names the scheme of a stored password verifier from its text alone and judges its cost
 * parameters against a policy. recognizeHash turns away values that cannot begin a known form; the
 * others are made matchable and go to recognizeValid, which tries the forms in a fixed order and
 * returns the first hit. Scheme prefixes that wrap another verifier are stripped and the remainder
 * goes through recognizeValid again. The results carry an algorithm name and a parameter map, and
 * policyStatus looks up both by name, so the names used here must agree with those in the
 * catalog's rules.
 */
#include "internal/mask/hash.h"

#include <charconv>
#include <optional>

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/mask/catalog.h"
#include "internal/mask/re.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {

namespace {

using re2::RE2;
using re2::StringPiece;

// The position of a character is its value: '.' is 0, '/' is 1, '0' is 2, 'A' is 12, 'a' is 38 and
// 'z' is 63. Reordering the string would change every decoded cost.
constexpr std::string_view kCryptAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The callers bind capture groups by position, so adding or moving a parenthesis here means
// changing the matching FullMatch call too.
struct patterns {
  RE2 bcrypt{"^\\$2([abyx]?)\\$([0-9]{2})\\$[./A-Za-z0-9]{53}$"};
  RE2 argon2{"^\\$argon2(id|i|d)\\$v=([0-9]+)\\$m=([0-9]+),t=([0-9]+),p=([0-9]+)\\$[A-Za-z0-9+/]+\\$[A-Za-z0-9+/]+$"};
  RE2 scrypt{"^\\$scrypt\\$ln=([0-9]+),r=([0-9]+),p=([0-9]+)\\$[A-Za-z0-9+/]+\\$[A-Za-z0-9+/]+$"};
  RE2 scrypt7{"^\\$7\\$([./A-Za-z0-9])([./A-Za-z0-9]{5})([./A-Za-z0-9]{5})[^$]*\\$[./A-Za-z0-9]{43}$"};
  RE2 yescrypt{"^\\$y\\$[./A-Za-z0-9]+\\$[./A-Za-z0-9]*\\$[./A-Za-z0-9]{43}$"};
  // The length of the last group is left open here, because it depends on the first group;
  // modularCrypt checks it.
  RE2 shaCrypt{"^\\$([56])\\$(rounds=([0-9]+)\\$)?[^$:\\s]{0,16}\\$([./A-Za-z0-9]+)$"};
  RE2 md5Crypt{"^\\$(1|apr1)\\$([^$:\\s]{0,8})\\$([./A-Za-z0-9]{22})$"};
  RE2 phpass{"^\\$([PH])\\$([./A-Za-z0-9])[./A-Za-z0-9]{30}$"};
  RE2 drupal{"^\\$S\\$([./A-Za-z0-9])[./A-Za-z0-9]{51}$"};
  RE2 djangoPbkdf2{"^pbkdf2_(sha256|sha1|sha512)\\$([0-9]+)\\$[^$\\s]+\\$[A-Za-z0-9+/=]+$"};
  RE2 passlibPbkdf2{"^\\$pbkdf2(-sha256|-sha512)?\\$([0-9]+)\\$[./A-Za-z0-9]+\\$[./A-Za-z0-9]+$"};
  RE2 ldap{"^\\{(SSHA|SSHA256|SSHA512|SHA|SHA256|SHA512|MD5|SMD5)\\}([A-Za-z0-9+/]+=*)$"};
  RE2 scram{"^SCRAM-SHA-256\\$([0-9]+):[A-Za-z0-9+/=]+\\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+$"};
  RE2 mssqlSha512{"^0x0200[0-9A-Fa-f]{136}$"};
  RE2 mssqlPbkdf2{"^0x0300[0-9A-Fa-f]{64,}$"};
  RE2 mysqlNative{"^\\*[0-9A-Fa-f]{40}$"};
  RE2 desCrypt{"^[./A-Za-z0-9]{13}$"};
  RE2 postgresMd5{"^md5[0-9a-f]{32}$"};
  RE2 tomcat{"^([0-9A-Fa-f]*)\\$([0-9]{1,9})\\$([0-9A-Fa-f]+)$"};
  RE2 aspnet{"^A[A-Za-z0-9+/]{60,}={0,2}$"};
  // Group 1 spans the whole value and group 2 is the provider, which takes part only in the
  // "[enc:...]" alternative.
  RE2 encrypted{
      "(?i)^(ENC\\(.*\\)|\\{cipher\\}.+|\\{aes\\}.+|\\[enc:([A-Za-z0-9_.-]+):.*:enc\\]|<EncryptedData\\b.*)$"};
};

// The static is built on the first call, once even when several threads arrive together, so the
// expressions are not compiled again for each value.
const patterns& pat() {
  static const replicas<patterns> p;
  return p.get();
}

// An integer parameter from decimal digits; digits beyond a signed 64-bit integer are kept as
// text, which no policy minimum accepts.
paramValue number(StringPiece digits) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Twenty nines overflow, so from_chars sets ec and the digits are returned as text. policyStatus
  // then sees a parameter that is present but is no integer.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::string(digits);
  return n;
}

// A character outside the alphabet gives -1, as find returns npos. The callers that use the result
// directly have had the character checked by a pattern.
int64_t cryptValue(char c) { return static_cast<int64_t>(kCryptAlphabet.find(c)); }

hashResult hash(std::string algorithm, paramMap params = {}) {
  hashResult r;
  r.kind = "hash";
  r.algorithm = std::move(algorithm);
  r.params = std::move(params);
  r.ok = true;
  return r;
}

// Reads four bytes, most significant first; the caller must ensure that at + 4 does not pass the
// end. The casts through unsigned char keep bytes of 0x80 and above from being sign-extended.
uint32_t be32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

bool isHex(std::string_view s) { return !s.empty() && allHex(s); }

// "$A$0XX$" followed by at least 21 characters, none a line feed.
bool mysqlCachingSha2(std::string_view v) {
  // The size test must come first, since v[6] is read in the same condition. The two cost digits
  // at positions 4 and 5 are checked as hexadecimal below.
  if (v.size() < 7 || !v.starts_with("$A$0") || v[6] != '$') return false;
  if (!isHex(v.substr(4, 2))) return false;
  size_t chars = 0;
  for (size_t i = 7; i < v.size();) {
    if (v[i] == '\n') return false;
    // Steps by whole characters, so the minimum of 21 counts a multi-byte character once.
    i += base::decodeRune(v, i).second;
    ++chars;
  }
  return chars >= 21;
}

hashResult recognizeValid(std::string_view value, std::string_view context);

}  // namespace

// Each character adds six bits above the previous one: "6...." is 8, while "./..." is 1 << 6, or
// 64. Recognition passes five characters, which keeps the result below 2^30; much longer text
// would shift past 64 bits.
int64_t decode64x30(std::string_view text) {
  int64_t v = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int64_t c = cryptValue(text[i]);
    // A character outside the alphabet counts as a zero digit instead of setting all the high bits
    // through -1.
    if (c < 0) c = 0;
    v |= c << (6 * i);
  }
  return v;
}

bool unsaltedHexHash(std::string_view value) {
  size_t n = value.size();
  return (n == 32 || n == 40 || n == 64 || n == 128) && isHex(value);
}

hashResult tomcatDigest(std::string_view value) {
  StringPiece salt, count, digest;
  if (!RE2::FullMatch(StringPiece(value.data(), value.size()), pat().tomcat, &salt, &count, &digest)) return {};
  size_t d = digest.size();
  // The salt is hexadecimal bytes, so its length must be even; it may be empty. A digest of 64
  // digits is reported as 4 * 64 = 256 bits.
  if (salt.size() % 2 != 0 || !(d == 32 || d == 40 || d == 64 || d == 96 || d == 128)) return {};
  auto iterations = number(count);
  // The pattern allows at most nine digits, so number yields an integer and std::get cannot throw
  // here.
  if (std::get<int64_t>(iterations) <= 0) return {};
  return hash("tomcat-digest", {{"iterations", iterations}, {"digest_bits", static_cast<int64_t>(4 * d)}});
}

// A leading 'A' in base64 means six zero bits, so the first decoded byte is 0 to 3; 0 and 1 select
// the two layouts accepted below.
hashResult aspNetIdentity(std::string_view value) {
  bool shaped = RE2::FullMatch(StringPiece(value.data(), value.size()), pat().aspnet) ||
                (value.size() == 68 && value.front() == 'A');
  if (!shaped) return {};
  auto raw = base::decodeBase64Std(value);
  // The third be32 call reads up to b[12], so at least 13 bytes must be present.
  if (!raw || raw->size() <= 12) return {};
  const std::string& b = *raw;
  if (b[0] == 0) {
    if (b.size() != 49) return {};
    // This layout stores no parameters, so fixed ones are reported.
    return hash("aspnet-identity-v2", {{"prf", std::string("sha1")}, {"iterations", int64_t{1000}}});
  }
  if (b[0] != 1) return {};
  uint32_t prf = be32(b, 1), iterations = be32(b, 5), saltLen = be32(b, 9);
  const char* prfName = prf == 0 ? "sha1" : prf == 1 ? "sha256" : prf == 2 ? "sha512" : nullptr;
  // The 29 is the 13 header bytes plus at least 16 bytes after the salt. The upper bound on
  // saltLen is tested before the sum, so the 32-bit addition cannot wrap on a huge stored length.
  if (!prfName || saltLen < 8 || saltLen > 64 || b.size() < saltLen + 29 || iterations == 0) return {};
  return hash("aspnet-identity-v3", {{"prf", std::string(prfName)}, {"iterations", static_cast<int64_t>(iterations)}});
}

namespace {

// Whether a value may be one of the forms read without a context: each begins with one of a few
// characters ("$" of the crypt strings, "{" of the scheme prefixes, the first letters of the
// others) or, as the Tomcat digest, holds a "$". Most values are none, and are spared the
// repair and the tests. A byte that is not ASCII is left to them.
bool mayBeFormWithoutContext(std::string_view value) {
  if (value.empty()) return false;
  const char c = value.front();
  if ((static_cast<unsigned char>(c) & 0x80) != 0) return true;
  // A new form that needs no context must start with one of these characters or contain a '$'.
  // Otherwise recognizeHash would answer nothing for it, although recognizeValid knows it.
  return std::string_view("$p{SAEe[<").find(c) != std::string_view::npos || value.find('$') != std::string_view::npos;
}

}  // namespace

hashResult recognizeHash(std::string_view value, std::string_view context) {
  // The shortcut is for an empty context only: the contexts unlock forms that begin with other
  // characters, such as "*", "0x" or "md5".
  if (context.empty() && !mayBeFormWithoutContext(value)) return {};
  return recognizeHashAskingEveryForm(value, context);
}

hashResult recognizeHashAskingEveryForm(std::string_view value, std::string_view context) {
  // Raw salt bytes are read as characters, an invalid byte as one U+FFFD.
  std::string buf;
  // buf lives in this frame so that a view into it lasts through the whole recognition. The result
  // owns copies of its strings and keeps no such view.
  return recognizeValid(matchable(value, buf), context);
}

namespace {

// The modular crypt forms, each beginning with "$".
hashResult modularCrypt(const StringPiece& v) {
  const patterns& p = pat();
  StringPiece a, b, c;
  if (RE2::FullMatch(v, p.bcrypt, &a, &b))
    return hash(a.empty() || a == "x" ? "bcrypt-legacy" : "bcrypt", {{"cost", number(b)}});
  StringPiece ver, m, t, par;
  if (RE2::FullMatch(v, p.argon2, &a, &ver, &m, &t, &par))
    return hash("argon2" + std::string(a), {{"m", number(m)}, {"t", number(t)}, {"p", number(par)}});
  if (RE2::FullMatch(v, p.scrypt, &a, &b, &c)) {
    paramValue ln = number(a);
    int64_t n = std::holds_alternative<int64_t>(ln) ? std::get<int64_t>(ln) : 0;
    // Outside 1 to 62, or when ln was kept as text, the shift would not give a usable N, so the
    // scheme is reported without parameters. A policy minimum on N then gives "unknown" rather
    // than "below_min". For ln=16, N is 65536.
    if (n < 1 || n > 62) return hash("scrypt");
    return hash("scrypt", {{"N", int64_t{1} << n}, {"r", number(b)}, {"p", number(c)}});
  }
  if (RE2::FullMatch(v, p.scrypt7, &a, &b, &c)) {
    // The pattern admits alphabet characters only, so ln is 0 to 63 and just 'z' needs the text
    // case. 'C' is 14, which makes N 16384.
    int64_t ln = cryptValue(a[0]);
    // 2^63 does not fit a signed 64-bit integer; it is reported as its decimal text.
    paramValue n = ln < 63 ? paramValue(int64_t{1} << ln) : paramValue(std::string("9223372036854775808"));
    return hash("scrypt", {{"N", n},
                           {"r", decode64x30(std::string_view(b.data(), b.size()))},
                           {"p", decode64x30(std::string_view(c.data(), c.size()))}});
  }
  if (RE2::FullMatch(v, p.yescrypt)) return hash("yescrypt");
  StringPiece roundsPart, rounds, final;
  if (RE2::FullMatch(v, p.shaCrypt, &a, &roundsPart, &rounds, &final)) {
    size_t want = a == "5" ? 43 : 86;
    if (final.size() == want) {
      // An absent rounds group leaves rounds with a null data pointer, which tells it apart from a
      // written count; the default of 5000 is then reported.
      paramValue r = rounds.data() ? number(rounds) : paramValue(int64_t{5000});
      return hash(a == "5" ? "sha256-crypt" : "sha512-crypt", {{"rounds", r}});
    }
  }
  if (RE2::FullMatch(v, p.md5Crypt, &a)) {
    if (a == "1") return hash("md5-crypt");
    return hash("apr1-md5", {{"rounds", int64_t{1000}}});
  }
  // The cost is one alphabet character, not decimal digits: 'B' reads as 13 and '9' as 11.
  if (RE2::FullMatch(v, p.phpass, &a, &b)) return hash("phpass", {{"cost", cryptValue(b[0])}});
  if (RE2::FullMatch(v, p.drupal, &a)) return hash("drupal-sha512", {{"cost", cryptValue(a[0])}});
  if (RE2::FullMatch(v, p.passlibPbkdf2, &a, &b)) {
    std::string alg = a == "-sha256" ? "pbkdf2-sha256" : a == "-sha512" ? "pbkdf2-sha512" : "pbkdf2-sha1";
    return hash(alg, {{"iterations", number(b)}});
  }
  return {};
}

hashResult recognizeValid(std::string_view value, std::string_view context) {
  const patterns& p = pat();
  const StringPiece v(value.data(), value.size());
  StringPiece a, b, c;

  // Every modular crypt form begins with "$": a value that does not is none of them, and most
  // values are no hash at all.
  if (value.starts_with('$'))
    if (hashResult r = modularCrypt(v); r.ok) return r;
  if (value.starts_with("pbkdf2_") && RE2::FullMatch(v, p.djangoPbkdf2, &a, &b))
    return hash("pbkdf2-" + std::string(a), {{"iterations", number(b)}});
  if (value.starts_with("{pbkdf2}") && value.size() > 8 && isHex(value.substr(8))) return hash("pbkdf2-sha256");
  if (value.starts_with("{bcrypt}")) {
    // Each level strips eight characters, so nested prefixes come to an end. An inner hash of
    // another scheme is not accepted under this prefix, and the later forms are tried instead.
    hashResult inner = recognizeValid(value.substr(8), context);
    if (inner.ok && inner.algorithm.starts_with("bcrypt")) return inner;
  }
  if (value.starts_with("{noop}")) {
    hashResult r;
    r.kind = "plaintext";
    r.algorithm = "plaintext";
    r.plain = std::string(value.substr(6));
    r.ok = true;
    return r;
  }
  if (base::hasPrefixFold(value, "{CRYPT}")) {
    // The prefix says that a crypt string follows, so the "shadow" context replaces the caller's
    // and a bare 13-character DES string is recognised. Whatever stays unrecognised is still
    // reported, as plain "crypt".
    hashResult inner = recognizeValid(value.substr(7), "shadow");
    if (inner.ok) return inner;
    return hash("crypt");
  }
  if (value.starts_with('{') && RE2::FullMatch(v, p.ldap, &a, &b)) {
    if (auto raw = base::decodeBase64Std(std::string_view(b.data(), b.size()))) {
      size_t n = raw->size();
      std::string scheme(a);
      // base is the digest length in bytes, with 20 for the SHA-1 schemes. The variable does not
      // hide the namespace in base::toLower, because a name before "::" is looked up only among
      // namespaces and types.
      size_t base = scheme.ends_with("512")                   ? 64
                    : scheme.ends_with("256")                 ? 32
                    : scheme.find("MD5") != std::string::npos ? 16
                                                              : 20;
      bool salted = scheme[0] == 'S' && scheme != "SHA" && scheme != "SHA256" && scheme != "SHA512";
      // A salted value must be longer than its digest and an unsalted one exactly as long. Under
      // SSHA, 32 base64 characters without padding give 24 bytes and pass; exactly 20 bytes would
      // leave no salt and fail.
      if (salted ? n > base : n == base) return hash("ldap-" + base::toLower(scheme));
    }
  }
  if (value.starts_with("SCRAM-SHA-256$") && RE2::FullMatch(v, p.scram, &a))
    return hash("scram-sha-256", {{"iterations", number(a)}});
  // This form also begins with "$" but has no pattern in modularCrypt, so it gets here after that
  // call found nothing.
  if (mysqlCachingSha2(value)) return hash("mysql-caching-sha2");
  if (context == "mssql") {
    if (RE2::FullMatch(v, p.mssqlSha512)) return hash("mssql-sha512");
    if (RE2::FullMatch(v, p.mssqlPbkdf2)) return hash("mssql-pbkdf2");
  }
  if (context == "mysql" && RE2::FullMatch(v, p.mysqlNative)) return hash("mysql-native");
  if (context == "shadow" && RE2::FullMatch(v, p.desCrypt)) return hash("des-crypt");
  if (context == "postgres" && RE2::FullMatch(v, p.postgresMd5)) return hash("postgres-md5");
  // Runs after the crypt forms because an empty salt makes this form begin with "$" as well.
  if (value.find('$') != std::string_view::npos)
    if (hashResult r = tomcatDigest(value); r.ok) return r;
  if (value.starts_with('A'))
    if (hashResult r = aspNetIdentity(value); r.ok) return r;
  StringPiece whole, provider;
  // Both cases of the letter are listed because the pattern ignores case.
  if (!value.empty() && std::string_view("Ee{[<").find(value[0]) != std::string_view::npos &&
      RE2::FullMatch(v, p.encrypted, &whole, &provider)) {
    hashResult r;
    r.kind = "encrypted_claimed";
    r.algorithm = "encrypted";
    if (provider.data()) r.params = {{"provider", std::string(provider)}};
    r.ok = true;
    return r;
  }
  return {};
}

}  // namespace

// The first rule for the algorithm decides and later ones are not consulted. A missing rule gives
// "unknown" with the policy's version, while a missing policy gives "unknown" with an empty one.
std::pair<std::string, std::string> policyStatus(const Catalog* cat, std::string_view algorithm,
                                                 const paramMap& params) {
  if (!cat || cat->passwordPolicy.version.empty()) return {"unknown", ""};
  const passwordPolicy& pol = cat->passwordPolicy;
  const policyRule* rule = nullptr;
  for (const auto& r : pol.rules) {
    if (r.algorithm == algorithm) {
      rule = &r;
      break;
    }
  }
  if (!rule) return {"unknown", pol.version};
  // Null stands both for an absent parameter and for one kept as text, so neither can meet a
  // minimum or an exact value.
  auto param = [&](const std::string& name) -> const int64_t* {
    auto it = params.find(name);
    if (it == params.end()) return nullptr;
    return std::get_if<int64_t>(&it->second);
  };
  auto allAtLeast = [&](const std::map<std::string, int64_t>& set) {
    for (const auto& [name, want] : set) {
      const int64_t* have = param(name);
      if (!have || *have < want) return false;
    }
    return true;
  };
  bool exactMet = true;
  for (const auto& [name, want] : rule->exact) {
    const int64_t* have = param(name);
    exactMet = exactMet && have && *have == want;
  }
  // A rule with neither minimums nor exact values grants its status to the algorithm by name
  // alone.
  if ((rule->min.empty() && rule->exact.empty()) || (allAtLeast(rule->min) && exactMet))
    return {rule->statusIfOk, pol.version};
  // One satisfied set is enough, and the exact values are not asked for again. With a minimum of
  // 100000 rounds and an equivalent set of 5000, a hash with 5000 rounds gets the rule's status.
  for (const auto& set : rule->equivalent)
    if (allAtLeast(set)) return {rule->statusIfOk, pol.version};
  // A minimum whose parameter was not reported cannot be judged. One present as text counts as
  // reported and falls through to "below_min", as does a missing exact parameter.
  for (const auto& [name, want] : rule->min)
    if (!params.contains(name)) return {"unknown", pol.version};
  return {"below_min", pol.version};
}

}  // namespace halvarine::mask
