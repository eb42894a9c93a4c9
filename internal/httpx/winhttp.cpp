/*
 * Turns the stored WinHTTP settings into a Proxy. SystemProxy fetches the raw bytes through the
 * installed reader and passes them to winHTTPProxy, which parses them, picks the proxy for HTTPS
 * from the list and builds a matcher for the targets that go direct. The reader is the only shared
 * state and is guarded by readerMu.
 */
#include "internal/httpx/winhttp.h"

#include <mutex>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/httpx/util.h"

namespace halvarine::httpx {

namespace {
base::Mutex readerMu;
winHTTPSettingsReader& readerSlot() REQUIRES(readerMu) {
  static winHTTPSettingsReader r;
  return r;
}

using base::le32;

// Reads a 32-bit length and that many bytes, moving off past both. The caller keeps off within v;
// comparing n with the bytes left, rather than adding it to off, cannot overflow. Trailing NULs go
// before the trim, so blanks in front of them are reached too.
base::Result<std::string> countedText(std::string_view v, size_t& off) {
  if (v.size() - off < 4) return base::fail("WinHttpSettings: truncated");
  uint32_t n = le32(v, off);
  off += 4;
  if (n > v.size() - off) return base::fail("WinHttpSettings: string length past the end");
  std::string_view s = v.substr(off, n);
  off += n;
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(base::trimSpace(s));
}
}  // namespace

void setWinHTTPSettingsReader(winHTTPSettingsReader reader) {
  base::mutexLock g(readerMu);
  readerSlot() = std::move(reader);
}

proxyRef SystemProxy() {
  winHTTPSettingsReader r;
  {
    // The reader is copied under the lock and called after its release, so a slow read holds up
    // nobody.
    base::mutexLock g(readerMu);
    r = readerSlot();
  }
  if (!r) return nullptr;
  auto v = r();
  if (!v) return nullptr;
  return winHTTPProxy(*v);
}

base::Result<winHTTPSettings> ParseWinHTTPSettings(std::string_view v) {
  if (v.size() < 12) return base::fail("WinHttpSettings: too short");
  uint32_t flags = le32(v, 8);
  size_t off = 12;
  auto proxy = countedText(v, off);
  if (!proxy) return std::unexpected(proxy.error());
  winHTTPSettings out;
  // The bypass text is optional: with fewer than four bytes left there is no length to read, and
  // the rest is ignored.
  if (v.size() - off >= 4) {
    auto bypass = countedText(v, off);
    if (!bypass) return std::unexpected(bypass.error());
    out.bypass = *bypass;
  }
  // Checked after both texts are read, so broken lengths are an error even when the flags rule the
  // proxy out.
  if ((flags & 0x2) == 0) return winHTTPSettings{};
  out.proxy = *proxy;
  return out;
}

// An "https=" entry wins wherever it stands; otherwise the first entry without '=' is used. A list
// with only "http=" entries gives an empty text.
std::string winHTTPHTTPSProxy(std::string_view list) {
  std::string bare;
  bool haveBare = false;
  for (std::string_view e : util::fields(list, "; \t")) {
    size_t eq = e.find('=');
    if (eq == std::string_view::npos) {
      if (!haveBare) {
        bare = std::string(e);
        haveBare = true;
      }
      continue;
    }
    if (base::asciiEqualFold(e.substr(0, eq), "https")) return std::string(e.substr(eq + 1));
  }
  return bare;
}

bool globMatch(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = pattern.find('*', i);
    if (j == std::string_view::npos) {
      parts.push_back(pattern.substr(i));
      break;
    }
    parts.push_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() == 1) return pattern == text;
  if (!text.starts_with(parts.front())) return false;
  std::string_view rest = text.substr(parts.front().size());
  // Taking the leftmost match leaves the most text for later parts, so no backtracking is needed.
  // For "a*b*c" on "abcbc", 'a' leaves "bcbc", 'b' leaves "cbc", and that ends with 'c'.
  for (size_t k = 1; k + 1 < parts.size(); ++k) {
    size_t at = rest.find(parts[k]);
    if (at == std::string_view::npos) return false;
    rest = rest.substr(at + parts[k].size());
  }
  return rest.ends_with(parts.back());
}

bypassFn winHTTPBypassMatcher(std::string_view list) {
  std::vector<std::string> entries;
  std::string lowered = base::asciiLower(list);
  for (std::string_view e : util::fields(lowered, " \t;,")) {
    if (e.starts_with("https://")) e.remove_prefix(8);
    if (e.starts_with("http://")) e.remove_prefix(7);
    // Entries are copied because the views point into lowered, which is gone once the matcher is
    // returned.
    if (!e.empty()) entries.emplace_back(e);
  }
  if (entries.empty()) return nullptr;
  return [entries = std::move(entries)](std::string_view target) {
    std::string t = base::asciiLower(target);
    std::string_view host = t;
    size_t colon = t.rfind(':');
    if (colon != std::string::npos && !t.ends_with("]")) host = std::string_view(t).substr(0, colon);
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    for (const auto& e : entries) {
      if (e == "<local>") {
        if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
        continue;
      }
      std::string_view pat = e;
      if (pat.starts_with("[")) pat.remove_prefix(1);
      // A pattern with a colon is compared with the whole target, port included, unless the host
      // is itself an IPv6 address.
      bool withPort = pat.find(':') != std::string_view::npos && host.find(':') == std::string_view::npos;
      if (globMatch(e, withPort ? std::string_view(t) : host)) return true;
    }
    return false;
  };
}

proxyRef winHTTPProxy(std::string_view value) {
  auto s = ParseWinHTTPSettings(value);
  if (!s) return nullptr;
  std::string text = winHTTPHTTPSProxy(s->proxy);
  if (text.empty()) return nullptr;
  auto p = std::make_shared<Proxy>();
  p->Source = "winhttp";
  if (auto u = parseProxyURL(text)) {
    p->URL = *u;
    p->bypass = winHTTPBypassMatcher(s->bypass);
  } else {
    // A proxy text that does not parse still gives a Proxy, carrying the error, whereas null means
    // that no proxy is set.
    p->err = u.error();
  }
  return p;
}

}  // namespace halvarine::httpx
