#include "internal/mask/inline.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "internal/base/perthread.h"
#include "internal/base/text.h"
#include "internal/mask/formatspans.h"
#include "internal/mask/re.h"
#include "internal/mask/scan_yaml.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {

namespace {

using re2::RE2;

constexpr std::array<std::string_view, 10> pamWords = {"auth",         "account",      "password",     "session",
                                                       "chauthtok",    "setcred",      "authenticate", "acct_mgmt",
                                                       "open_session", "close_session"};
constexpr std::array<std::string_view, 5> tokenAuthSchemes = {"basic", "bearer", "token", "ntlm", "negotiate"};

constexpr size_t kMaxMidLineName = 64;

struct patterns {
  // The host starts after the last "@" of the authority, so a password may hold "@" (written
  // unencoded, as people do); after the first "@" the authority cannot hold "?" or "#".
  RE2 url{"[A-Za-z][A-Za-z0-9+.-]*://([^:@/\\s\"'<>]*):([^@/\\s\"'<>]*(?:@[^@/?#\\s\"'<>]*)*)@"};
  // Query parameters whose name the name judgement reads (beyond the fixed list above).
  RE2 queryAny{"[?&]([A-Za-z0-9_.\\-\\[\\]]{1,64})=([^&#;\\s\"'<>]*)"};
  RE2 query{
      "(?i)[?&;](sig|signature|token|access_token|api_key|apikey|key|password|secret|x-amz-signature|"
      "x-amz-credential)=([^&#;\\s\"'<>]*)"};
  RE2 auth{
      "(?i)\\b(?:proxy-)?authorization\\b[\"']?(?:[ \\t]*[:=][ \\t]*|[ \\t]+[\"'])[\"']?[ \\t]*"
      "(?:(basic|bearer|digest|ntlm|negotiate|token)\\s+)?([^\\r\\n\"';]*)"};
  RE2 cookie{"(?i)\\b(?:set-)?cookie[\"']?[ \\t]*:[ \\t]*([^\\r\\n]*)"};
  RE2 digestResponse{"(?i)\\bresponse[ \\t]*=[ \\t]*\"?([0-9A-Fa-f]{8,})"};
  RE2 connMember{
      "(?i)(?:^|[;\"'\\s])\\s*(password|pwd|accountkey|sharedaccesskey|sharedaccesssignature|client\\s*secret)"
      "[ \\t]*=[ \\t]*('[^']*'|\"[^\"]*\"|'[^'\\r\\n]*|\"[^\"\\r\\n]*|[^;\"'\\r\\n]*)"};
  // Any member of a semicolon-separated list, for the names the name judgement reads.
  RE2 connAny{
      "(?:^|[;\"'])[ \\t]*([A-Za-z][A-Za-z0-9_.-]*(?:[ \\t]+[A-Za-z][A-Za-z0-9_.-]*){0,2})[ \\t]*=[ \\t]*"
      "('[^']*'|\"[^\"]*\"|'[^'\\r\\n]*|\"[^\"\\r\\n]*|[^;\"'\\r\\n]*)"};
  RE2 connUser{"(?i)(?:^|[;\"'\\s])\\s*(?:user\\s*id|uid|user|username)[ \\t]*=[ \\t]*([^;\"'\\r\\n]*)"};
  RE2 lineStart{
      "(?m)^[ \\t]*(?:(?:export|(?i:set))[ \\t]+)?[\"']?([\\p{L}\\p{N}_.\\-\\[\\]]+)[\"']?[ \\t]*([=:])[ "
      "\\t]*([^\\r\\n]*)"};
  RE2 blockIndicator{"^[|>][+-]?[0-9]?\\s*(#.*)?$"};
  // The mid-line expression bounds the name to 64 characters. Written as a repetition over the
  // Unicode classes, that bound makes a program of 87,000 instructions whose DFA runs out of
  // memory on text in other scripts and crawls even with 256 MiB. The search therefore takes
  // names of any length and midLineMatches drops those over the bound, which is the same.
  RE2 midLine{
      "(?:^|[^\\p{L}\\p{N}_.\\-])[\"']?([\\p{L}\\p{N}_.\\-]+)[\"']?[ \\t]*([=:])[ \\t]*"
      "(\"(?:[^\"\\\\\\r\\n]|\\\\.)*\"|'[^'\\r\\n]*'|\"(?:[^\"\\\\\\r\\n]|\\\\.)*|'[^'\\r\\n]*|"
      "[^\\s,;&\"'<>)\\]}\\x00]+)"};
  RE2 phrase{
      "(?m)^[ \\t]*(\\p{L}[\\p{L}\\p{N}_.\\-]*(?:[ \\t]+[\\p{L}\\p{N}_.\\-]+){1,3})[ \\t]*[=:][ \\t]*([^\\r\\n]*)"};
  RE2 directive{"(?m)^[ \\t]*([\\p{L}\\p{N}_.\\-]+)[ \\t]+([^\\s=:#][^\\r\\n]*)"};
  RE2 assignmentStart{"^[A-Za-z_][A-Za-z0-9_.-]*[ \\t]*="};
  // A call whose first argument is a quoted name and whose second a quoted value:
  // define('DB_PASSWORD', 'value'), set("api_key", "value").
  RE2 call{
      "\\([ \\t]*[\"']([A-Za-z_][A-Za-z0-9_.-]{0,63})[\"'][ \\t]*,[ \\t]*"
      "(\"(?:[^\"\\\\\\r\\n]|\\\\.)*\"|'(?:[^'\\\\\\r\\n]|\\\\.)*')"};
  RE2 nextAssignment{",\\s*[A-Za-z_][A-Za-z0-9_]*\\s*="};
  RE2 blankMember{"^[ \\t]+[A-Za-z_][A-Za-z0-9_]*[ \\t]*="};
  // Code that reads a value kept elsewhere: a path through an environment object
  // (process.env.X, import.meta.env.X), a subscript of one (os.environ['X'], $_ENV["X"]), or
  // a call whose arguments open with a quoted name (os.getenv('X'), config.get("db.pw", ...)).
  RE2 envPath{"(?i)^[A-Za-z_$][\\w$]*(?:\\.[A-Za-z_$][\\w$]*)*\\.(?:env|environ)(?:\\.[A-Za-z_$][\\w$]*)+$"};
  RE2 envSubscript{
      "(?i)^(?:[A-Za-z_$][\\w$]*\\.)*\\$?_?(?:env|environ|config|settings?)\\[\\s*[\"'][^\"']*[\"']\\s*\\]$"};
  RE2 getterCall{"(?i)^([A-Za-z_$][\\w$]*(?:\\.[A-Za-z_$][\\w$]*)*)\\(\\s*[\"']"};
  RE2 variable{"^\\$\\([A-Za-z_][A-Za-z0-9_.]*\\)$|^%[A-Za-z_][A-Za-z0-9_()]*%$"};
  // What a search for unquoted values keeps of a call or a subscript: the part before its quote.
  RE2 callOpening{"^[A-Za-z_$][\\w$]*(?:\\.[A-Za-z_$][\\w$]*)*[(\\[]$"};
  RE2 oneToken{"^\\S+(?:\\s+[A-Z][A-Z_]*)*\\s*$"};
};

const patterns& pat() {
  static const replicas<patterns> p;
  return p.get();
}

// The characters of a one-token credential: "^[A-Za-z0-9._~+/=-]+".
bool tokenChar(char c) {
  // "$" too: generated tokens hold it, and a token cut at it leaves its rest in clear.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("._~+/=-$").find(c) != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isQuote(char c) { return c == '"' || c == '\''; }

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
  // "export" of a shell, or the "set" of a batch file in any case.
  size_t word = t.substr(p, 6) == "export" ? 6 : base::asciiEqualFold(t.substr(p, 3), "set") ? 3 : 0;
  if (word > 0 && p + word < me && isBlank(t[p + word])) {
    size_t q = p + word;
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

// The name characters of the assignment expressions ([\p{L}\p{N}_.\-]) among ASCII bytes.
bool asciiNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

size_t skipBlanks(std::string_view t, size_t p) {
  while (p < t.size() && isBlank(t[p])) ++p;
  return p;
}

size_t skipName(std::string_view t, size_t p) {
  while (p < t.size() && asciiNameChar(t[p])) ++p;
  return p;
}

}  // namespace

// Each part of the expression is a run of one class of bytes that the next part cannot begin
// with, so on ASCII text the one way it can match is read off by walking the runs.
bool mayBeDirectiveLine(std::string_view t) {
  if (!asciiText(t)) return true;
  const size_t name = skipBlanks(t, 0);
  const size_t blanks = skipName(t, name);
  if (blanks == name || blanks == t.size() || !isBlank(t[blanks])) return false;
  const size_t value = skipBlanks(t, blanks);
  if (value == t.size()) return false;
  const char c = t[value];
  return c != '\n' && c != '\r' && c != '\f' && c != '=' && c != ':' && c != '#';
}

bool mayBePhraseLine(std::string_view t) {
  if (!asciiText(t)) return true;
  size_t p = skipBlanks(t, 0);
  if (p == t.size() || !((t[p] >= 'A' && t[p] <= 'Z') || (t[p] >= 'a' && t[p] <= 'z'))) return false;
  p = skipName(t, p);
  int more = 0;
  for (;;) {
    const size_t next = skipBlanks(t, p);
    const size_t end = skipName(t, next);
    if (end == next) {
      p = next;
      break;
    }
    ++more;
    p = end;
  }
  return more >= 1 && more <= 3 && p < t.size() && (t[p] == '=' || t[p] == ':');
}

namespace {

// The bytes that end an unquoted mid-line value: [^\s,;&"'<>)\]}\x00]+, RE2's \s being
// [\t\n\f\r ]. A table: the test is made for every byte of every value.
struct valueStops {
  bool stop[256] = {};
  constexpr valueStops() {
    for (char c : std::string_view(" \t\n\f\r,;&\"'<>)]}\0", 16)) stop[static_cast<unsigned char>(c)] = true;
  }
};
constexpr valueStops kValueStops;

// The search of the mid-line expression (patterns::midLine) over ASCII text. Each part of the
// expression is a run of one class of bytes that the next part cannot begin with, so at each
// place a match may begin (the text's start, or any byte that is no name character) there is
// one way to read it, taken part by part as the expression's order of preference gives it.
bool searchMidLineAscii(std::string_view t, size_t pos, size_t& ms, size_t& me) {
  const size_t n = t.size();
  // The value from v (patterns::midLine's five alternatives, in order); its end, or npos.
  auto valueEnd = [&](size_t v) -> size_t {
    if (v >= n) return std::string_view::npos;
    const char q = t[v];
    if (q == '"') {
      size_t i = v + 1;
      while (i < n && t[i] != '"' && t[i] != '\r' && t[i] != '\n') {
        if (t[i] == '\\') {
          if (i + 1 >= n || t[i + 1] == '\n') break;
          i += 2;
        } else {
          ++i;
        }
      }
      return i < n && t[i] == '"' ? i + 1 : i;
    }
    if (q == '\'') {
      size_t i = v + 1;
      while (i < n && t[i] != '\'' && t[i] != '\r' && t[i] != '\n') ++i;
      return i < n && t[i] == '\'' ? i + 1 : i;
    }
    size_t i = v;
    while (i < n && !kValueStops.stop[static_cast<unsigned char>(t[i])]) ++i;
    return i > v ? i : std::string_view::npos;
  };
  // The rest of a match from p, after its delimiter: its end, or npos.
  auto restAt = [&](size_t p) -> size_t {
    if (p < n && isQuote(t[p])) ++p;
    const size_t end = skipName(t, p);
    if (end == p) return std::string_view::npos;
    p = end;
    if (p < n && isQuote(t[p])) ++p;
    p = skipBlanks(t, p);
    if (p >= n || (t[p] != '=' && t[p] != ':')) return std::string_view::npos;
    return valueEnd(skipBlanks(t, p + 1));
  };
  for (size_t s = pos; s < n; ++s) {
    if (s == 0) {
      if (size_t e = restAt(0); e != std::string_view::npos) {
        ms = 0;
        me = e;
        return true;
      }
    }
    if (asciiNameChar(t[s])) continue;
    if (size_t e = restAt(s + 1); e != std::string_view::npos) {
      ms = s;
      me = e;
      return true;
    }
  }
  return false;
}

// The search of the line-start expression (patterns::lineStart) over ASCII text, read as
// searchMidLineAscii reads the mid-line one: at each line's start, the assignment after "export"
// or "set" (in any case) and blanks, or else the assignment of the line's first word.
bool searchLineStartAscii(std::string_view t, size_t pos, size_t& ms, size_t& me) {
  const size_t n = t.size();
  auto nameChar = [](char c) { return asciiNameChar(c) || c == '[' || c == ']'; };
  auto restAt = [&](size_t p) -> size_t {
    if (p < n && isQuote(t[p])) ++p;
    size_t end = p;
    while (end < n && nameChar(t[end])) ++end;
    if (end == p) return std::string_view::npos;
    p = end;
    if (p < n && isQuote(t[p])) ++p;
    p = skipBlanks(t, p);
    if (p >= n || (t[p] != '=' && t[p] != ':')) return std::string_view::npos;
    p = skipBlanks(t, p + 1);
    while (p < n && t[p] != '\r' && t[p] != '\n') ++p;
    return p;
  };
  for (size_t s = pos; s < n;) {
    if (s == 0 || t[s - 1] == '\n') {
      const size_t p = skipBlanks(t, s);
      const std::string_view rest = t.substr(p);
      const size_t word = rest.starts_with("export") ? 6 : base::asciiEqualFold(rest.substr(0, 3), "set") ? 3 : 0;
      size_t e = std::string_view::npos;
      if (word > 0 && p + word < n && isBlank(t[p + word])) e = restAt(skipBlanks(t, p + word));
      if (e == std::string_view::npos) e = restAt(p);
      if (e != std::string_view::npos) {
        ms = s;
        me = e;
        return true;
      }
    }
    const size_t nl = t.find('\n', s);
    if (nl == std::string_view::npos) break;
    s = nl + 1;
  }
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
//
// keepLong, when given, keeps a match whose name is over the bound after all when it answers
// true for the name.
//
// With lineStarts, re is an expression every match of which begins at a line start ((?m)^):
// in a text without a line feed only a match at its first byte can be one, and the search for
// it is anchored there, which spares the expression's search for where a match begins.
//
// mayStart, with lineStarts, answers false for a text without a line feed in which re cannot
// match at the first byte: the search is then not made.
//
// asciiSearch, for a text of ASCII bytes alone, finds the next match from pos in place of the
// expression's search: true with [ms, me), false when there is none.
using asciiSearchFn = bool (*)(std::string_view t, size_t pos, size_t& ms, size_t& me);
template <typename Read, typename Fn>
void findByShape(const RE2& re, std::string_view text, Read&& read, Fn&& fn, size_t maxName = 0,
                 const std::function<bool(std::string_view)>& keepLong = {}, bool lineStarts = false,
                 bool (*mayStart)(std::string_view) = nullptr, asciiSearchFn asciiSearch = nullptr) {
  // An ASCII line that cannot begin a match is passed by before anything is made for the search
  // (its text is its own repaired form, so the test below reads the same bytes).
  const bool ascii = asciiText(text);
  if (lineStarts && mayStart && ascii && text.find('\n') == std::string_view::npos && !mayStart(text)) return;
  charText own;
  // ASCII text is valid UTF-8, and its own repaired form.
  const bool valid = ascii || validUTF8(text);
  const charText* replaced = valid ? nullptr : &repairedOf(text, own);
  const std::string_view t = valid ? text : std::string_view(replaced->text);
  auto back = [&](size_t off) { return valid ? off : replaced->orig[off]; };
  const re2::StringPiece whole(t.data(), t.size());
  const int n = std::min(re.NumberOfCapturingGroups() + 1, 4);
  borrowed<groupSpan> groupBuf;
  std::vector<groupSpan>& g = *groupBuf;
  g.resize(static_cast<size_t>(n));
  groupSpan buf[4];
  size_t pos = 0;
  bool anchored = lineStarts && t.find('\n') == std::string_view::npos;
  if (anchored && mayStart && !mayStart(t)) return;
  if (asciiSearch && !ascii) asciiSearch = nullptr;
  while (pos < t.size()) {
    size_t ms = 0, me = 0;
    if (asciiSearch) {
      if (!asciiSearch(t, pos, ms, me)) break;
    } else {
      re2::StringPiece m;
      if (!re.Match(whole, pos, t.size(), anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, &m, 1)) break;
      ms = static_cast<size_t>(m.data() - t.data());
      me = ms + m.size();
    }
    anchored = false;
    pos = me > pos ? me : pos + 1;
    if (!read(t, ms, me, buf)) {
      re2::StringPiece sub[4];
      if (!re.Match(whole, ms, me, RE2::ANCHOR_BOTH, sub, n)) continue;
      for (int k = 0; k < n; ++k) {
        size_t a = static_cast<size_t>(sub[k].data() - t.data());
        buf[k] = {a, a + sub[k].size(), sub[k].data() != nullptr};
      }
    }
    if (maxName > 0 && charsOver(t.substr(buf[1].s, buf[1].e - buf[1].s), maxName) &&
        !(keepLong && keepLong(t.substr(buf[1].s, buf[1].e - buf[1].s)))) {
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

namespace {

// nameSpan made in its place at the end of out: the records are large, and a file's secret
// words give one for nearly every line read.
void addNameSpan(std::vector<span>& out, size_t s, size_t e, std::string_view key, std::string_view group,
                 std::string_view conf) {
  span& sp = out.emplace_back();
  sp.s = s;
  sp.e = e;
  sp.layer = layerName;
  sp.key = key;
  sp.group = group;
  sp.conf = conf;
}

}  // namespace

// The mid-line expression as written, with its bounded name: what the search of midLine and the
// bound together must give. Its DFA needs far more than the default memory.
const RE2& midLineBounded() {
  static const sharedReOpts re(
      "(?:^|[^\\p{L}\\p{N}_.\\-])[\"']?([\\p{L}\\p{N}_.\\-]{1,64})[\"']?[ \\t]*([=:])[ \\t]*"
      "(\"(?:[^\"\\\\\\r\\n]|\\\\.)*\"|'[^'\\r\\n]*'|\"(?:[^\"\\\\\\r\\n]|\\\\.)*|'[^'\\r\\n]*|"
      "[^\\s,;&\"'<>)\\]}\\x00]+)",
      [] {
        RE2::Options o;
        o.set_max_mem(int64_t{256} << 20);
        return o;
      }());
  return re.get();
}

const re2::RE2& assignmentPattern(int which) {
  return which == 0 ? midLineBounded() : which == 1 ? pat().lineStart : which == 2 ? pat().directive : pat().phrase;
}

std::vector<std::vector<groupSpan>> assignmentMatches(int which, std::string_view text) {
  std::vector<std::vector<groupSpan>> all;
  auto add = [&](const std::vector<groupSpan>& g) { all.push_back(g); };
  if (which == 1) {
    findByShape(pat().lineStart, text, readLineStart, add, 0, {}, true, nullptr, searchLineStartAscii);
    return all;
  }
  if (which == 2) {
    findByShape(pat().directive, text, readDirective, add, 0, {}, true, mayBeDirectiveLine);
    return all;
  }
  if (which == 3) {
    findByShape(pat().phrase, text, readPhrase, add, 0, {}, true, mayBePhraseLine);
    return all;
  }
  findByShape(
      pat().midLine, text, readMidLine, [&](const std::vector<groupSpan>& g) { all.push_back(g); }, kMaxMidLineName, {},
      false, nullptr, searchMidLineAscii);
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
    // A triple-quoted value (Python, Grafana's ini) runs to its closing triple quote.
    const std::string_view triple = q == '"' ? "\"\"\"" : "\'\'\'";
    if (sub(text, s, e).starts_with(triple)) {
      const size_t close = sub(text, s + 3, e).find(triple);
      return {s + 3, close == std::string_view::npos ? e : s + 3 + close};
    }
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

namespace {

// The arguments of a call that opens at p (just after its "("), read up to its closing ")"
// outside quotes: each argument's range, blanks trimmed, quotes kept. False when it does not
// close.
bool callArgs(std::string_view v, size_t p, std::vector<byteRange>& args, size_t& close) {
  size_t at = p;
  int depth = 0;
  for (size_t i = p; i < v.size(); ++i) {
    const char c = v[i];
    if (isQuote(c)) {
      size_t q = i + 1;
      while (q < v.size() && v[q] != c) q += (v[q] == '\\') ? 2 : 1;
      i = std::min(q, v.size());
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0 && (c == ',' || c == ')')) {
      size_t a = at, b = i;
      while (a < b && isBlank(v[a])) ++a;
      while (b > a && isBlank(v[b - 1])) --b;
      args.emplace_back(a, b);
      at = i + 1;
      if (c == ')') {
        close = i;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace {

// The bytes mayBeExpression stops at: 1 for a sign that makes a value more than a literal, 2 for
// the first byte of " or " and of "env" in either case.
struct expressionSigns {
  uint8_t of[256] = {};
  constexpr expressionSigns() {
    for (unsigned char c : {'|', '?', '(', '['}) of[c] = 1;
    for (unsigned char c : {' ', 'e', 'E'}) of[c] = 2;
  }
};
constexpr expressionSigns kExpressionSigns;

}  // namespace

bool mayBeExpression(std::string_view v) {
  const size_t n = v.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t sign = kExpressionSigns.of[static_cast<unsigned char>(v[i])];
    if (sign == 0) continue;
    if (sign == 1) return true;
    if (v[i] == ' ' ? v.substr(i, 4) == " or " : i + 3 <= n && (v[i + 1] | 0x20) == 'n' && (v[i + 2] | 0x20) == 'v')
      return true;
  }
  return false;
}

std::optional<byteRange> literalOf(std::string_view text, size_t s, size_t e) {
  const std::string_view v = sub(text, s, e);
  if (v.empty() || isQuote(v.front())) return byteRange{s, e};
  // A template's expression or a variable of the shell or of cmd: a reference to a secret kept
  // elsewhere ({{ .Values.db.password }}, ${{ secrets.DB_PASSWORD }}, $(DbPassword), %DB_PW%).
  if (v.starts_with("{{") || v.starts_with("${{")) return std::nullopt;
  if ((v.front() == '$' || v.front() == '%') && fullMatch(v, pat().variable)) return std::nullopt;
  // Shell parameter expansion with a default: ${NAME:-default}, ${NAME-default}, ${NAME:=...}.
  if (v.starts_with("${")) {
    size_t n = 2;
    while (n < v.size() && (std::isalnum(static_cast<unsigned char>(v[n])) || v[n] == '_')) ++n;
    const size_t close = v.find('}', n);
    const size_t end = close == std::string_view::npos ? v.size() : close;
    size_t op = n;
    if (op < end && v[op] == ':') ++op;
    const bool whole = close == std::string_view::npos || close + 1 == v.size();
    if (n > 2 && whole && op < end && (v[op] == '-' || v[op] == '=')) {
      auto [ds, de] = trimValue(text, s + op + 1, s + end);
      return de > ds ? byteRange{ds, de} : byteRange{s, e};
    }
    // ${NAME} alone reads the secret from the environment.
    if (n > 2 && whole && n == end) return std::nullopt;
    return byteRange{s, e};
  }
  // Most values are plain literals: no operator, call or subscript, no environment object.
  if (!mayBeExpression(v)) return byteRange{s, e};
  // A quoted literal after a fallback operator: the last one.
  for (std::string_view op : {"||", "??", " or "}) {
    const size_t at = v.rfind(op);
    if (at == std::string_view::npos) continue;
    size_t q = at + op.size();
    while (q < v.size() && isBlank(v[q])) ++q;
    if (q < v.size() && isQuote(v[q])) {
      auto [ls, le] = trimValue(text, s + q, e);
      return byteRange{ls, le};
    }
  }
  const patterns& p = pat();
  if (fullMatch(v, p.envPath) || fullMatch(v, p.envSubscript) || fullMatch(v, p.callOpening)) return std::nullopt;
  if (partialMatch(v, p.getterCall)) {
    // A getter names what it reads with its first argument; a later literal is its default.
    const size_t open = v.find('(');
    std::vector<byteRange> args;
    size_t close = 0;
    if (callArgs(v, open + 1, args, close) && trimWhite(v.substr(close + 1)).empty()) {
      const std::string callee = base::asciiLower(v.substr(0, open));
      const bool getter = callee.find("env") != std::string::npos || callee.find("config") != std::string::npos ||
                          callee.find("setting") != std::string::npos || callee.ends_with("get");
      if (getter) {
        if (args.size() >= 2 && args.back().second > args.back().first && isQuote(v[args.back().first])) {
          auto [ls, le] = trimValue(text, s + args.back().first, s + args.back().second);
          return byteRange{ls, le};
        }
        return std::nullopt;
      }
    }
  }
  return byteRange{s, e};
}

namespace {

// The value of a connection-string member [s, e) as its span covers it: inside its quotes (to
// the line's end when the quote does not close), else cut before a following assignment and,
// in log mode, at the first blank or "&".
byteRange memberValue(std::string_view text, size_t s, size_t e, bool logMode) {
  std::string_view value = sub(text, s, e);
  if (!value.empty() && isQuote(value.front())) {
    if (value.size() >= 2 && value.back() == value.front()) return {s + 1, e - 1};
    return {s + 1, e};
  }
  e = cutNextAssignment(text, s, e);
  // A list whose members blanks part (libpq's host=db user=u password=pw sslmode=require): a
  // value of one word ends before the next member.
  std::string_view cut = sub(text, s, e);
  if (size_t blank = cut.find_first_of(" \t"); blank != std::string_view::npos) {
    const std::string_view rest = cut.substr(blank);
    if (partialMatch(rest, pat().blankMember)) e = s + blank;
  }
  if (logMode) {
    size_t stop = sub(text, s, e).find_first_of(" \t&");
    if (stop != std::string_view::npos) e = s + stop;
  }
  return {s, e};
}

bool fixedQueryName(std::string_view name) {
  static constexpr std::array<std::string_view, 11> fixed = {
      "sig", "signature", "token",  "access_token",    "api_key",         "apikey",
      "key", "password",  "secret", "x-amz-signature", "x-amz-credential"};
  for (auto f : fixed)
    if (base::asciiEqualFold(name, f)) return true;
  return false;
}

bool fixedMemberName(std::string_view name) {
  std::string low = base::asciiLower(name);
  std::erase_if(low, [](char c) { return c == ' ' || c == '\t'; });
  return low == "password" || low == "pwd" || low == "accountkey" || low == "sharedaccesskey" ||
         low == "sharedaccesssignature" || low == "clientsecret";
}

// RE2's case folding lets "k" match the Kelvin sign (U+212A): a header name written with it is
// still a header name, and the ASCII pre-check must not pass it by.
bool mayHoldCookie(std::string_view text) {
  return containsFold(text, "cookie") || text.find("\xE2\x84\xAA") != std::string_view::npos;
}

}  // namespace

bool mayHoldConnMember(std::string_view text) {
  if (!asciiText(text)) return true;
  // Read back from each "=": blanks, then one of the names (client and secret with white space
  // between them or none), which follows the text's start, a quote, a ";" or white space (the
  // expression's \s*, when it takes any, ends in white space too).
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  auto endsWith = [&](size_t end, std::string_view w) {
    return end >= w.size() && base::asciiEqualFold(text.substr(end - w.size(), w.size()), w);
  };
  auto begins = [&](size_t at) {
    return at == 0 || white(text[at - 1]) || text[at - 1] == ';' || text[at - 1] == '"' || text[at - 1] == '\'';
  };
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    size_t end = eq;
    while (end > 0 && isBlank(text[end - 1])) --end;
    // Every name ends in d, y, e or t, in either case: most "=" of a file follow other names,
    // and are passed by on their last letter.
    if (end == 0) continue;
    const char last = static_cast<char>(text[end - 1] | 0x20);
    if (last != 'd' && last != 'y' && last != 'e' && last != 't') continue;
    for (std::string_view w : {std::string_view("password"), std::string_view("pwd"), std::string_view("accountkey"),
                               std::string_view("sharedaccesskey"), std::string_view("sharedaccesssignature")})
      if (endsWith(end, w) && begins(end - w.size())) return true;
    if (endsWith(end, "secret")) {
      size_t at = end - 6;
      while (at > 0 && white(text[at - 1])) --at;
      if (endsWith(at, "client") && begins(at - 6)) return true;
    }
  }
  return false;
}

const re2::RE2& connMemberPattern() { return pat().connMember; }

void structureSpans(std::string_view text, bool logMode, std::vector<span>& out, const Engine* e, uint32_t anchors) {
  const patterns& p = pat();
  if ((anchors & anchorUrl) && text.find("://") != std::string_view::npos) {
    findAll(p.url, text, [&](const std::vector<groupSpan>& g) {
      out.push_back(
          nameSpan(g[2].s, g[2].e, "url password", "password", "medium", std::string(sub(text, g[1].s, g[1].e))));
    });
  }
  // Query parameters and connection strings need an "=", the headers their names.
  const bool hasEq = text.find('=') != std::string_view::npos;
  if (hasEq && (anchors & anchorQuery)) {
    findAll(p.query, text, [&](const std::vector<groupSpan>& g) {
      std::string key(sub(text, g[1].s, g[1].e));
      std::string group = base::asciiEqualFold(key, "password") ? "password" : "token";
      out.push_back(nameSpan(g[2].s, g[2].e, std::move(key), std::move(group), "medium"));
    });
  }
  if (hasEq && (anchors & anchorWord)) {
    if (e && (text.find('?') != std::string_view::npos || text.find('&') != std::string_view::npos)) {
      findAll(p.queryAny, text, [&](const std::vector<groupSpan>& g) {
        std::string_view name = sub(text, g[1].s, g[1].e);
        if (fixedQueryName(name)) return;
        nameVerdict v = e->judgeNameValue(name, sub(text, g[2].s, g[2].e));
        if (!v.secret && base::asciiEqualFold(name, "auth")) {
          // In a URL's query (Redis and session save paths, ?auth=) a bare auth carries the
          // password itself; only a mode word or a flag stays in clear (booleans stay under
          // every name).
          v.secret = true;
          v.group = "password";
          v.setting = true;
        }
        if (!v.secret || g[2].e == g[2].s || v.keeps(sub(text, g[2].s, g[2].e))) return;
        addNameSpan(out, g[2].s, g[2].e, name, v.group, "medium");
      });
    }
  }
  if ((anchors & anchorAuth) && containsFold(text, "authorization")) {
    findAll(p.auth, text, [&](const std::vector<groupSpan>& g) {
      std::string_view cred = sub(text, g[2].s, g[2].e);
      while (!cred.empty() && isBlank(cred.back())) cred.remove_suffix(1);
      const std::string scheme = g[1].took ? base::asciiLower(sub(text, g[1].s, g[1].e)) : std::string();
      if (g[1].took && inList(scheme, tokenAuthSchemes)) {
        size_t n = 0;
        while (n < cred.size() && tokenChar(cred[n])) ++n;
        cred = cred.substr(0, n);
      }
      if (!cred.empty()) out.push_back(nameSpan(g[2].s, g[2].s + cred.size(), "authorization", "token", "medium"));
      if (scheme == "digest") {
        // The quoted parameters end the credential at their first quote; the response hash
        // stands later on the line.
        const std::string_view line = lineAround(text, g[2].s);
        const size_t ls = static_cast<size_t>(line.data() - text.data());
        const std::string_view rest = line.substr(g[2].s - ls);
        findAll(p.digestResponse, rest, [&](const std::vector<groupSpan>& r) {
          out.push_back(nameSpan(g[2].s + r[1].s, g[2].s + r[1].e, "authorization", "token", "medium"));
        });
      }
    });
  }
  if ((anchors & anchorCookie) && mayHoldCookie(text)) {
    findAll(p.cookie, text, [&](const std::vector<groupSpan>& g) {
      size_t s = g[1].s, e = g[1].e;
      // A quoted header value (a JSON or Python log of headers) ends at its closing quote.
      if (s < e && isQuote(text[s])) {
        size_t close = text.find(text[s], s + 1);
        ++s;
        if (close != std::string_view::npos && close < e) e = close;
      }
      if (e > s) out.push_back(nameSpan(s, e, "cookie", "token", "medium"));
    });
  }
  if (!hasEq) return;
  std::optional<byteRange> userLine;
  std::string lineUser;
  auto userOf = [&](size_t at) {
    // Members of one connection string share a line, and a line may be the whole file: its
    // user is looked up once.
    if (!userLine || at < userLine->first || at > userLine->second) {
      const std::string_view line = lineAround(text, at);
      const size_t ls = static_cast<size_t>(line.data() - text.data());
      userLine = byteRange{ls, ls + line.size()};
      lineUser.clear();
      findAll(p.connUser, line, [&](const std::vector<groupSpan>& u) {
        if (!lineUser.empty() || !u[1].took) return;
        std::string_view user = trimWhite(sub(line, u[1].s, u[1].e));
        // Members that blanks part: the user is one word.
        if (size_t blank = user.find_first_of(" \t");
            blank != std::string_view::npos && partialMatch(user.substr(blank), p.blankMember))
          user = user.substr(0, blank);
        lineUser = std::string(user);
      });
    }
    return lineUser;
  };
  if ((anchors & anchorConn) && mayHoldConnMember(text))
    findAll(p.connMember, text, [&](const std::vector<groupSpan>& g) {
      std::string key(sub(text, g[1].s, g[1].e));
      std::string_view value = sub(text, g[2].s, g[2].e);
      if (base::asciiEqualFold(key, "pwd") && isAbsPath(trimSet(trimWhite(value), "\"'"))) return;
      const bool quoted = !value.empty() && isQuote(value.front());
      auto [s, end] = memberValue(text, g[2].s, g[2].e, logMode);
      // An unquoted value with a fallback operator is code, not a member of a list (password =
      // process.env.DB_PASSWORD || "..."): its secret is the literal it falls back to.
      if (!quoted && (value.find("||") != std::string_view::npos || value.find("??") != std::string_view::npos)) {
        const size_t le = std::min(text.size(), text.find_first_of("\r\n", g[2].s));
        auto [xs, xe] = trimValue(text, g[2].s, le);
        const std::optional<byteRange> lit = literalOf(text, xs, xe);
        if (!lit || lit->first == xs) return;
        std::tie(s, end) = *lit;
      }
      // Nor does a member that reads the secret from elsewhere (Password=%DB_PASSWORD%;).
      if (!quoted && !literalOf(text, s, end)) return;
      std::string user = userOf(g[0].s);
      std::string group = base::asciiLower(key).starts_with('p') ? "password" : "token";
      out.push_back(nameSpan(s, end, std::move(key), std::move(group), "medium", std::move(user)));
    });
  if (!e || !(anchors & anchorWord) || text.find(';') == std::string_view::npos) return;
  findAll(p.connAny, text, [&](const std::vector<groupSpan>& g) {
    // Only a member of a list: a ";" before it or right after its value.
    const bool listed = (g[0].e < text.size() && text[g[0].e] == ';') || (g[0].s < g[1].s && text[g[0].s] == ';');
    std::string_view name = sub(text, g[1].s, g[1].e);
    if (!listed || fixedMemberName(name)) return;
    nameVerdict v = e->judgeName(name);
    if (!v.secret || v.group == "internal") return;
    auto [s, end] = memberValue(text, g[2].s, g[2].e, logMode);
    if (end <= s || v.keeps(sub(text, s, end))) return;
    out.push_back(nameSpan(s, end, std::string(name), v.group, "medium", userOf(g[0].s)));
  });
}

nameVerdict Engine::judgeNameEnd(std::string_view name) const {
  // Generated names run long (a chart's or a pipeline's prefixes before the setting's own
  // words); what they name is said by their last words.
  nameWords& w = base::perThread<nameWords, struct nameEndTag>();
  splitNameInto(name, w);
  if (w.empty()) return {};
  std::string tail;
  for (size_t i = w.size() > 3 ? w.size() - 3 : 0; i < w.size(); ++i) {
    if (!tail.empty()) tail.push_back('_');
    tail.append(w.word(i));
  }
  return judgeName(tail);
}

bool Engine::isPhraseWord(std::string_view name) const {
  nameWords& w = base::perThread<nameWords, struct phraseWordTag>();
  splitNameInto(name, w);
  for (const auto& r : words)
    if (r.compact == w.joined) return true;
  return false;
}

namespace {

// The name [ns, ne) is the env: drive of PowerShell, written $env: or ${env:.
bool envDrive(std::string_view text, size_t ns, size_t ne) {
  if (ne - ns != 3 || !base::asciiEqualFold(sub(text, ns, ne), "env")) return false;
  return (ns >= 1 && text[ns - 1] == '$') || (ns >= 2 && text[ns - 1] == '{' && text[ns - 2] == '$');
}

// The value assigned after a PowerShell variable that ends at at, within [at, end): blanks, one
// "=" (not "==" nor "+="), blanks, then a quoted string (inside its quotes, to the end when it
// does not close) or a bare word. {end, end} when no assignment follows.
byteRange envValue(std::string_view text, size_t at, size_t end) {
  size_t p = at;
  if (p < end && text[p] == '}') ++p;
  while (p < end && isBlank(text[p])) ++p;
  if (p >= end || text[p] != '=' || (p + 1 < end && text[p + 1] == '=')) return {end, end};
  ++p;
  while (p < end && isBlank(text[p])) ++p;
  if (p < end && isQuote(text[p])) {
    const char q = text[p];
    size_t close = text.find(q, p + 1);
    if (close == std::string_view::npos || close > end) close = end;
    return {p + 1, close};
  }
  size_t v = p;
  while (v < end && !isWhite(text[v]) && text[v] != ';' && text[v] != ')' && text[v] != '}') ++v;
  return {p, v};
}

// The plain scalar on the line after a key line whose value is empty (YAML's "password:" with
// the value below it): the next line, indented deeper than the key, holding neither a key, an
// assignment, an item nor a comment. Empty when there is none.
byteRange nextLineScalar(std::string_view text, size_t lineStart, size_t valueEnd) {
  size_t indent = 0;
  while (lineStart + indent < text.size() && isBlank(text[lineStart + indent])) ++indent;
  size_t nl = text.find('\n', valueEnd);
  if (nl == std::string_view::npos) return {0, 0};
  size_t ls = nl + 1;
  size_t le = text.find('\n', ls);
  if (le == std::string_view::npos) le = text.size();
  if (le > ls && text[le - 1] == '\r') --le;
  size_t c = ls;
  while (c < le && isBlank(text[c])) ++c;
  if (c == le || c - ls <= indent) return {0, 0};
  const char first = text[c];
  if (std::string_view("#[{|>&*!").find(first) != std::string_view::npos) return {0, 0};
  if (first == '-' && (c + 1 == le || isBlank(text[c + 1]))) return {0, 0};
  if (yamlKey(text, c, le).colon >= 0 || partialMatch(text.substr(c, le - c), pat().assignmentStart)) return {0, 0};
  size_t e = c;
  while (e < le && !(text[e] == '#' && e > c && isBlank(text[e - 1]))) ++e;
  while (e > c && isBlank(text[e - 1])) --e;
  return trimValue(text, c, e);
}

}  // namespace

void Engine::inlineSpans(std::string_view text, bool directives, std::string_view conf, std::vector<span>& out,
                         const std::vector<byteRange>* lines) const {
  const patterns& p = pat();
  // Each expression (all begin at line starts) over the whole text, or over each of the given
  // lines with its matches moved to their places in the text: no match of these expressions
  // crosses a line feed, and the lines are walked in order, so the spans come in the same order
  // either way.
  auto over = [&](const RE2& re, auto&& read, auto&& fn, bool (*mayStart)(std::string_view) = nullptr,
                  asciiSearchFn asciiSearch = nullptr) {
    if (!lines) {
      findByShape(re, text, read, fn, 0, {}, true, nullptr, asciiSearch);
      return;
    }
    for (auto [a, b] : *lines) {
      findByShape(
          re, sub(text, a, b), read,
          [&](const std::vector<groupSpan>& g) {
            std::vector<groupSpan>& moved = base::perThread<std::vector<groupSpan>, struct movedSpansTag>();
            moved = g;
            for (auto& x : moved) {
              x.s += a;
              x.e += a;
            }
            fn(moved);
          },
          0, {}, true, mayStart, asciiSearch);
    }
  };
  // In an environment block (NAME=value entries ended by zero bytes) a value runs to its zero
  // byte, blanks included.
  const bool envBlock = text.find('\0') != std::string_view::npos;
  // The line-start readings whose span the mid-line reading would only make again.
  std::vector<readAssignment> read;
  auto assignAs = [&](std::string_view name, const nameVerdict& v, size_t vs, size_t ve, bool lineStart = false) {
    if (!v.secret || v.keeps(sub(text, vs, ve))) return;
    auto [s, e] = trimValue(text, vs, ve);
    e = cutNextAssignment(text, s, e);
    // A backslash that ends the line continues it (a shell's, a properties file's): syntax.
    if (e > s && text[e - 1] == '\\' && (e - s < 2 || text[e - 2] != '\\')) {
      --e;
      while (e > s && isBlank(text[e - 1])) --e;
    }
    // The mid-line reading takes an unquoted value as it stands: when nothing of the line's value
    // was syntax, it reads the same literal from it.
    const bool asRead = lineStart && s == vs && e == ve && vs < ve && !isQuote(text[vs]) && !envBlock &&
                        name.size() <= kMaxMidLineName && !reference;
    const std::optional<byteRange> lit = literalOf(text, s, e);
    if (!lit) return;
    std::tie(s, e) = *lit;
    // The value as cleaned is tested too: the quotes, commas and assignments after it are the
    // syntax around it (secretRequired="true" secret="..."; 'LIFETIME': 300,).
    if ((s != vs || e != ve) && v.keeps(sub(text, s, e))) return;
    addNameSpan(out, s, e, name, v.group, conf);
    if (asRead) {
      const auto ns = static_cast<size_t>(name.data() - text.data());
      read.push_back({ns, ns + name.size(), vs, ve});
    }
  };
  auto assign = [&](std::string_view name, size_t vs, size_t ve) {
    assignAs(name, judgeNameValue(name, sub(text, vs, ve)), vs, ve, true);
  };
  const bool assignments = containsAny(text, "=:");
  if (assignments) {
    over(
        p.lineStart, readLineStart,
        [&](const std::vector<groupSpan>& g) {
          std::string_view sep = sub(text, g[2].s, g[2].e);
          std::string_view value = sub(text, g[3].s, g[3].e);
          if (sep == ":" && value.starts_with("//")) return;
          std::string_view name = sub(text, g[1].s, g[1].e);
          if (envBlock) {
            if (size_t nul = value.find('\0'); nul != std::string_view::npos) value = value.substr(0, nul);
          }
          if (sep == ":" && trimWhite(value).empty()) {
            auto [ns, ne] = nextLineScalar(text, g[0].s, g[3].e);
            if (ne > ns) {
              nameVerdict v = judgeName(name);
              if (v.secret && !v.keeps(sub(text, ns, ne))) addNameSpan(out, ns, ne, name, v.group, conf);
              if (v.secret) return;
            }
          }
          // A block scalar's indicator opens with "|" or ">": other values are not asked.
          const std::string_view indicator = trimWhite(value);
          if ((indicator.starts_with('|') || indicator.starts_with('>')) && fullMatch(indicator, p.blockIndicator)) {
            auto [bs, be] = yamlBlock(text, g[0].s, g[3].e);
            if (be > bs) {
              nameVerdict v = judgeName(name);
              if (v.secret) addNameSpan(out, bs, be, name, v.group, conf);
            }
            return;
          }
          assign(name, g[3].s, g[3].s + value.size());
        },
        nullptr, searchLineStartAscii);
    if (lines) {
      inlineMidAtLines(text, *lines, conf, 2, out, &read);
      for (auto [a, b] : *lines) phraseSpansAt(text, a, b, conf, out);
    } else {
      inlineMidAt(text, 0, text.size(), conf, 2, out, &read);
      phraseSpans(text, conf, out);
    }
    if (envBlock) envBlockSpans(text, conf, out);
  }
  if (text.find('(') != std::string_view::npos) {
    if (lines)
      for (auto [a, b] : *lines) callSpansAt(text, a, b, conf, out);
    else
      callSpans(text, conf, out);
  }
  if (directives) {
    over(
        p.directive, readDirective,
        [&](const std::vector<groupSpan>& g) {
          std::string_view name = sub(text, g[1].s, g[1].e);
          if (nameVerdict v = judgeNameValue(name, sub(text, g[2].s, g[2].e)); v.secret)
            assignAs(name, v, g[2].s, g[2].e);
          else
            for (span& sp : leadingArgSpans(*this, text, g[2].s, g[2].e, conf)) out.push_back(std::move(sp));
        },
        mayBeDirectiveLine);
  }
}

void Engine::envBlockSpans(std::string_view text, std::string_view conf, std::vector<span>& out) const {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = sub(text, at, end);
    // Windows keeps its per-drive folders as entries that begin with "=" (=C:=C:\\x).
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos && eq > 0 && entry.find_first_of("\r\n") > eq) {
      std::string_view name = entry.substr(0, eq);
      const size_t vs = at + eq + 1;
      nameVerdict v = judgeNameValue(name, sub(text, vs, end));
      if (v.secret && !v.keeps(sub(text, vs, end))) {
        auto [s, e] = trimValue(text, vs, end);
        addNameSpan(out, s, e, name, v.group, conf);
      }
    }
    at = end + 1;
  }
}

void Engine::callSpans(std::string_view text, std::string_view conf, std::vector<span>& out) const {
  callSpansAt(text, 0, text.size(), conf, out);
}

void Engine::callSpansAt(std::string_view whole, size_t from, size_t to, std::string_view conf,
                         std::vector<span>& out) const {
  std::string_view text = sub(whole, from, to);
  findAll(pat().call, text, [&](const std::vector<groupSpan>& g) {
    std::string_view name = sub(text, g[1].s, g[1].e);
    const size_t vs = g[2].s + 1, ve = g[2].e - 1;
    nameVerdict v = judgeNameValue(name, sub(text, vs, ve));
    if (!v.secret) return;
    if (ve <= vs || v.keeps(sub(text, vs, ve))) return;
    addNameSpan(out, from + vs, from + ve, name, v.group, conf);
  });
}

void Engine::inlineMidAt(std::string_view text, size_t s, size_t e, std::string_view conf, int depth,
                         std::vector<span>& out, const std::vector<readAssignment>* read) const {
  // Nested ranges are searched after the walk, so that the outer match list is not disturbed.
  std::vector<byteRange> nested;
  midLineWalk(text, s, e, conf, depth, out, nested, read);
  for (auto [a, b] : nested) inlineMidAt(text, a, b, conf, depth - 1, out);
}

void Engine::inlineMidAtLines(std::string_view text, const std::vector<byteRange>& lines, std::string_view conf,
                              int depth, std::vector<span>& out, const std::vector<readAssignment>* read) const {
  // No match crosses a line feed, so the walk over the lines, and then the nested ranges of
  // them all, gives what the walk over the whole text gives, in the same order.
  std::vector<byteRange> nested;
  for (auto [a, b] : lines) midLineWalk(text, a, b, conf, depth, out, nested, read);
  for (auto [a, b] : nested) inlineMidAt(text, a, b, conf, depth - 1, out);
}

namespace {

// Whether the ASCII line [s, e) is one assignment that the line-start reading made its span from
// (read): its name alone after blanks, "export" or "set" and blanks, and a quote, and its unquoted
// value without a byte that ends a mid-line value, to the line's end or a carriage return there.
// The mid-line search then finds that one assignment on it, which it passes by, and nothing else:
// no name can begin in what comes before (blanks, a word that no separator follows, a quote),
// and the search goes on after the value.
bool readWhole(std::string_view text, size_t s, size_t e, const std::vector<Engine::readAssignment>& read) {
  auto it = std::lower_bound(read.begin(), read.end(), s,
                             [](const Engine::readAssignment& r, size_t at) { return r.ns < at; });
  if (it == read.end() || it->ns >= e) return false;
  const Engine::readAssignment& r = *it;
  if (r.ve != e && !(r.ve + 1 == e && text[r.ve] == '\r')) return false;
  if (!asciiText(sub(text, s, e))) return false;
  for (size_t i = r.ns; i < r.ne; ++i)
    if (!asciiNameChar(text[i])) return false;
  for (size_t i = r.vs; i < r.ve; ++i)
    if (kValueStops.stop[static_cast<unsigned char>(text[i])]) return false;
  size_t p = skipBlanks(text, s);
  const std::string_view rest = sub(text, p, e);
  const size_t word = rest.starts_with("export") ? 6 : base::asciiEqualFold(rest.substr(0, 3), "set") ? 3 : 0;
  if (word > 0 && p + word < e && isBlank(text[p + word])) p = skipBlanks(text, p + word);
  if (p < r.ns && isQuote(text[p])) ++p;
  return p == r.ns;
}

}  // namespace

void Engine::midLineWalk(std::string_view text, size_t s, size_t e, std::string_view conf, int depth,
                         std::vector<span>& out, std::vector<std::pair<size_t, size_t>>& nested,
                         const std::vector<readAssignment>* read) const {
  std::string_view range = sub(text, s, e);
  if (!containsAny(range, "=:")) return;
  if (read && readWhole(text, s, e, *read)) return;
  findByShape(
      pat().midLine, range, readMidLine,
      [&](const std::vector<groupSpan>& g) {
        const size_t ns = s + g[1].s, ne = s + g[1].e;
        const size_t sepAt = s + g[2].s;
        size_t vs = s + g[3].s, ve = s + g[3].e;
        const size_t rawEnd = ve;
        const bool quoted = ve > vs && isQuote(text[vs]);
        if (quoted) {
          // A quote that does not close takes the value to the end of the line.
          const char q = text[vs++];
          if (ve > vs && text[ve - 1] == q) --ve;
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
        // The user information of a URL (https://user:token@host) is the URL finder's.
        if (ns >= 3 && sub(text, ns - 3, ns) == "://") return;
        if (sepAt + 1 == vs && text[sepAt] == ':' && envDrive(text, ns, ne)) {
          // PowerShell's $env:NAME = value: the variable is the name, its value what follows.
          size_t varEnd = vs;
          while (varEnd < e && (std::isalnum(static_cast<unsigned char>(text[varEnd])) || text[varEnd] == '_'))
            ++varEnd;
          auto [as, ae] = envValue(text, varEnd, e);
          if (varEnd > vs && as < e) {
            const std::string_view var = sub(text, vs, varEnd);
            nameVerdict ev = judgeNameValue(var, sub(text, as, ae));
            if (ev.secret) {
              if (!ev.keeps(sub(text, as, ae))) addNameSpan(out, as, ae, var, ev.group, conf);
              return;
            }
          }
        }
        // The line-start reading made this span from the same name and value already: the value
        // runs to the line's end, so no fallback literal follows it either.
        if (read && !quoted && (ve == e || text[ve] == '\r' || text[ve] == '\n')) {
          auto it = std::lower_bound(read->begin(), read->end(), ns,
                                     [](const readAssignment& r, size_t at) { return r.ns < at; });
          if (it != read->end() && it->ns == ns && it->ne == ne && it->vs == vs && it->ve == ve) return;
        }
        nameVerdict v = charsOver(name, kMaxMidLineName) ? judgeNameEnd(name) : judgeNameValue(name, value);
        if (v.secret) {
          if (v.keeps(value)) return;
          std::optional<byteRange> lit = literalOf(text, vs, ve);
          // An unquoted value ends at a blank; an expression may go on to the literal it falls
          // back to (const password = process.env.DB_PASSWORD || "...").
          if (!quoted) {
            const size_t le = std::min(e, text.find_first_of("\r\n", ve));
            const std::string_view rest = sub(text, ve, le);
            if (rest.find("||") != std::string_view::npos || rest.find("??") != std::string_view::npos) {
              auto [xs, xe] = trimValue(text, vs, le);
              if (auto x = literalOf(text, xs, xe); x && x->first > xs) lit = x;
            }
          }
          if (lit) addNameSpan(out, lit->first, lit->second, name, v.group, conf);
          return;
        }
        if (depth > 1 && containsAny(value, "=:")) nested.push_back({vs, ve});
      },
      kMaxMidLineName, [this](std::string_view name) { return judgeNameEnd(name).secret; }, false, nullptr,
      searchMidLineAscii);
}

void Engine::phraseSpans(std::string_view text, std::string_view conf, std::vector<span>& out) const {
  phraseSpansAt(text, 0, text.size(), conf, out);
}

void Engine::phraseSpansAt(std::string_view whole, size_t from, size_t to, std::string_view conf,
                           std::vector<span>& out) const {
  std::string_view text = sub(whole, from, to);
  if (!containsAny(text, "=:")) return;
  const size_t before = out.size();
  findByShape(
      pat().phrase, text, readPhrase,
      [&](const std::vector<groupSpan>& g) {
        std::string_view name = sub(text, g[1].s, g[1].e);
        if (!isPhraseWord(name)) return;
        nameVerdict v = judgeName(name);
        if (!v.secret) return;
        auto [s, e] = trimValue(text, g[2].s, g[2].e);
        if (e <= s || v.keeps(sub(text, s, e))) return;
        addNameSpan(out, s, e, name, v.group, conf);
      },
      0, {}, true, mayBePhraseLine);
  for (size_t k = before; k < out.size(); ++k) {
    out[k].s += from;
    out[k].e += from;
  }
}

}  // namespace halvarine::mask
