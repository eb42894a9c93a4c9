#include "internal/base/text.h"
#include "internal/mask/names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include <re2/re2.h>

#include "internal/base/perthread.h"
#include "internal/mask/engine.h"
#include "internal/mask/re.h"
#include "internal/mask/strings.h"
#include "internal/mask/unicode.h"

namespace halvarine::mask {

namespace {

using re2::RE2;

struct patterns {
  RE2 bareFile{
      "(?i)^[A-Za-z0-9_.-]{1,128}\\.(pem|crt|cer|der|key|pub|p12|pfx|jks|csr|conf|cnf|ini|cfg|json|ya?ml|xml)$"};
  RE2 keyKeyword{
      "(?i)^\\s*(autogenerate|isolateapps|isolatebyappid)(\\s*,\\s*(autogenerate|isolateapps|isolatebyappid))*\\s*$"};
  RE2 assemblyToken{"(?i)^([0-9a-f]{16}|null)$"};
  RE2 absPath{"^(?:/|[A-Za-z]:\\\\)[^\\s]*$"};
  RE2 messageInsert{"^%%[0-9]{1,6}$"};
  RE2 address{"^(?:[a-z][a-z0-9+.-]*://(?:[^\\s@/]*@)?[^\\s@/]+(?:/\\S*)?|unix:/\\S+|[A-Za-z0-9.-]+:[0-9]{1,5})$"};
  RE2 settingPart{"^[!+@-]?[A-Za-z0-9]+([+_.=-][A-Za-z0-9]+)*$"};
  RE2 number{"^[+-]?[0-9]+(\\.[0-9]+)?$"};
  RE2 duration{
      "(?i)^[0-9]+(\\.[0-9]+)?\\s*(ms|s|sec|secs|seconds?|m|min|mins|minutes?|h|hours?|d|days?|w|weeks?|y|years?)$|"
      "^([0-9]+[smhdw])+$"};
  RE2 date{
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}([T ][0-9:.]+(Z|[+-][0-9:]+)?)?$|"
      "^[0-9]{1,2}[./][0-9]{1,2}[./][0-9]{2,4}( [0-9:]+( [AP]M)?)?$"};
  RE2 algorithm{
      "(?i)^(aes(-?(128|192|256))?(-[a-z]+)?|sha-?(1|224|256|384|512)?|hmac-?sha-?(1|256|384|512)|"
      "rsa(-?(1024|2048|3072|4096))?|ecdsa|ecdhe?|3?des(-[a-z0-9]+)?|md5|scram-sha-?(1|256)|bcrypt|"
      "argon2(id|i|d)?|pbkdf2(-sha(1|256|512))?|chacha20(-poly1305)?|tls-?v?1(\\.[0-3])?|tlsv1(\\.[0-3])?|"
      "sslv[23]|ed25519|x25519|blowfish|camellia(-?(128|256))?)$"};
  RE2 path{
      "^(/|~/|\\./|\\.\\./|[A-Za-z]:[\\\\/]|\\\\\\\\|%[A-Za-z_]+%[\\\\/]|\\$\\{?[A-Za-z_]+\\}?[\\\\/])[^\\s]*$|"
      "^[\\w.-]+([\\\\/][\\w.-]+)+\\.[A-Za-z0-9]{1,6}$"};
  RE2 hyphenWords{"^[a-z]{2,24}(-[a-z]{2,24})*$"};
  RE2 keyMaterial{"^[A-Za-z0-9+/]{16,}={0,2}$"};
  RE2 keyId{"^(?:0[xX])?[0-9A-Fa-f]{8,40}$"};
  RE2 commandWord{"^!?[a-z][a-z0-9._-]*$"};
};

const patterns& pat() {
  static const replicas<patterns> p;
  return p.get();
}

template <size_t N>
bool inSet(std::string_view w, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

constexpr std::array<std::string_view, 50> kSettingWords = {
    "policy",     "length",     "min",      "max",      "complexity", "history",        "age",      "expire",
    "expiry",     "expiration", "lifetime", "ttl",      "timeout",    "lockout",        "attempts", "retries",
    "encryption", "algorithm",  "hash",     "hashing",  "method",     "mode",           "type",     "format",
    "cipher",     "ciphers",    "file",     "path",     "dir",        "directory",      "location", "store",
    "provider",   "enabled",    "disabled", "required", "set",        "count",          "changed",  "date",
    "time",       "expires",    "expired",  "reset",    "interval",   "authentication", "size",     "retrieval",
    "window",     "expression"};

// Units a setting's name ends in (TokenLifetimeMinutes, PASSWORD_MAX_AGE_DAYS): the value is a
// quantity of them, as under a setting word.
constexpr std::array<std::string_view, 15> kUnitWords = {"ms",      "millis", "milliseconds", "sec",   "secs",
                                                         "seconds", "mins",   "minutes",      "hrs",   "hours",
                                                         "days",    "weeks",  "months",       "years", "bytes"};

// Last words of names whose value is where a secret is fetched from (token_uri, auth_url): a
// plain address stays in clear under them.
constexpr std::array<std::string_view, 5> kAddressWords = {"uri", "url", "urls", "endpoint", "endpoints"};

// Last words of names whose value is a command that yields the secret (credential_process,
// credential.helper, password_command).
constexpr std::array<std::string_view, 5> kCommandWords = {"process", "command", "cmd", "helper", "program"};

constexpr std::array<std::string_view, 20> kPolicyWords = {
    "on",   "off",   "yes",  "no",          "true",  "false", "0",   "1",       "enabled", "disabled",
    "none", "build", "prod", "productonly", "major", "minor", "min", "minimal", "os",      "full"};

constexpr size_t kMaxPolicyWord = [] {
  size_t n = 0;
  for (std::string_view w : kPolicyWords) n = std::max(n, w.size());
  return n;
}();

// Asked of every value under a secret name, trimmed (trimValue): the words are compared
// without the expression.
bool boolWord(std::string_view t) {
  if (t.empty() || t.size() > 8) return false;
  char low[8];
  for (size_t i = 0; i < t.size(); ++i) low[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
  const std::string_view w(low, t.size());
  static constexpr std::array<std::string_view, 10> kWords = {"true", "false", "on", "off",     "yes",
                                                              "no",   "0",     "1",  "enabled", "disabled"};
  return inSet(w, kWords);
}

bool nullWord(std::string_view t) {
  static constexpr std::array<std::string_view, 6> kWords = {"null", "nil", "none", "undefined", "~", "$null"};
  if (t.empty() || t.size() > 9) return false;
  for (std::string_view w : kWords)
    if (base::asciiEqualFold(t, w)) return true;
  return false;
}

// The setting scalars, with "bearer" beside the other authentication schemes (token_type).
constexpr std::array<std::string_view, 65> kSettingScalars = {"yes",
                                                              "no",
                                                              "on",
                                                              "off",
                                                              "true",
                                                              "false",
                                                              "enabled",
                                                              "disabled",
                                                              "enable",
                                                              "disable",
                                                              "none",
                                                              "null",
                                                              "nil",
                                                              "plain",
                                                              "plaintext",
                                                              "clear",
                                                              "hashed",
                                                              "encrypted",
                                                              "required",
                                                              "optional",
                                                              "prefer",
                                                              "preferred",
                                                              "allow",
                                                              "deny",
                                                              "default",
                                                              "any",
                                                              "all",
                                                              "strict",
                                                              "lax",
                                                              "basic",
                                                              "digest",
                                                              "ntlm",
                                                              "kerberos",
                                                              "negotiate",
                                                              "ldap",
                                                              "local",
                                                              "peer",
                                                              "trust",
                                                              "ident",
                                                              "cert",
                                                              "md5",
                                                              "password",
                                                              "scram-sha-256",
                                                              "starttls",
                                                              "never",
                                                              "always",
                                                              "auto",
                                                              "manual",
                                                              "internal",
                                                              "external",
                                                              "file",
                                                              "memory",
                                                              "redis",
                                                              "database",
                                                              "db",
                                                              "sql",
                                                              "windows",
                                                              "forms",
                                                              "anonymous",
                                                              "specificuser",
                                                              "applicationpoolidentity",
                                                              "networkservice",
                                                              "localsystem",
                                                              "localservice",
                                                              "bearer"};

constexpr std::array<std::string_view, 8> kUserKeyWords = {"user", "username", "usr",       "login",
                                                           "uid",  "userid",   "loginname", "logonname"};

struct fixedGroup {
  std::string_view word, group;
};
constexpr std::array<fixedGroup, 7> kFixedGroups = {{{"connection string", "internal"},
                                                     {"connectionstring", "internal"},
                                                     {"dsn", "internal"},
                                                     {"credential", "unknown"},
                                                     {"credentials", "unknown"},
                                                     {"credential blob", "token"},
                                                     {"shared secret", "password"}}};

constexpr std::array<std::string_view, 8> kPasswordWords = {"auth",   "requirepass", "masterauth", "rootpw",
                                                            "bindpw", "şifre",       "sifre",      "parola"};

bool full(std::string_view v, const RE2& re) { return fullMatch(v, re); }

// English words that end in "pass" and name no password.
constexpr std::array<std::string_view, 8> kPassWords = {"bypass",    "compass",  "encompass", "overpass",
                                                        "underpass", "trespass", "surpass",   "impass"};
// Directives of web servers whose value names an upstream, not a password (proxy_pass).
constexpr std::array<std::string_view, 6> kUpstreamWords = {"proxy", "fastcgi", "uwsgi", "scgi", "grpc", "memcached"};

bool isUserWords(const nameWords& w) {
  if (w.empty()) return false;
  if (inSet(w.last(), kUserKeyWords)) return true;
  if (w.size() < 2) return false;
  const std::string_view a = w.word(w.size() - 2);
  const std::string_view b = w.last();
  return (a == "user" && (b == "name" || b == "id")) || ((a == "login" || a == "logon") && b == "name");
}

// The names of the built-in conventions beyond the word rules: a last word "pass" or ending in
// it (DB_PASS, SMTPPASS, requirepass), Redis's masterauth, the authtok of SSSD and PAM
// (ldap_default_authtok), pre-shared keys (WireGuard's PresharedKey, a Wi-Fi psk) and the
// *-key-data members of kubeconfig files.
enum class extraWord { none, pass, keyData, sharedKey };

extraWord extraName(const nameWords& w) {
  const std::string_view last = w.last();
  const size_t n = w.size();
  if (w.joined == "masterauth" || last == "authtok" || last == "psk" || (n == 1 && last == "pass"))
    return extraWord::pass;
  if (w.joined.ends_with("presharedkey")) return extraWord::sharedKey;
  if (n >= 2 && last == "data" && w.word(n - 2) == "key") return extraWord::keyData;
  if (last == "pass") return n >= 2 && !inSet(w.word(n - 2), kUpstreamWords) ? extraWord::pass : extraWord::none;
  if (last.size() > 5 && last.ends_with("pass") && !inSet(last, kPassWords)) return extraWord::pass;
  return extraWord::none;
}

}  // namespace

std::string_view trimValue(std::string_view v) { return trimWhite(trimSet(trimWhite(v), "\"'")); }

std::string foldLower(std::string_view text) {
  std::string low = base::toLower(text);
  std::string out;
  out.reserve(low.size());
  for (size_t i = 0; i < low.size();) {
    if (low.compare(i, 3, "i\xCC\x87") == 0) {  // i + U+0307 combining dot above
      out.push_back('i');
      i += 3;
    } else if (low.compare(i, 2, "\xC4\xB1") == 0) {  // U+0131 dotless i
      out.push_back('i');
      i += 2;
    } else {
      out.push_back(low[i++]);
    }
  }
  return out;
}

namespace {

// Character classes for name splitting, with the ASCII bytes that make up almost every name
// answered without decoding.
enum : unsigned { clsLetter = 1, clsDigit = 2, clsUpper = 4, clsLower = 8 };

unsigned classify(char32_t r) {
  if (r < 0x80) {
    if (r >= 'a' && r <= 'z') return clsLetter | clsLower;
    if (r >= 'A' && r <= 'Z') return clsLetter | clsUpper;
    if (r >= '0' && r <= '9') return clsDigit;
    return 0;
  }
  unsigned c = 0;
  if (uni::isLetter(r)) {
    c |= clsLetter;
    if (uni::isUpper(r)) c |= clsUpper;
    if (uni::isLower(r)) c |= clsLower;
  } else if (uni::isDigit(r)) {
    c |= clsDigit;
  }
  return c;
}

std::pair<char32_t, size_t> runeAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  return base::decodeRune(s, i);
}

}  // namespace

void splitNameInto(std::string_view name, nameWords& out) {
  out.joined.clear();
  out.ends.clear();
  size_t wordStart = 0;
  bool wordAscii = true;
  auto flush = [&] {
    if (out.joined.size() == wordStart) return;
    if (!wordAscii) {
      std::string folded = foldLower(std::string_view(out.joined).substr(wordStart));
      out.joined.resize(wordStart);
      out.joined += folded;
    }
    out.ends.push_back(static_cast<uint32_t>(out.joined.size()));
    wordStart = out.joined.size();
    wordAscii = true;
  };
  unsigned prev = 0;
  for (size_t i = 0; i < name.size();) {
    auto [r, w] = runeAt(name, i);
    const unsigned cls = classify(r);
    if (!(cls & (clsLetter | clsDigit))) {
      flush();
      prev = cls;
      i += w;
      continue;
    }
    if ((cls & clsUpper) && out.joined.size() > wordStart) {
      bool split = (prev & (clsLower | clsDigit)) != 0;
      if (!split && (prev & clsUpper) && i + w < name.size())
        split = (classify(runeAt(name, i + w).first) & clsLower) != 0;
      if (split) flush();
    }
    if (r < 0x80) {
      out.joined.push_back(static_cast<char>((cls & clsUpper) ? r + 32 : r));
    } else {
      wordAscii = false;
      out.joined.append(name.substr(i, w));
    }
    prev = cls;
    i += w;
  }
  flush();
}

std::vector<std::string> splitName(std::string_view name) {
  nameWords w;
  splitNameInto(name, w);
  std::vector<std::string> out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) out.emplace_back(w.word(i));
  return out;
}

uint64_t bigramMask(std::string_view s) {
  uint64_t m = 0;
  for (size_t i = 1; i < s.size(); ++i)
    m |= uint64_t{1} << (((static_cast<unsigned char>(s[i - 1]) * 31u) ^ static_cast<unsigned char>(s[i])) & 63u);
  return m;
}

std::string wordGroup(std::string_view word) {
  for (const auto& g : kFixedGroups)
    if (g.word == word) return std::string(g.group);
  std::string compact;
  for (char c : word)
    if (c != ' ') compact.push_back(c);
  if (compact.find("pass") != std::string::npos || compact.find("pwd") != std::string::npos ||
      compact.find("pin") != std::string::npos || inSet(compact, kPasswordWords))
    return "password";
  return "token";
}

wordRule newWordRule(std::string_view word) {
  wordRule r;
  for (char c : word)
    if (c != ' ') r.compact.push_back(c);
  r.group = wordGroup(word);
  r.mode = word == "pass" ? 1 : (word == "auth" || word == "auth string") ? 2 : 0;
  r.pairs = bigramMask(r.compact);
  return r;
}

int groupRank(std::string_view g) {
  if (g == "password") return 4;
  if (g == "token") return 3;
  if (g == "unknown") return 2;
  if (g == "internal") return 1;
  return 0;
}

namespace {

// The judgements this thread made under one engine's words, by name. Files of one kind, and the
// files of one item, name the same settings over and over, and a judgement is a split into words
// and a walk over every word rule. Bounded, and emptied when full, so that a thread that masks
// many different names holds no more than a few tens of kilobytes; long names, which rarely
// repeat, are not kept.
struct judgedNames {
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr size_t kMost = 256;
  static constexpr size_t kLongest = 64;
  uint64_t engine = 0;  // the serial of the engine whose words judged them
  std::unordered_map<std::string, nameVerdict, textHash, std::equal_to<>> byName;
};

}  // namespace

nameVerdict Engine::judgeName(std::string_view name) const {
  if (name.size() > judgedNames::kLongest) return judgeNameAfresh(name);
  judgedNames& c = base::perThread<judgedNames, struct judgedNamesTag>();
  if (c.engine != serial) {
    c.byName.clear();
    c.engine = serial;
  }
  if (auto it = c.byName.find(name); it != c.byName.end()) return it->second;
  nameVerdict v = judgeNameAfresh(name);
  if (c.byName.size() >= judgedNames::kMost) c.byName.clear();
  c.byName.emplace(std::string(name), v);
  return v;
}

nameVerdict Engine::judgeNameAfresh(std::string_view name) const {
  nameVerdict v;
  nameWords& w = base::perThread<nameWords, struct judgeNameTag>();
  splitNameInto(name, w);
  if (w.empty()) return v;
  const std::string& joined = w.joined;
  const std::string_view last = w.last();
  const uint64_t present = bigramMask(joined);
  const wordRule* best = nullptr;
  int bestRank = -1;
  bool onlyPass = true;
  for (const auto& r : words) {
    bool m;
    if (r.mode == 0) {
      m = (r.pairs & ~present) == 0 && joined.find(r.compact) != std::string::npos;
    } else {
      m = (r.mode == 1 ? last : std::string_view(joined)) == r.compact;
    }
    if (!m) continue;
    onlyPass = onlyPass && r.mode == 1 && r.compact == "pass";
    int rank = groupRank(r.group);
    if (rank > bestRank) {
      best = &r;
      bestRank = rank;
    }
  }
  // Names no word rule knows that still name a password or key by the conventions of the
  // programs that read them; only consulted when the word rules found nothing, so a catalog's
  // own words keep their judgement.
  extraWord ext = extraWord::none;
  if (!best) {
    ext = extraName(w);
    if (ext == extraWord::none) return v;
  }
  const size_t n = w.size();
  if (n == 2 && w.word(0) == "hash" && w.word(1) == "alg") return v;
  if (n >= 2) {
    const std::string_view first = w.word(0), second = w.word(1);
    if (first == "pwd" || first == "passwd" || first == "password") {
      if (second == "age" || second == "expires" || second == "changeable") return v;
      if (second == "last" && n >= 3 && w.word(2) == "set") return v;
      if (n == 2 && (second == "status" || second == "required")) return v;
    }
  }
  // A name that ends in "name" holds the name of a key, a secret or a policy
  // (SharedAccessKeyName, secretName), not the secret itself.
  if (n >= 2 && (last == "name" || last == "names")) return v;
  // A switch that says the secret comes from standard input (docker login --password-stdin).
  if (n >= 2 && last == "stdin") return v;
  const std::string_view beforeLast = n >= 2 ? w.word(n - 2) : std::string_view();
  v.secret = true;
  v.group = best ? best->group : ext == extraWord::pass ? "password" : "token";
  v.setting = inSet(last, kSettingWords) || inSet(last, kUnitWords) || (beforeLast == "auth" && last == "method");
  v.address = (best ? onlyPass : ext == extraWord::pass && last.ends_with("pass")) || inSet(last, kAddressWords);
  v.policy = last == "token" || last == "tokens";
  v.absPath = n == 1 && (last == "pwd" || last == "oldpwd");
  v.keyKeyword = last == "key";
  v.assemblyToken = joined == "publickeytoken";
  // A bare "pass" is also a count (tests pass=12).
  v.number = last == "rounds" || (n == 1 && last == "pass" && !best);
  v.bareFile = last == "path" || last == "file";
  v.keyData = ext == extraWord::keyData;
  v.keyId = (beforeLast == "key" && last == "id") || last == "keyid";
  v.command = inSet(last, kCommandWords);
  v.setupPass = n == 1 && last == "pass";
  return v;
}

bool nameVerdict::keeps(std::string_view value) const {
  const patterns& p = pat();
  if (setting && isSettingValue(value)) return true;
  if (address && isPlainAddress(value)) return true;
  if (group == "internal") return true;
  // The opening of a nested structure (credentials: {) is syntax, not a value.
  if (opensStructure(value)) return true;
  if (policy && isPolicyWord(value)) return true;
  if (absPath && isAbsPath(value)) return true;
  if (isMessageInsert(value)) return true;
  if (keyKeyword && isDotnetKeyKeyword(value)) return true;
  if (assemblyToken && isAssemblyToken(value)) return true;
  // A boolean word is a setting under any name: no credential is spelt true or off
  // (cache_credentials = true, secretRequired="true").
  const std::string_view trimmed = trimValue(value);
  if (boolWord(trimmed)) return true;
  // Nor null, nil, none, undefined or PowerShell's $null (MAIL_PASSWORD=null): they say there
  // is no value.
  if (nullWord(trimmed)) return true;
  if (trimWhite(value) == "(No default value)") return true;
  if (number && full(trimWhite(value), p.number)) return true;
  if (bareFile && isBareFile(value)) return true;
  if (keyData && !full(trimValue(value), p.keyMaterial)) return true;
  if (keyId && full(trimValue(value), p.keyId)) return true;
  if (command && isCommandValue(value)) return true;
  if (setupPass && isSetupPass(value)) return true;
  return false;
}

// The configuration passes of Windows set-up, which an answer file names in the pass attribute
// of its settings (<settings pass="oobeSystem">).
bool isSetupPass(std::string_view v) {
  const std::string_view t = trimValue(v);
  for (std::string_view w :
       {"windowsPE", "offlineServicing", "generalize", "specialize", "auditSystem", "auditUser", "oobeSystem"})
    if (base::asciiEqualFold(t, w)) return true;
  return false;
}

bool isBoolWord(std::string_view v) { return boolWord(trimValue(v)); }

bool isNullWord(std::string_view v) { return nullWord(trimValue(v)); }

bool opensStructure(std::string_view v) {
  v = trimWhite(v);
  return v == "(" || v == "[" || v == "{" || v == "()" || v == "[]" || v == "{}";
}

bool isBareFile(std::string_view v) { return full(trimValue(v), pat().bareFile); }

bool isDotnetKeyKeyword(std::string_view v) { return full(trimSet(v, "\"'"), pat().keyKeyword); }

bool isAssemblyToken(std::string_view v) { return full(trimWhite(trimSet(v, "\"'")), pat().assemblyToken); }

bool isAbsPath(std::string_view v) { return full(trimSet(trimWhite(v), "\"'"), pat().absPath); }

bool isMessageInsert(std::string_view v) {
  // Asked of every value under a secret name; an insert opens with "%%".
  const std::string_view t = trimWhite(v);
  return t.starts_with("%%") && full(t, pat().messageInsert);
}

bool isPolicyWord(std::string_view v) {
  std::string_view t = trimWhite(trimSet(trimWhite(v), "\"';"));
  if (t.size() > 64) return false;
  // ASCII text, whose lower case is that of its letters, is lowered in place of a copy; no
  // policy word has more than kMaxPolicyWord bytes.
  if (std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    if (t.size() > kMaxPolicyWord) return false;
    char low[kMaxPolicyWord];
    for (size_t i = 0; i < t.size(); ++i) low[i] = (t[i] >= 'A' && t[i] <= 'Z') ? static_cast<char>(t[i] + 32) : t[i];
    return inSet(std::string_view(low, t.size()), kPolicyWords);
  }
  return inSet(std::string_view(base::toLower(t)), kPolicyWords);
}

bool isPlainAddress(std::string_view v) {
  const patterns& p = pat();
  size_t fields = 0;
  for (size_t i = 0; i < v.size();) {
    while (i < v.size() && isWhite(v[i])) ++i;
    if (i == v.size()) break;
    size_t start = i;
    while (i < v.size() && !isWhite(v[i])) ++i;
    std::string_view f = trimSet(v.substr(start, i - start), "\"'");
    ++fields;
    if (full(f, p.address) || f == "!") continue;
    if (f.starts_with('/') && f.find('@') == std::string_view::npos) continue;
    return false;
  }
  return fields > 0;
}

bool settingScalar(std::string_view v, bool strict) {
  const patterns& p = pat();
  if (full(v, p.number) || full(v, p.duration) || full(v, p.date)) return true;
  if (v.size() <= 64 && inSet(std::string_view(base::toLower(v)), kSettingScalars)) return true;
  if (full(v, p.algorithm) || full(v, p.path)) return true;
  return strict && full(v, p.hyphenWords) && !isKnownDefault(v);
}

bool isSettingValue(std::string_view v) {
  std::string_view t = trimValue(v);
  if (t.empty() || settingScalar(t, true)) return true;
  const bool separated = t.find_first_of(":,") != std::string_view::npos;
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < t.size();) {
    size_t j = t.find_first_of(" \t,:", i);
    if (j == std::string_view::npos) j = t.size();
    if (j > i) parts.push_back(t.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() <= 1) return false;
  for (auto part : parts) {
    if (settingScalar(part, false)) continue;
    if (separated && full(part, pat().settingPart)) continue;
    return false;
  }
  return true;
}

bool isRandomKey(std::string_view v) {
  std::string_view t = trimValue(v);
  if (t.size() < 20 || t.size() > 4096 || t.find("://") != std::string_view::npos || t.starts_with("***KYV:"))
    return false;
  bool lower = false, upper = false, digit = false, other = false, base64 = true;
  size_t changes = 0, letters = 0, vowels = 0;
  std::string symbols;  // the distinct characters that are neither letters nor digits
  int prev = -1;
  for (char c : t) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b >= 0x7f || c == '"' || c == '\'' || c == '\\') return false;
    int cls = (c >= 'a' && c <= 'z') ? 0 : (c >= 'A' && c <= 'Z') ? 1 : (c >= '0' && c <= '9') ? 2 : 3;
    lower |= cls == 0;
    upper |= cls == 1;
    digit |= cls == 2;
    other |= cls == 3;
    base64 = base64 && (cls < 3 || c == '+' || c == '/' || c == '-' || c == '_' || c == '=');
    if (cls == 3 && symbols.find(c) == std::string::npos) symbols.push_back(c);
    changes += prev >= 0 && cls != prev;
    prev = cls;
    if (cls < 2) {
      ++letters;
      vowels += std::string_view("aeiouAEIOU").find(c) != std::string_view::npos;
    }
  }
  if (allHex(t)) return t.size() >= 32 && digit && (lower || upper);
  const int classes = int(lower) + int(upper) + int(digit) + int(other);
  // Base64 with its padding: no name of a thing ends so.
  if (base64 && t.back() == '=' && t.size() % 4 == 0 && classes >= 2) return true;
  // A path of file-name characters (a key file) is no key.
  if (t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-/\\:~") ==
          std::string_view::npos &&
      (t.front() == '/' || t.starts_with("~/") || (t.size() >= 3 && t[1] == ':') || full(t, pat().path)))
    return false;
  // Random text changes class at about two bytes in three and holds few vowels, or (a salt of
  // printable characters) many kinds of symbol; words and the names of things
  // (CamelCaseCacheKey, orders-api-cache-v2-PROD) hold more vowels, one or two separators and
  // change class far less often.
  return classes >= 3 && changes * 5 >= (t.size() - 1) * 2 &&
         (vowels * 100 <= letters * 34 || (t.size() >= 32 && symbols.size() >= 4));
}

bool isCommandValue(std::string_view v) {
  std::string_view t = trimValue(v);
  std::string_view first = t.substr(0, std::min(t.find_first_of(" \t"), t.size()));
  if (first.empty()) return false;
  return full(first, pat().path) || full(first, pat().commandWord);
}

nameVerdict Engine::judgeNameValue(std::string_view name, std::string_view value) const {
  nameVerdict v = judgeName(name);
  if (v.secret) return v;
  // Only a name that ends in key or salt, or one that is auth, is judged by its value.
  std::string_view tail = name;
  while (!tail.empty() && !std::isalnum(static_cast<unsigned char>(tail.back()))) tail.remove_suffix(1);
  if (!base::asciiEqualFold(tail.substr(tail.size() - std::min<size_t>(tail.size(), 3)), "key") &&
      !base::asciiEqualFold(tail.substr(tail.size() - std::min<size_t>(tail.size(), 4)), "salt") &&
      !base::asciiEqualFold(tail.substr(tail.size() - std::min<size_t>(tail.size(), 4)), "auth"))
    return v;
  nameWords& w = base::perThread<nameWords, struct keyNameTag>();
  splitNameInto(name, w);
  if (w.empty()) return v;
  // A key or a salt named by no secret word (AUTH_SALT, SIGNING_KEY, validationKey, FERNET_KEY)
  // is secret when its value is one that programs generate, unless the name says it is public.
  const std::string_view last = w.last();
  if (last == "key" || last == "salt") {
    for (size_t i = 0; i + 1 < w.size(); ++i)
      if (w.word(i) == "public" || w.word(i) == "pub") return v;
    if (!isRandomKey(value)) return v;
    v = nameVerdict{};
    v.secret = true;
    v.group = "token";
    v.keyKeyword = last == "key";
    return v;
  }
  if (w.joined != "auth" || w.size() != 1) return v;
  // A bare "auth" (npm's _auth too) is as often a mode (auth: true, auth = scram-sha-256) as a
  // credential; it names one when its value is base64 of a user name, a colon and a password,
  // as container registries and package managers store their logins.
  std::string_view t = trimValue(value);
  if (t.size() < 8 || t.size() > 4096) return v;
  std::optional<std::string> d = base::decodeBase64Std(t);
  if (!d) return v;
  size_t colon = d->find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == d->size()) return v;
  for (char c : *d)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return v;
  v.secret = true;
  v.group = "password";
  return v;
}

bool Engine::isUserKey(std::string_view name) const {
  nameWords& w = base::perThread<nameWords, struct userKeyTag>();
  splitNameInto(name, w);
  return isUserWords(w) && !judgeName(name).secret;
}

void Engine::pairUsers(std::string_view text, std::vector<field>& fields) const {
  // Keyed by the fields' own paths, compared by value: no key is built per field.
  std::unordered_map<const std::vector<std::string>*, std::vector<userAt>, pathHash, pathEq> users;
  for (size_t i = 0; i < fields.size(); ++i) {
    const field& f = fields[i];
    if (!f.kind.empty() || !isUserKey(f.name)) continue;
    std::string_view value = trimValue(text.substr(f.s, f.e - f.s));
    if (value.empty()) continue;
    users[&f.path].push_back({i, std::string(value)});
  }
  if (users.empty()) return;
  for (size_t i = 0; i < fields.size(); ++i) {
    field& f = fields[i];
    if (!f.user.empty()) continue;
    auto it = users.find(&f.path);
    if (it == users.end()) continue;
    const userAt* before = nullptr;
    const userAt* after = nullptr;
    for (const auto& u : it->second) {
      if (u.idx < i) before = &u;
      if (u.idx > i && !after) after = &u;
    }
    if (before) {
      f.user = before->name;
    } else if (after) {
      f.user = after->name;
    }
  }
}

}  // namespace halvarine::mask
