#include "internal/mask/inline.h"

#include <array>
#include <optional>
#include <string>

#include "internal/base/text.h"
#include "internal/mask/formatspans.h"
#include "internal/mask/re.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {

namespace {

using re2::RE2;

constexpr std::array<std::string_view, 10> pamWords = {"auth",         "account",      "password",     "session",
                                                       "chauthtok",    "setcred",      "authenticate", "acct_mgmt",
                                                       "open_session", "close_session"};
constexpr std::array<std::string_view, 5> tokenAuthSchemes = {"basic", "bearer", "token", "ntlm", "negotiate"};

constexpr size_t maxMidLineName = 64;

struct patterns {
  RE2 url{"[A-Za-z][A-Za-z0-9+.-]*://([^:@/\\s\"'<>]*):([^@/\\s\"'<>]*)@"};
  RE2 query{
      "(?i)[?&;](sig|signature|token|access_token|api_key|apikey|key|password|secret|x-amz-signature|"
      "x-amz-credential)=([^&#;\\s\"'<>]*)"};
  RE2 auth{
      "(?i)\\b(?:proxy-)?authorization\\b(?:[ \\t]*[:=][ \\t]*|[ \\t]+[\"'])[\"']?[ \\t]*"
      "(?:(basic|bearer|digest|ntlm|negotiate|token)\\s+)?([^\\r\\n\"';]*)"};
  RE2 cookie{"(?i)\\b(?:set-)?cookie[ \\t]*:[ \\t]*([^\\r\\n]*)"};
  RE2 connMember{
      "(?i)(?:^|[;\"'\\s])\\s*(password|pwd|accountkey|sharedaccesskey|sharedaccesssignature|client\\s*secret)"
      "[ \\t]*=[ \\t]*('[^']*'|\"[^\"]*\"|[^;\"'\\r\\n]*)"};
  RE2 connUser{"(?i)(?:^|[;\"'\\s])\\s*(?:user\\s*id|uid|user|username)[ \\t]*=[ \\t]*([^;\"'\\r\\n]*)"};
  RE2 lineStart{
      "(?m)^[ \\t]*(?:export[ \\t]+)?[\"']?([\\p{L}\\p{N}_.\\-\\[\\]]+)[\"']?[ \\t]*([=:])[ \\t]*([^\\r\\n]*)"};
  RE2 blockIndicator{"^[|>][+-]?[0-9]?\\s*(#.*)?$"};
  // The mid-line expression bounds the name to 64 characters. Written as a repetition over the
  // Unicode classes, that bound makes a program of 87,000 instructions whose DFA runs out of
  // memory on text in other scripts and crawls even with 256 MiB. The search therefore takes
  // names of any length and midLineMatches drops those over the bound, which is the same.
  RE2 midLine{
      "(?:^|[^\\p{L}\\p{N}_.\\-])[\"']?([\\p{L}\\p{N}_.\\-]+)[\"']?[ \\t]*([=:])[ \\t]*"
      "(\"(?:[^\"\\\\\\r\\n]|\\\\.)*\"|'[^'\\r\\n]*'|[^\\s,;&\"'<>)\\]}\\x00]+)"};
  RE2 phrase{
      "(?m)^[ \\t]*(\\p{L}[\\p{L}\\p{N}_.\\-]*(?:[ \\t]+[\\p{L}\\p{N}_.\\-]+){1,3})[ \\t]*[=:][ \\t]*([^\\r\\n]*)"};
  RE2 directive{"(?m)^[ \\t]*([\\p{L}\\p{N}_.\\-]+)[ \\t]+([^\\s=:#][^\\r\\n]*)"};
  RE2 nextAssignment{",\\s*[A-Za-z_][A-Za-z0-9_]*\\s*="};
  RE2 oneToken{"^\\S+(?:\\s+[A-Z][A-Z_]*)*\\s*$"};
};

const patterns& pat() {
  static const patterns p;
  return p;
}

// The characters of a one-token credential: "^[A-Za-z0-9._~+/=-]+".
bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("._~+/=-").find(c) != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isQuote(char c) { return c == '"' || c == '\''; }

// ASCII case-insensitive search for a lower-case needle.
bool containsFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if ((hay[i] | 0x20) != needle[0]) continue;
    size_t k = 1;
    while (k < needle.size() && (hay[i + k] | 0x20) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::string_view sub(std::string_view text, size_t s, size_t e) { return text.substr(s, e - s); }

template <size_t N>
bool inList(std::string_view w, const std::array<std::string_view, N>& list) {
  for (auto x : list)
    if (x == w) return true;
  return false;
}

// The groups of an assignment read from p, where an optional quote before the name stands, to
// the match's end [ms, me): the name up to the first quote, blank or separator, an optional
// quote, blanks, the separator, blanks and the value.
bool readNameToEnd(std::string_view t, size_t p, size_t ms, size_t me, bool valueNeeded, groupSpan* g) {
  if (p < me && isQuote(t[p])) ++p;
  const size_t ns = p;
  while (p < me && !isQuote(t[p]) && !isBlank(t[p]) && t[p] != '=' && t[p] != ':') ++p;
  const size_t ne = p;
  if (p < me && isQuote(t[p])) ++p;
  while (p < me && isBlank(t[p])) ++p;
  if (ne == ns || p >= me || (t[p] != '=' && t[p] != ':')) return false;
  const size_t sep = p++;
  while (p < me && isBlank(t[p])) ++p;
  if (valueNeeded && p >= me) return false;
  g[0] = {ms, me, true};
  g[1] = {ns, ne, true};
  g[2] = {sep, sep + 1, true};
  g[3] = {p, me, true};
  return true;
}

// The groups of a mid-line match [ms, me) of t read off its fixed structure: an optional
// delimiter (none at the text's start when the name can begin there), an optional quote, the
// name up to the first quote, blank or separator, an optional quote, blanks, the separator,
// blanks and the value to the match's end. False where the structure cannot be told from
// ASCII bytes alone (a non-ASCII delimiter or first character), left to the capture engine.
bool readMidLine(std::string_view t, size_t ms, size_t me, groupSpan* g) {
  auto asciiName = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  };
  size_t p = ms;
  if (ms > 0) {
    if (static_cast<unsigned char>(t[p]) >= 0x80) return false;
    ++p;
  } else {
    size_t q = p < me && isQuote(t[p]) ? p + 1 : p;
    if (q >= me || static_cast<unsigned char>(t[q]) >= 0x80) return false;
    if (!asciiName(t[q])) {
      if (static_cast<unsigned char>(t[p]) >= 0x80) return false;
      ++p;
    }
  }
  return readNameToEnd(t, p, ms, me, true, g);
}

// The groups of a line-start assignment [ms, me): blanks, "export" and blanks when a name can
// follow them, an optional quote, the name up to the first quote, blank or separator, an
// optional quote, blanks, the separator, blanks and the rest of the line.
bool readLineStart(std::string_view t, size_t ms, size_t me, groupSpan* g) {
  auto tryFrom = [&](size_t p) { return readNameToEnd(t, p, ms, me, false, g); };
  size_t p = ms;
  while (p < me && isBlank(t[p])) ++p;
  if (t.substr(p, 6) == "export" && p + 6 < me && isBlank(t[p + 6])) {
    size_t q = p + 6;
    while (q < me && isBlank(t[q])) ++q;
    size_t n = q < me && isQuote(t[q]) ? q + 1 : q;
    if (n < me && static_cast<unsigned char>(t[n]) >= 0x80) return false;
    if (tryFrom(q)) return true;
  }
  return tryFrom(p);
}

// The groups of a directive line [ms, me): blanks, the name up to the first blank, blanks and
// the rest of the line.
bool readDirective(std::string_view t, size_t ms, size_t me, groupSpan* g) {
  size_t p = ms;
  while (p < me && isBlank(t[p])) ++p;
  const size_t ns = p;
  while (p < me && !isBlank(t[p])) ++p;
  const size_t ne = p;
  while (p < me && isBlank(t[p])) ++p;
  if (ne == ns || p >= me) return false;
  g[0] = {ms, me, true};
  g[1] = {ns, ne, true};
  g[2] = {p, me, true};
  g[3] = {};
  return true;
}

// The groups of a phrase assignment [ms, me): blanks, the words up to the blanks before the
// first separator, blanks and the rest of the line.
bool readPhrase(std::string_view t, size_t ms, size_t me, groupSpan* g) {
  size_t p = ms;
  while (p < me && isBlank(t[p])) ++p;
  const size_t ns = p;
  while (p < me && t[p] != '=' && t[p] != ':') ++p;
  if (p >= me) return false;
  size_t ne = p;
  while (ne > ns && isBlank(t[ne - 1])) --ne;
  size_t v = p + 1;
  while (v < me && isBlank(t[v])) ++v;
  if (ne == ns) return false;
  g[0] = {ms, me, true};
  g[1] = {ns, ne, true};
  g[2] = {v, me, true};
  g[3] = {};
  return true;
}

// Whether valid UTF-8 text has more than max characters.
bool charsOver(std::string_view t, size_t max) {
  if (t.size() <= max) return false;
  size_t n = 0;
  for (char c : t)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++n > max) return true;
  return false;
}

// Every match of re in text, as findAll gives them, for expressions whose matches are never
// empty. The search asks the expression for the whole match only and read() takes the groups
// off the match by its fixed structure: a capture engine over these large programs of Unicode
// classes costs many times the search itself. Where read() cannot tell, the capture engine
// reads that one match.
//
// With maxName, a match whose name (group 1) has more characters than that is dropped and the
// search goes on after the name: as a bounded repetition of the name would, since no match can
// begin inside a run of name characters.
template <typename Read, typename Fn>
void findByShape(const RE2& re, std::string_view text, Read&& read, Fn&& fn, size_t maxName = 0) {
  charText replaced;
  const bool valid = validUTF8(text);
  if (!valid) replaced = asCharText(text);
  const std::string_view t = valid ? text : std::string_view(replaced.text);
  auto back = [&](size_t off) { return valid ? off : replaced.orig[off]; };
  const re2::StringPiece whole(t.data(), t.size());
  const int n = std::min(re.NumberOfCapturingGroups() + 1, 4);
  std::vector<groupSpan> g(static_cast<size_t>(n));
  groupSpan buf[4];
  size_t pos = 0;
  while (pos < t.size()) {
    re2::StringPiece m;
    if (!re.Match(whole, pos, t.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t ms = static_cast<size_t>(m.data() - t.data());
    const size_t me = ms + m.size();
    pos = me > pos ? me : pos + 1;
    if (!read(t, ms, me, buf)) {
      re2::StringPiece sub[4];
      if (!re.Match(whole, ms, me, RE2::ANCHOR_BOTH, sub, n)) continue;
      for (int k = 0; k < n; ++k) {
        size_t a = static_cast<size_t>(sub[k].data() - t.data());
        buf[k] = {a, a + sub[k].size(), sub[k].data() != nullptr};
      }
    }
    if (maxName > 0 && charsOver(t.substr(buf[1].s, buf[1].e - buf[1].s), maxName)) {
      pos = buf[1].e;
      continue;
    }
    for (int k = 0; k < n; ++k) g[static_cast<size_t>(k)] = {back(buf[k].s), back(buf[k].e), buf[k].took};
    fn(g);
  }
}

}  // namespace

span nameSpan(size_t s, size_t e, std::string key, std::string group, std::string_view conf, std::string user) {
  span sp;
  sp.s = s;
  sp.e = e;
  sp.layer = layerName;
  sp.key = std::move(key);
  sp.group = std::move(group);
  sp.conf = std::string(conf);
  sp.user = std::move(user);
  return sp;
}

// The mid-line expression as written, with its bounded name: what the search of midLine and the
// bound together must give. Its DFA needs far more than the default memory.
const RE2& midLineBounded() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_max_mem(int64_t{256} << 20);
    return RE2(
        "(?:^|[^\\p{L}\\p{N}_.\\-])[\"']?([\\p{L}\\p{N}_.\\-]{1,64})[\"']?[ \\t]*([=:])[ \\t]*"
        "(\"(?:[^\"\\\\\\r\\n]|\\\\.)*\"|'[^'\\r\\n]*'|[^\\s,;&\"'<>)\\]}\\x00]+)",
        o);
  }();
  return re;
}

const re2::RE2& assignmentPattern(int which) {
  return which == 0 ? midLineBounded() : which == 1 ? pat().lineStart : which == 2 ? pat().directive : pat().phrase;
}

std::vector<std::vector<groupSpan>> assignmentMatches(int which, std::string_view text) {
  std::vector<std::vector<groupSpan>> all;
  auto add = [&](const std::vector<groupSpan>& g) { all.push_back(g); };
  if (which == 1) {
    findByShape(pat().lineStart, text, readLineStart, add);
    return all;
  }
  if (which == 2) {
    findByShape(pat().directive, text, readDirective, add);
    return all;
  }
  if (which == 3) {
    findByShape(pat().phrase, text, readPhrase, add);
    return all;
  }
  findByShape(
      pat().midLine, text, readMidLine, [&](const std::vector<groupSpan>& g) { all.push_back(g); }, maxMidLineName);
  return all;
}

std::string_view lineAround(std::string_view text, size_t off) {
  off = std::min(off, text.size());
  size_t s = off == 0 ? 0 : text.rfind('\n', off - 1);
  s = (off == 0 || s == std::string_view::npos) ? 0 : s + 1;
  size_t e = text.find('\n', off);
  if (e == std::string_view::npos) e = text.size();
  return text.substr(s, e - s);
}

byteRange trimValue(std::string_view text, size_t s, size_t e) {
  while (e > s && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
  while (s < e && isBlank(text[s])) ++s;
  if (s < e && (text[s] == '"' || text[s] == '\'')) {
    const char q = text[s];
    size_t i = s + 1;
    while (i < e && text[i] != q) i += (q == '"' && text[i] == '\\') ? 2 : 1;
    return {s + 1, std::min(i, e)};
  }
  while (e > s && (text[e - 1] == ';' || text[e - 1] == ',')) --e;
  while (e > s && isBlank(text[e - 1])) --e;
  return {s, e};
}

size_t cutNextAssignment(std::string_view text, size_t s, size_t e) {
  std::string_view v = sub(text, s, e);
  if (v.find(',') == std::string_view::npos) return e;
  size_t at = std::string_view::npos;
  findAll(pat().nextAssignment, v, [&](const std::vector<groupSpan>& g) {
    if (at == std::string_view::npos) at = g[0].s;
  });
  if (at == std::string_view::npos || at == 0) return e;
  if (!fullMatch(v.substr(0, at), pat().oneToken)) return e;
  size_t end = s + at;
  while (end > s && isWhite(text[end - 1]) && text[end - 1] != '\v' && text[end - 1] != '\f') --end;
  return end;
}

byteRange yamlBlock(std::string_view text, size_t lineStart, size_t valueEnd) {
  size_t indent = 0;
  while (lineStart + indent < text.size() && isBlank(text[lineStart + indent])) ++indent;
  size_t nl = text.find('\n', valueEnd);
  if (nl == std::string_view::npos) return {0, 0};
  const size_t start = nl + 1;
  size_t end = start;
  bool any = false;
  size_t pos = start;
  while (pos < text.size()) {
    size_t le = text.find('\n', pos);
    size_t lineEnd = le == std::string_view::npos ? text.size() : le;
    size_t ce = lineEnd;
    if (ce > pos && text[ce - 1] == '\r') --ce;
    size_t ind = 0;
    while (pos + ind < ce && isBlank(text[pos + ind])) ++ind;
    if (pos + ind < ce) {
      if (ind <= indent) break;
      end = ce;
      any = true;
    }
    pos = le == std::string_view::npos ? text.size() : le + 1;
  }
  if (!any) return {0, 0};
  size_t s = start;
  while (s < end && isBlank(text[s])) ++s;
  return {s, end};
}

void structureSpans(std::string_view text, bool logMode, std::vector<span>& out) {
  const patterns& p = pat();
  if (text.find("://") != std::string_view::npos) {
    findAll(p.url, text, [&](const std::vector<groupSpan>& g) {
      out.push_back(
          nameSpan(g[2].s, g[2].e, "url password", "password", "medium", std::string(sub(text, g[1].s, g[1].e))));
    });
  }
  // Query parameters and connection strings need an "=", the headers their names.
  const bool hasEq = text.find('=') != std::string_view::npos;
  if (hasEq) {
    findAll(p.query, text, [&](const std::vector<groupSpan>& g) {
      std::string key(sub(text, g[1].s, g[1].e));
      std::string group = base::asciiEqualFold(key, "password") ? "password" : "token";
      out.push_back(nameSpan(g[2].s, g[2].e, std::move(key), std::move(group), "medium"));
    });
  }
  if (containsFold(text, "authorization")) {
    findAll(p.auth, text, [&](const std::vector<groupSpan>& g) {
      std::string_view cred = sub(text, g[2].s, g[2].e);
      while (!cred.empty() && isBlank(cred.back())) cred.remove_suffix(1);
      if (g[1].took && inList(base::asciiLower(sub(text, g[1].s, g[1].e)), tokenAuthSchemes)) {
        size_t n = 0;
        while (n < cred.size() && tokenChar(cred[n])) ++n;
        cred = cred.substr(0, n);
      }
      if (!cred.empty()) out.push_back(nameSpan(g[2].s, g[2].s + cred.size(), "authorization", "token", "medium"));
    });
  }
  if (containsFold(text, "cookie")) {
    findAll(p.cookie, text, [&](const std::vector<groupSpan>& g) {
      if (g[1].e > g[1].s) out.push_back(nameSpan(g[1].s, g[1].e, "cookie", "token", "medium"));
    });
  }
  if (!hasEq) return;
  std::optional<byteRange> userLine;
  std::string lineUser;
  findAll(p.connMember, text, [&](const std::vector<groupSpan>& g) {
    std::string key(sub(text, g[1].s, g[1].e));
    std::string_view value = sub(text, g[2].s, g[2].e);
    if (base::asciiEqualFold(key, "pwd") && isAbsPath(trimSet(trimWhite(value), "\"'"))) return;
    size_t s = g[2].s, e = g[2].e;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      ++s;
      --e;
    } else {
      e = cutNextAssignment(text, s, e);
      if (logMode) {
        size_t stop = sub(text, s, e).find_first_of(" \t&");
        if (stop != std::string_view::npos) e = s + stop;
      }
    }
    // Members of one connection string share a line, and a line may be the whole file: its
    // user is looked up once.
    const size_t at = g[0].s;
    if (!userLine || at < userLine->first || at > userLine->second) {
      const std::string_view line = lineAround(text, at);
      const size_t ls = static_cast<size_t>(line.data() - text.data());
      userLine = byteRange{ls, ls + line.size()};
      lineUser.clear();
      findAll(p.connUser, line, [&](const std::vector<groupSpan>& u) {
        if (lineUser.empty() && u[1].took) lineUser = std::string(trimWhite(sub(line, u[1].s, u[1].e)));
      });
    }
    std::string user = lineUser;
    std::string group = base::asciiLower(key).starts_with('p') ? "password" : "token";
    out.push_back(nameSpan(s, e, std::move(key), std::move(group), "medium", std::move(user)));
  });
}

bool Engine::isPhraseWord(std::string_view name) const {
  thread_local nameWords w;
  splitNameInto(name, w);
  for (const auto& r : words)
    if (r.compact == w.joined) return true;
  return false;
}

void Engine::inlineSpans(std::string_view text, bool directives, std::string_view conf, std::vector<span>& out) const {
  const patterns& p = pat();
  auto assignAs = [&](std::string_view name, const nameVerdict& v, size_t vs, size_t ve) {
    if (!v.secret || v.keeps(sub(text, vs, ve))) return;
    auto [s, e] = trimValue(text, vs, ve);
    e = cutNextAssignment(text, s, e);
    out.push_back(nameSpan(s, e, std::string(name), v.group, conf));
  };
  auto assign = [&](std::string_view name, size_t vs, size_t ve) { assignAs(name, judgeName(name), vs, ve); };
  const bool assignments = containsAny(text, "=:");
  if (assignments) {
    findByShape(p.lineStart, text, readLineStart, [&](const std::vector<groupSpan>& g) {
      std::string_view sep = sub(text, g[2].s, g[2].e);
      std::string_view value = sub(text, g[3].s, g[3].e);
      if (sep == ":" && value.starts_with("//")) return;
      std::string_view name = sub(text, g[1].s, g[1].e);
      if (fullMatch(trimWhite(value), p.blockIndicator)) {
        auto [bs, be] = yamlBlock(text, g[0].s, g[3].e);
        if (be > bs) {
          nameVerdict v = judgeName(name);
          if (v.secret) out.push_back(nameSpan(bs, be, std::string(name), v.group, conf));
        }
        return;
      }
      assign(name, g[3].s, g[3].e);
    });
    inlineMidAt(text, 0, text.size(), conf, 2, out);
    phraseSpans(text, conf, out);
  }
  if (directives) {
    findByShape(p.directive, text, readDirective, [&](const std::vector<groupSpan>& g) {
      std::string_view name = sub(text, g[1].s, g[1].e);
      if (nameVerdict v = judgeName(name); v.secret)
        assignAs(name, v, g[2].s, g[2].e);
      else
        for (span& sp : leadingArgSpans(*this, text, g[2].s, g[2].e, conf)) out.push_back(std::move(sp));
    });
  }
}

void Engine::inlineMidAt(std::string_view text, size_t s, size_t e, std::string_view conf, int depth,
                         std::vector<span>& out) const {
  std::string_view range = sub(text, s, e);
  if (!containsAny(range, "=:")) return;
  // Nested ranges are searched after the walk, so that the outer match list is not disturbed.
  std::vector<byteRange> nested;
  findByShape(
      pat().midLine, range, readMidLine,
      [&](const std::vector<groupSpan>& g) {
        const size_t ns = s + g[1].s, ne = s + g[1].e;
        const size_t sepAt = s + g[2].s;
        size_t vs = s + g[3].s, ve = s + g[3].e;
        const size_t rawEnd = ve;
        if (ve > vs && (text[vs] == '"' || text[vs] == '\'')) {
          ++vs;
          --ve;
          if (ve < vs) ve = vs;
        }
        std::string_view value = sub(text, vs, ve);
        if (value.find_first_not_of('=') == std::string_view::npos) return;
        if (ns > 0) {
          const char before = text[ns - 1];
          const char sep = text[sepAt];
          if ((before == '/' || before == '\\') && sep == ':' && sepAt + 1 < text.size() && text[sepAt + 1] == ' ')
            return;
          if (before == '(' && rawEnd < text.size() && text[rawEnd] == ')' && inList(base::asciiLower(value), pamWords))
            return;
        }
        std::string_view name = sub(text, ns, ne);
        nameVerdict v = judgeName(name);
        if (v.secret) {
          if (!v.keeps(value)) out.push_back(nameSpan(vs, ve, std::string(name), v.group, conf));
          return;
        }
        if (depth > 1 && containsAny(value, "=:")) nested.push_back({vs, ve});
      },
      maxMidLineName);
  for (auto [a, b] : nested) inlineMidAt(text, a, b, conf, depth - 1, out);
}

void Engine::phraseSpans(std::string_view text, std::string_view conf, std::vector<span>& out) const {
  if (!containsAny(text, "=:")) return;
  findByShape(pat().phrase, text, readPhrase, [&](const std::vector<groupSpan>& g) {
    std::string_view name = sub(text, g[1].s, g[1].e);
    if (!isPhraseWord(name)) return;
    nameVerdict v = judgeName(name);
    if (!v.secret) return;
    auto [s, e] = trimValue(text, g[2].s, g[2].e);
    if (e <= s || v.keeps(sub(text, s, e))) return;
    out.push_back(nameSpan(s, e, std::string(name), v.group, conf));
  });
}

}  // namespace halvarine::mask
