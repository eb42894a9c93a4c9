/*
 * Reads log lines with a compiled Format and guesses which format a set of sample lines has. Parse
 * has matchLine split the line into capture groups, stores them in a Record under their field
 * names, and lets normalize derive the common fields from them. The steps of normalize build on
 * one another, so their order matters. Guess compiles candidate sources, counts with pickBest how
 * many samples each one parses, and turns to loosened copies only when no strict format parses
 * any.
 */
#include <re2/re2.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/accesslog/accesslog.h"
#include "internal/base/text.h"
#include "internal/base/timelayout.h"

namespace halvarine::accesslog {

namespace {

constexpr std::string_view kCommonTime = "02/Jan/2006:15:04:05 -0700";
constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// The parts of s between runs of white space (Go's strings.Fields).
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, w] = base::decodeRune(s, i);
    // A byte that does not decode comes back as U+FFFD with width 1, while a real U+FFFD takes
    // three bytes. Such a byte stays part of its word.
    bool space = w == 1 && r == 0xFFFD ? false : base::isSpaceRune(r);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// uriparser leaves both pointers null for an absent component, which reads as empty here. The view
// points into the parsed text and is valid only as long as that is.
std::string_view range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return {r.first, static_cast<size_t>(r.afterLast - r.first)};
}

struct target {
  std::string path;
  std::string query;
};

// A request target read as an RFC 3986 reference: its path with percent-escapes decoded and its
// raw query; none when it is no such reference. A reference with a scheme and no authority whose
// path is not absolute (proxy:443) has an opaque part and no path.
std::optional<target> parseTarget(const std::string& text) {
  UriUriA uri;
  const char* err = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &err) != URI_SUCCESS) return std::nullopt;
  target t;
  const bool host = uri.hostText.first != nullptr;
  const bool opaque = !range(uri.scheme).empty() && !host && !uri.absolutePath;
  if (!opaque) {
    bool first = true;
    for (UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) {
      if (!first || uri.absolutePath || host) t.path += '/';
      first = false;
      std::string part(range(seg->text));
      // The unescape call works in place on zero-terminated text and returns the new end. Taking
      // the length from that end keeps a decoded %00 in the path.
      part.push_back('\0');
      const char* end = uriUnescapeInPlaceExA(part.data(), URI_FALSE, URI_BR_DONT_TOUCH);
      t.path.append(part.data(), static_cast<size_t>(end - part.data()));
    }
    // A target of just / has no segments, so the loop adds nothing for it.
    if (t.path.empty() && uri.absolutePath) t.path = "/";
  }
  t.query = std::string(range(uri.query));
  uriFreeUriMembersA(&uri);
  return t;
}

// A time written in the text's own offset, whole seconds; none when layout does not read it.
std::optional<std::string> reTime(std::string_view layout, std::string_view text) {
  auto t = base::parseLayout(layout, text);
  if (!t) return std::nullopt;
  t->nanos = 0;
  return base::formatLayout(kRFC3339, *t);
}

// A decimal floating-point text times scale, truncated toward zero; none when it does not read
// or does not fit.
std::optional<int64_t> scaled(std::string_view s, double scale) {
  // from_chars accepts no leading plus sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  double n = std::trunc(v * scale);
  // Converting a double outside the int64_t range is undefined, so the limits lie just inside it.
  // The negated test also refuses NaN.
  if (!(n > -9.2e18 && n < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace

// Gives 0 when the status is absent, is not a whole number or overflows. +200 reads as 200, but
// +-5 keeps its plus sign and so fails.
int Record::Status() const {
  std::string_view s = get("http.response.status_code");
  if (s.starts_with('+') && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// An absent field and an empty one look the same to the caller. The view points into the record
// and must not outlive the value.
std::string_view Record::get(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? std::string_view() : std::string_view(it->second);
}

// RE2 needs valid UTF-8, so a line with broken bytes is matched through a repaired copy and the
// offsets are mapped back. The resulting views therefore point into line, not into the copy, which
// is gone after the return. Entry 0 is the whole match; without groups the call is a plain yes or
// no.
bool matchLine(const re2::RE2& re, std::string_view line, bool whole,
               std::vector<std::optional<std::string_view>>* groups) {
  const bool valid = base::validUTF8(line);
  base::charText repaired;
  if (!valid) repaired = base::asCharText(line);
  std::string_view t = valid ? line : std::string_view(repaired.text);
  const size_t n = groups ? size_t(re.NumberOfCapturingGroups()) + 1 : 0;
  std::vector<re2::StringPiece> g(n);
  if (!re.Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), whole ? re2::RE2::ANCHOR_BOTH : re2::RE2::UNANCHORED,
                g.data(), static_cast<int>(n))) {
    return false;
  }
  if (!groups) return true;
  auto back = [&](size_t off) { return valid ? off : repaired.orig[off]; };
  groups->assign(n, std::nullopt);
  for (size_t i = 0; i < n; ++i) {
    // A null pointer means that the group took no part in the match, which differs from matching
    // empty text.
    if (g[i].data() == nullptr) continue;
    size_t s = back(static_cast<size_t>(g[i].data() - t.data()));
    // Both ends are mapped, not start and length, because a repaired character can differ in size
    // from the bytes it replaces. The end may lie just past the text, so orig must cover that
    // offset too.
    size_t e = back(static_cast<size_t>(g[i].data() - t.data()) + g[i].size());
    (*groups)[i] = line.substr(s, e - s);
  }
  return true;
}

std::optional<Record> Format::Parse(std::string_view line) const {
  while (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::optional<std::string_view>> g;
  if (!matchLine(*re_, line, true, &g)) return std::nullopt;
  Record r;
  for (size_t i = 0; i < Fields.size() && i + 1 < g.size(); ++i) {
    // A lone - is how these logs write a missing value, so the field is left out of the record.
    if (!g[i + 1] || *g[i + 1] == "-") continue;
    std::string_view v = *g[i + 1];
    const std::string& name = Fields[i].Name;
    auto [it, added] = r.values.try_emplace(name, v);
    // Two directives can share a name, as %s and %>s do. The first value stays unless it is empty,
    // while for IIS date and time the last one wins.
    if (!added && (it->second.empty() || name == "raw:date" || name == "raw:time")) it->second = v;
  }
  normalize(r);
  return r;
}

void Format::normalize(Record& r) const {
  auto& m = r.values;
  auto find = [&](std::string_view k) { return m.find(k); };
  // 1. Request line.
  if (auto it = find("http.request.line"); it != m.end()) {
    std::string line = std::move(it->second);
    // The request line itself is not kept. Its parts replace a method, path or version that the
    // format also gave separately: GET /a%20b?x=1 HTTP/1.1 yields method GET, path /a b, query x=1
    // and version 1.1.
    m.erase(it);
    auto parts = fields(line);
    if (!parts.empty()) m["http.request.method"] = parts[0];
    if (parts.size() > 1) {
      std::string original(parts[1]);
      m["url.original"] = original;
      if (auto t = parseTarget(original)) {
        m["url.path"] = t->path;
        if (!t->query.empty()) m["url.query"] = t->query;
      } else if (size_t q = original.find('?'); q != std::string::npos) {
        // Reached for targets that break the URI syntax, such as /a|b?x=1. They are split at the
        // first question mark and not decoded.
        m["url.path"] = original.substr(0, q);
        m["url.query"] = original.substr(q + 1);
      } else {
        m["url.path"] = original;
      }
    }
    if (parts.size() > 2) {
      std::string_view v = parts[2];
      if (v.starts_with("HTTP/")) v.remove_prefix(5);
      m["http.version"] = v;
    }
  }
  // 2. Full URL.
  auto orig = find("url.original");
  auto path = find("url.path");
  // Fills in whichever of the two is missing: path /a and query x=1 give /a?x=1, and the other
  // branch splits that again without decoding. Step 1 has to run first, as it may supply both.
  if (orig == m.end() && path != m.end()) {
    std::string u = path->second;
    if (auto q = find("url.query"); q != m.end() && !q->second.empty()) u += "?" + q->second;
    m["url.original"] = u;
  } else if (orig != m.end() && path == m.end()) {
    std::string u = orig->second;
    if (size_t q = u.find('?'); q != std::string::npos) {
      m["url.path"] = u.substr(0, q);
      m["url.query"] = u.substr(q + 1);
    } else {
      m["url.path"] = u;
    }
  }
  // 3. Version.
  if (auto it = find("http.version"); it != m.end() && it->second.size() >= 5 && it->second.starts_with("HTTP/"))
    it->second.erase(0, 5);
  // 4. IIS date and time.
  if (auto d = find("raw:date"); d != m.end()) {
    if (auto tm = find("raw:time"); tm != m.end()) {
      std::string joined = d->second + " " + tm->second;
      if (auto s = reTime("2006-01-02 15:04:05", joined)) {
        m["@timestamp"] = *s;
      } else {
        // An unreadable date and time is kept as text, so nothing is lost when the two source
        // fields are erased.
        m["raw:timestamp"] = joined;
      }
      m.erase(tm);
    }
    m.erase("raw:date");
  }
  // 5. Time stamp.
  if (auto it = find("@timestamp"); it != m.end()) {
    std::string_view v = it->second;
    while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
    // A time joined in step 4 is already in the second layout and passes through here as well.
    std::optional<std::string> s = reTime(kCommonTime, v);
    if (!s) s = reTime(kRFC3339, v);
    if (s) {
      it->second = *s;
    } else {
      // v points into the value being erased, so its copy has to be made first.
      m["raw:timestamp"] = std::string(v);
      m.erase("@timestamp");
    }
  }
  // 6. Duration.
  static constexpr std::array<std::pair<std::string_view, double>, 3> kDurations = {
      {{"event.duration_us", 1e3}, {"event.duration_ms", 1e6}, {"event.duration_s", 1e9}}};
  // The finest unit comes first and the loop stops at the first value present, so a format with
  // both %D and %T uses %D. The result is in nanoseconds: 250 ms becomes 250000000.
  for (const auto& [name, scale] : kDurations) {
    auto it = find(name);
    if (it == m.end() || it->second.empty()) continue;
    if (auto ns = scaled(it->second, scale)) m["event.duration"] = std::to_string(*ns);
    m.erase(it);
    break;
  }
  // 7. Source address.
  if (auto it = find("source.address"); it != m.end()) {
    const std::string& a = it->second;
    // The field may hold a host name, so only text shaped like an address is copied: localhost is
    // not. The copy replaces a source.ip that the format gave itself.
    if (std::count(a.begin(), a.end(), '.') == 3 || a.find(':') != std::string::npos) m["source.ip"] = a;
  }
  // 8. Forwarded address.
  if (auto it = find("client.address"); it != m.end()) {
    // A forwarding list such as a, b, c keeps its first entry, a.
    if (size_t c = it->second.find(','); c != std::string::npos)
      it->second = std::string(base::trimSpace(std::string_view(it->second).substr(0, c)));
  }
}

std::optional<std::pair<const Format*, int>> pickBest(const std::vector<Format>& formats,
                                                      const std::vector<std::string>& samples) {
  std::optional<std::pair<const Format*, int>> best;
  for (const Format& f : formats) {
    int n = 0;
    for (const std::string& s : samples) n += f.Parse(s).has_value() ? 1 : 0;
    // Only a higher count replaces the best, so on a tie the earlier format wins and the order of
    // the list is a ranking. The pointer refers into formats, which must outlive it.
    if (!best || n > best->second) best = {&f, n};
  }
  return best;
}

base::Result<Format> Guess(std::string_view kind, const std::vector<std::string>& samples,
                           const std::vector<std::string>& extras, int tomcatMajor) {
  static const std::string kCombined = "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"";
  static const std::string kCommon = "%h %l %u %t \"%r\" %>s %b";
  static const std::string kVhost = "%v:%p %h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\"";
  static const std::string kNginx =
      "$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent \"$http_referer\" "
      "\"$http_user_agent\"";
  std::vector<std::string> sources;
  if (kind == "nginx") {
    sources = {kNginx, kNginx + " \"$http_x_forwarded_for\"", kCombined, kCommon};
    sources.insert(sources.end(), extras.begin(), extras.end());
  } else if (kind == "apache") {
    sources = {kCombined, kCommon};
    sources.insert(sources.end(), extras.begin(), extras.end());
    sources.push_back(kVhost);
  } else {
    sources = {kCombined, kCommon};
    sources.insert(sources.end(), extras.begin(), extras.end());
  }
  const base::Error none("accesslog: no candidate format matches the samples");
  std::vector<Format> compiled;
  for (const std::string& s : sources) {
    // A candidate that does not compile is skipped, so one bad extra does not stop the search.
    if (auto f = Compile(kind, s, tomcatMajor)) compiled.push_back(std::move(*f));
  }
  if (compiled.empty() || samples.empty()) return base::fail(none);
  // One sample parsed by a strict format is enough to rule out the loose ones. The result is
  // copied out because compiled ends with this call.
  if (auto best = pickBest(compiled, samples); best && best->second > 0) return *best->first;
  std::vector<Format> loose;
  for (const Format& f : compiled) {
    if (auto l = loosen(f)) loose.push_back(std::move(*l));
  }
  // A combined line with one more column fits both loosened combined and loosened common; combined
  // is listed first and wins the tie, so referrer and user agent are kept.
  if (auto best = pickBest(loose, samples); best && best->second > 0) return *best->first;
  return base::fail(none);
}

}  // namespace halvarine::accesslog
