/*
 * Splits and joins host:port targets and takes URLs apart into their pieces. parseURL cuts off the
 * fragment, then the scheme, then the query, and hands what stands between "//" and the next slash
 * to parseAuthority, which fills in host and port. resolveReference parses a redirect target the
 * same way and borrows from the base URL what the reference leaves out. Parsed hosts are held
 * without brackets, so the code that writes them out puts brackets around a host with a colon.
 */
#include "internal/httpx/url.h"

#include <arpa/inet.h>

#include <cctype>

#include "internal/base/text.h"
#include "internal/httpx/util.h"

namespace halvarine::httpx {

// The last colon has to be the one between host and port. In "[::1]:443" the bracket closes at 4
// and that colon is at 5, so the host is "::1" and the port "443". The port is not checked for
// digits, and either part may be empty.
base::Result<hostAndPort> splitHostPort(std::string_view t) {
  auto missing = [&] { return base::fail("address " + std::string(t) + ": missing port in address"); };
  auto tooMany = [&] { return base::fail("address " + std::string(t) + ": too many colons in address"); };
  size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return missing();
  hostAndPort hp;
  if (!t.empty() && t[0] == '[') {
    size_t end = t.find(']');
    if (end == std::string_view::npos) return base::fail("address " + std::string(t) + ": missing ']' in address");
    if (end + 1 == t.size()) return missing();
    // The last colon is not the one right after the bracket: "[a]:1:2" has too many colons, while
    // "[a]b:1" has other text where the port should start.
    if (end + 1 != colon) {
      if (t[end + 1] == ':') return tooMany();
      return missing();
    }
    hp.host = std::string(t.substr(1, end - 1));
  } else {
    hp.host = std::string(t.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return tooMany();
    if (hp.host.find('[') != std::string::npos || hp.host.find(']') != std::string::npos) {
      return base::fail("address " + std::string(t) + ": unexpected '[' or ']' in address");
    }
  }
  hp.port = std::string(t.substr(colon + 1));
  return hp;
}

hostAndPort hostOf(std::string_view target) {
  // Any failure ends in the fallback, so a bare "fd00::1", refused for too many colons, comes back
  // whole with an empty port.
  if (auto hp = splitHostPort(target)) return *hp;
  return hostAndPort{std::string(target), ""};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool isIPLiteral(std::string_view host) {
  // inet_pton needs a NUL-terminated string, which a view does not promise. The 16 bytes of buf
  // hold the longer, IPv6 form.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string URL::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string URL::requestURI() const {
  std::string p = path.empty() ? "/" : path;
  if (hasQuery) p += "?" + rawQuery;
  return p;
}

std::string URL::text() const {
  std::string s = scheme + "://" + authority() + path;
  // hasQuery decides on the '?', not the query text, so a URL ending in a bare '?' keeps it.
  if (hasQuery) s += "?" + rawQuery;
  return s;
}

namespace {

base::Result<void> parseAuthority(std::string_view auth, URL& u, std::string_view whole) {
  size_t at = auth.rfind('@');
  // The last '@' ends the user info, so that part may hold an '@' itself. Its text is dropped and
  // only its presence recorded.
  if (at != std::string_view::npos) {
    u.hasUser = true;
    auth = auth.substr(at + 1);
  }
  std::string_view hostPart = auth, portPart;
  bool hasPort = false;
  if (!auth.empty() && auth[0] == '[') {
    size_t end = auth.find(']');
    if (end == std::string_view::npos) return base::fail("parse " + base::goQuote(whole) + ": missing ']' in host");
    hostPart = auth.substr(1, end - 1);
    std::string_view rest = auth.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return base::fail("parse " + base::goQuote(whole) + ": invalid port after host");
      portPart = rest.substr(1);
      hasPort = true;
    }
  } else {
    size_t colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      hostPart = auth.substr(0, colon);
      portPart = auth.substr(colon + 1);
      hasPort = true;
    }
  }
  // A colon with nothing after it passes as an empty port, and authority() then writes the host
  // without the colon.
  if (hasPort) {
    for (char c : portPart) {
      if (c < '0' || c > '9') {
        return base::fail("parse " + base::goQuote(whole) + ": invalid port " +
                          base::goQuote(":" + std::string(portPart)) + " after host");
      }
    }
  }
  for (char c : hostPart) {
    unsigned char uc = static_cast<unsigned char>(c);
    if (uc <= ' ' || uc == 0x7f || c == '[' || c == ']' || c == '/' || c == '\\') {
      return base::fail("parse " + base::goQuote(whole) + ": invalid character " + base::goQuote(std::string(1, c)) +
                        " in host name");
    }
  }
  u.host = base::asciiLower(hostPart);
  u.port = std::string(portPart);
  return {};
}

}  // namespace

base::Result<URL> parseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::fail("parse " + base::goQuote(text) + ": net/url: invalid control character in URL");
    }
  }
  // The fragment goes first, so a '?' inside it is not taken for the start of a query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: letters first, then letters, digits, + - . up to ':'.
  size_t i = 0;
  while (i < rest.size()) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
    } else if ((std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') && i > 0) {
    } else {
      break;
    }
    ++i;
  }
  if (i < rest.size() && rest[i] == ':' && i > 0) {
    u.scheme = base::asciiLower(rest.substr(0, i));
    rest = rest.substr(i + 1);
  } else if (i < rest.size() && rest[i] == ':' && i == 0) {
    return base::fail("parse " + base::goQuote(text) + ": missing protocol scheme");
  }
  // The query is cut before the search for a slash, so "//h?next=/a" gives host "h" and an empty
  // path.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view auth = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    if (auto r = parseAuthority(auth, u, text); !r) return std::unexpected(r.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  u.path = std::string(rest);
  return u;
}

base::Result<URL> resolveReference(const URL& base, std::string_view ref) {
  auto r = parseURL(ref);
  if (!r) return r;
  URL u = *r;
  if (!u.scheme.empty()) return u;
  u.scheme = base.scheme;
  if (ref.starts_with("//")) return u;
  u.host = base.host;
  u.port = base.port;
  u.hasUser = false;
  // An empty reference repeats the base's path and query, while "?x=1" keeps the path and brings
  // its own query.
  if (u.path.empty()) {
    u.path = base.path;
    if (!u.hasQuery) {
      u.hasQuery = base.hasQuery;
      u.rawQuery = base.rawQuery;
    }
  } else if (u.path[0] != '/') {
    // What follows the last slash of the base path is replaced: "b" against "/a/c" gives "/a/b",
    // and against an empty path "/b".
    size_t slash = base.path.rfind('/');
    u.path = (slash == std::string::npos ? "/" : base.path.substr(0, slash + 1)) + u.path;
  }
  return u;
}

}  // namespace halvarine::httpx
