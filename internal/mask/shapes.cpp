#include "internal/mask/shapes.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <re2/set.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/mask/re.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {

namespace {

using re2::RE2;

// How a shape's matches become spans.
enum class yield { whole, groups, pem, awsId, basic, encryptedSection, encryptedProperty };

struct shape {
  const char* pattern;
  yield how;
  const char* kind;
  const char* algorithm;
  const char* conf;
};

// The built-in shapes, in the order their spans are returned. Token prefixes are the vendors'
// published ones.
constexpr std::array<shape, 18> kShapes = {{
    // A block whose end line is missing (a key cut short or pasted in part) runs to the end.
    {"-----BEGIN ((?:RSA|EC|DSA|OPENSSH|PGP|ENCRYPTED) )?PRIVATE KEY(?: BLOCK)?-----(?s:.*?)"
     "(?:-----END (?:(?:RSA|EC|DSA|OPENSSH|PGP|ENCRYPTED) )?PRIVATE KEY(?: BLOCK)?-----|\\z)",
     yield::pem, "key_material", "", "high"},
    {"eyJ[A-Za-z0-9_-]+\\.eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*", yield::whole, "jwt", "", "high"},
    {"\\b(?:AKIA|ASIA|ABIA|ACCA|AIDA|AROA|AGPA)[A-Z0-9]{16}\\b", yield::awsId, "cloud_key", "aws_access_key_id",
     "high"},
    {"\\bAIza[A-Za-z0-9_-]{35}", yield::whole, "cloud_key", "google_api_key", "high"},
    {"gh[pousr]_[A-Za-z0-9]{36,}", yield::whole, "token", "github_token", "high"},
    {"github_pat_[A-Za-z0-9_]{82}", yield::whole, "token", "github_token", "high"},
    {"\\b(?:glpat|glrt|gldt|glptt)-[A-Za-z0-9_-]{20,}", yield::whole, "token", "gitlab_token", "high"},
    {"xox[bpars]-[A-Za-z0-9-]{10,}|xapp-[0-9]-[A-Za-z0-9-]{10,}", yield::whole, "token", "slack_token", "high"},
    {"(?:sk|rk)_live_[A-Za-z0-9]{24,}", yield::whole, "token", "stripe_key", "high"},
    {"(?i)\\bAccountKey\\s*=\\s*([A-Za-z0-9+/]{86}==)", yield::groups, "token", "azure_storage_key", "high"},
    {"[?&]sig=([A-Za-z0-9%+/=]{16,})", yield::groups, "token", "azure_sas", "high"},
    {"(?m)^Private-Lines:[ \\t]*[0-9]+\\r?\\n((?:[A-Za-z0-9+/=]+(?:\\r?\\n|\\z))+)|^Private-MAC:[ \\t]*([0-9A-Fa-f]+)",
     yield::groups, "key_material", "putty", "high"},
    {"\\bBasic[ \\t]+([A-Za-z0-9+/]{4,}={0,2})", yield::basic, "plaintext", "http_basic", "high"},
    {"(?s)<EncryptedData\\b[^>]*>(.*?)</EncryptedData>", yield::encryptedSection, "encrypted_claimed", "encrypted",
     "medium"},
    {"\\bENC\\(([^)\\s]+)\\)", yield::encryptedProperty, "encrypted_claimed", "encrypted", "medium"},
    // HashiCorp Vault's service, batch and recovery tokens.
    {"\\bhv[sbr]\\.[A-Za-z0-9_-]{24,}", yield::whole, "token", "vault_token", "high"},
    // A Slack incoming webhook: its last path parts are the credential.
    {"https://hooks\\.slack\\.com/(?:services|workflows|triggers)/([A-Za-z0-9_-]+(?:/[A-Za-z0-9_-]+)*)", yield::groups,
     "token", "slack_webhook", "high"},
    // OpenVPN's static keys (tls-auth, tls-crypt and tls-crypt-v2), inline in a profile or a
    // key file of their own; one cut short runs to the end.
    {"-----BEGIN OpenVPN (?:Static key V1|tls-crypt-v2 (?:client|server) key)-----(?s:.*?)"
     "(?:-----END OpenVPN (?:Static key V1|tls-crypt-v2 (?:client|server) key)-----|\\z)",
     yield::whole, "key_material", "openvpn_static_key", "high"},
}};

constexpr size_t kAwsWindow = 300;
constexpr size_t kProviderWindow = 512;

struct compiled {
  std::vector<std::unique_ptr<RE2>> res;
  RE2::Set set{RE2::Options(), RE2::UNANCHORED};
  bool setOK = false;
  RE2 awsSecret{"(?:^|[^A-Za-z0-9/+=])([A-Za-z0-9/+]{40})(?:[^A-Za-z0-9/+=]|$)"};
  RE2 provider{"configProtectionProvider\\s*=\\s*\"([^\"]+)\""};
  RE2 hashMarker{
      "(?:\\$2[abxy]?\\$|\\$argon2(?:id|i|d)\\$|\\$scrypt\\$|\\$7\\$|\\$y\\$|\\$[156]\\$|\\$apr1\\$|\\$[PHS]\\$|"
      "\\$pbkdf2(?:-sha256|-sha512)?\\$|pbkdf2_sha(?:1|256|512)\\$|"
      "\\{(?i:ssha|ssha256|ssha512|sha|sha256|sha512|md5|smd5|crypt|bcrypt|pbkdf2|noop)\\}|SCRAM-SHA-256\\$|"
      "\\$A\\$0[0-9A-Fa-f]{2}\\$)[^\\s'\"\\x60;<>()\\[\\]|]*"};
  RE2 mysqlForm{"\\*[0-9A-Fa-f]{40}\\b"};
  RE2 postgresForm{"\\bmd5[0-9a-f]{32}\\b"};
  RE2 mssqlForm{"\\b0x0[23]00[0-9A-Fa-f]+\\b"};
  RE2 hashContext{"(?i)password|identified|authentication_string|hashed|rolpassword"};

  compiled() {
    for (const shape& s : kShapes) {
      res.push_back(std::make_unique<RE2>(s.pattern));
      set.Add(s.pattern, nullptr);
    }
    setOK = set.Compile();
  }
};

const compiled& pat() {
  static const replicas<compiled> c;
  return c.get();
}

span shapeSpan(size_t s, size_t e, const shape& sh) {
  span sp;
  sp.s = s;
  sp.e = e;
  sp.layer = layerShape;
  sp.kind = sh.kind;
  sp.algorithm = sh.algorithm;
  sp.conf = sh.conf;
  sp.recognized = true;
  return sp;
}

std::string_view sub(std::string_view text, size_t s, size_t e) { return text.substr(s, e - s); }

bool isLowerASCII(char c) { return c >= 'a' && c <= 'z'; }
bool isDigitASCII(char c) { return c >= '0' && c <= '9'; }

// Which shapes can match at all, in one pass over the text; every shape when the pass cannot
// answer.
std::vector<int> candidates(std::string_view text) {
  const compiled& c = pat();
  std::vector<int> hit;
  if (c.setOK) {
    std::string buf;
    std::string_view t = matchable(text, buf);
    re2::RE2::Set::ErrorInfo info{};
    if (c.set.Match(re2::StringPiece(t.data(), t.size()), &hit, &info) || info.kind == re2::RE2::Set::kNoError) {
      std::sort(hit.begin(), hit.end());
      return hit;
    }
    hit.clear();
  }
  for (int i = 0; i < static_cast<int>(kShapes.size()); ++i) hit.push_back(i);
  return hit;
}

void hashCandidate(std::string_view text, size_t s, size_t e, std::string_view ctx, std::vector<span>& out) {
  hashResult h = recognizeHash(sub(text, s, e), ctx);
  if (!h.ok) return;
  span sp;
  sp.s = s;
  sp.e = e;
  sp.layer = layerShape;
  sp.recognized = true;
  sp.conf = "medium";
  if (h.kind != "plaintext") {
    sp.kind = h.kind;
    sp.algorithm = h.algorithm;
    sp.params = h.params;
  }
  out.push_back(std::move(sp));
}

}  // namespace

bool luhnValid(std::string_view text) {
  int sum = 0;
  int count = 0;
  for (size_t i = text.size(); i-- > 0;) {
    char c = text[i];
    if (c == ' ' || c == '-') continue;
    if (!isDigitASCII(c)) return false;
    int d = c - '0';
    if (count % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    ++count;
  }
  return count >= 12 && count <= 19 && sum % 10 == 0;
}

bool valueFormat::accepts(std::string_view v) const {
  if (validate == "luhn") return luhnValid(v);
  if (validate == "base64") {
    if (base::decodeBase64Std(v)) return true;
    if (v.size() % 4 == 1) return false;
    std::string padded(v);
    padded.append((4 - v.size() % 4) % 4, '=');
    return base::decodeBase64Std(padded).has_value();
  }
  if (validate == "base64url_json") {
    while (!v.empty() && v.back() == '=') v.remove_suffix(1);
    auto raw = base::decodeBase64RawURL(v);
    return raw && base::json::parse(*raw).has_value();
  }
  return true;
}

span valueFormat::span(std::string_view text, size_t s, size_t e) const {
  mask::span sp;
  sp.s = s;
  sp.e = e;
  sp.layer = layerShape;
  sp.kind = kind;
  sp.recognized = true;
  sp.conf = "high";
  if (kind == "hash") {
    hashResult h = recognizeHash(sub(text, s, e));
    if (h.ok) {
      sp.algorithm = h.algorithm;
      sp.params = h.params;
    } else {
      sp.recognized = false;
      sp.conf = "medium";
    }
  }
  return sp;
}

namespace {

constexpr int kPuttyShape = 11;

void shapeMatches(std::string_view text, size_t i, std::vector<groupSpan>& awsIds, std::vector<span>& out) {
  const compiled& c = pat();
  {
    const shape& sh = kShapes[i];
    const RE2& re = *c.res[i];
    findAll(re, text, [&](const std::vector<groupSpan>& g) {
      switch (sh.how) {
        case yield::whole:
          out.push_back(shapeSpan(g[0].s, g[0].e, sh));
          break;
        case yield::awsId:
          out.push_back(shapeSpan(g[0].s, g[0].e, sh));
          awsIds.push_back(g[0]);
          break;
        case yield::pem: {
          span sp = shapeSpan(g[0].s, g[0].e, sh);
          if (g[1].took) sp.algorithm = base::asciiLower(trimSet(sub(text, g[1].s, g[1].e), " "));
          out.push_back(std::move(sp));
          break;
        }
        case yield::groups:
          for (size_t k = 1; k < g.size(); ++k)
            if (g[k].took && g[k].e > g[k].s) out.push_back(shapeSpan(g[k].s, g[k].e, sh));
          break;
        case yield::basic: {
          auto decoded = base::decodeBase64Std(sub(text, g[1].s, g[1].e));
          if (decoded && decoded->find(':', 1) != std::string::npos) out.push_back(shapeSpan(g[1].s, g[1].e, sh));
          break;
        }
        case yield::encryptedSection: {
          auto [s, e] = trimBlanks(text, g[1].s, g[1].e);
          if (e <= s) break;
          span sp = shapeSpan(s, e, sh);
          size_t from = g[0].s > kProviderWindow ? g[0].s - kProviderWindow : 0;
          std::string provider;
          std::string_view before = sub(text, from, g[0].s);
          findAll(c.provider, before,
                  [&](const std::vector<groupSpan>& p) { provider = std::string(sub(before, p[1].s, p[1].e)); });
          if (!provider.empty()) sp.params["provider"] = provider;
          out.push_back(std::move(sp));
          break;
        }
        case yield::encryptedProperty: {
          span sp = shapeSpan(g[1].s, g[1].e, sh);
          sp.params["provider"] = std::string("jasypt");
          out.push_back(std::move(sp));
          break;
        }
      }
    });
  }
}

void awsSecretSpans(std::string_view text, const std::vector<groupSpan>& awsIds, std::vector<span>& out) {
  const compiled& c = pat();
  static const shape awsSecret = {"", yield::whole, "token", "aws_secret_access_key", "medium"};
  for (const groupSpan& id : awsIds) {
    size_t from = id.s > kAwsWindow ? id.s - kAwsWindow : 0;
    size_t to = std::min(text.size(), id.e + kAwsWindow);
    std::string_view window = sub(text, from, to);
    findAll(c.awsSecret, window, [&](const std::vector<groupSpan>& g) {
      std::string_view cand = sub(window, g[1].s, g[1].e);
      if (std::any_of(cand.begin(), cand.end(), isDigitASCII) && std::any_of(cand.begin(), cand.end(), isLowerASCII))
        out.push_back(shapeSpan(from + g[1].s, from + g[1].e, awsSecret));
    });
  }
}

}  // namespace

void Engine::valueSpans(std::string_view text, std::vector<span>& out, uint32_t anchors) const {
  if (!(anchors & anchorShape)) {
    catalogValueSpans(text, out);
    return;
  }
  std::vector<groupSpan> awsIds;
  bool secretsDone = false;
  for (int i : candidates(text)) {
    // The secret access keys come right after the PuTTY shape, before the Basic credentials.
    if (!secretsDone && i > kPuttyShape) {
      awsSecretSpans(text, awsIds, out);
      secretsDone = true;
    }
    shapeMatches(text, static_cast<size_t>(i), awsIds, out);
  }
  if (!secretsDone) awsSecretSpans(text, awsIds, out);
  catalogValueSpans(text, out);
  hashSpans(text, out);
}

void Engine::catalogValueSpans(std::string_view text, std::vector<span>& out) const {
  if (!cat) return;
  for (const valueFormat& f : cat->valueFormats) {
    if (!f.re2.present()) continue;
    const RE2& re = f.re2.get();
    const bool grouped = re.NumberOfCapturingGroups() > 0;
    findAll(re, text, [&](const std::vector<groupSpan>& g) {
      for (size_t k = grouped ? 1 : 0; k < (grouped ? g.size() : 1); ++k) {
        if (!g[k].took || g[k].e <= g[k].s) continue;
        std::string_view cand = sub(text, g[k].s, g[k].e);
        if (!f.accepts(cand)) continue;
        if (f.kind == "plaintext" && (recognizeHash(cand).ok || recognizeHash(cand, "postgres").ok)) continue;
        out.push_back(f.span(text, g[k].s, g[k].e));
      }
    });
  }
}

void hashSpans(std::string_view text, std::vector<span>& out) {
  const compiled& c = pat();
  if (containsAny(text, "${") || text.find("pbkdf2_sha") != std::string_view::npos) {
    findAll(c.hashMarker, text, [&](const std::vector<groupSpan>& g) {
      size_t s = g[0].s, e = g[0].e;
      if (s > 0) {
        char b = text[s - 1];
        if ((b >= 'A' && b <= 'Z') || isLowerASCII(b) || isDigitASCII(b) || b == '$' || b == '.' || b == '/' ||
            b == '_')
          return;
      }
      for (;;) {
        if (recognizeHash(sub(text, s, e)).ok) {
          hashCandidate(text, s, e, {}, out);
          return;
        }
        size_t cut = sub(text, s, e).find_last_of(":,");
        if (cut == std::string_view::npos) return;
        e = s + cut;
      }
    });
  }
  struct form {
    const RE2& re;
    std::string_view anchor;
    std::string_view ctx;
  };
  const form forms[] = {
      {c.mysqlForm, "*", "mysql"}, {c.postgresForm, "md5", "postgres"}, {c.mssqlForm, "0x0", "mssql"}};
  for (const form& f : forms) {
    if (text.find(f.anchor) == std::string_view::npos) continue;
    findAll(f.re, text, [&](const std::vector<groupSpan>& g) {
      size_t ls = g[0].s == 0 ? 0 : text.rfind('\n', g[0].s - 1);
      ls = (g[0].s == 0 || ls == std::string_view::npos) ? 0 : ls + 1;
      size_t le = text.find('\n', g[0].e);
      if (le == std::string_view::npos) le = text.size();
      if (!partialMatch(sub(text, ls, le), c.hashContext)) return;
      hashCandidate(text, g[0].s, g[0].e, f.ctx, out);
    });
  }
}

}  // namespace halvarine::mask
