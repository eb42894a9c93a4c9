/*
 * Decides how an outgoing TCP connection reaches its target, directly or through an HTTP proxy,
 * and opens it. ResolveProxy turns settings, environment or system values into a Proxy, which
 * SetProxy publishes for the whole process. DialTCP takes the current one, and Proxy::dial then
 * either connects straight with dialDirect or asks the proxy for a tunnel with connectTunnel,
 * which itself uses dialDirect to reach the proxy. The proxy and the optional source address sit
 * in atomic slots, so a change affects later dials while a running one keeps the proxy it loaded.
 */
#include "internal/httpx/proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>

#include "internal/httpx/url.h"
#include "internal/base/text.h"
#include "internal/httpx/util.h"

namespace halvarine::httpx {

namespace http = boost::beast::http;
namespace ip = boost::asio::ip;
using base::Error;

// ---- proxy errors -------------------------------------------------------------------------

namespace {
constexpr std::string_view kProxyPrefix = "KYV-E-PROXY: proxy ";
}

// The text is prefix, proxy, colon, cause, and the cause is linked as well. asProxyError takes
// this exact shape apart again, so the two must change together.
Error ProxyError::error() const { return Error(std::string(kProxyPrefix) + Proxy + ": " + Err.text(), Err); }

Error newProxyError(std::string proxy, const Error& err) { return ProxyError{std::move(proxy), err}.error(); }

std::optional<ProxyError> asProxyError(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    const Error* c = e->cause();
    if (!c) break;
    const std::string& t = e->text();
    std::string tail = ": " + c->text();
    if (t.starts_with(kProxyPrefix) && t.size() >= kProxyPrefix.size() + tail.size() && t.ends_with(tail)) {
      return ProxyError{t.substr(kProxyPrefix.size(), t.size() - kProxyPrefix.size() - tail.size()), *c};
    }
  }
  return std::nullopt;
}

// ---- URL and no-proxy list ----------------------------------------------------------------

base::Result<proxyURL> parseProxyURL(std::string_view text) {
  std::string s(text);
  if (s.find("://") == std::string::npos) s = "http://" + s;
  auto u = parseURL(s);
  if (!u) return base::fail("not a URL", u.error());
  if (u->scheme != "http")
    return base::fail("scheme " + base::goQuote(u->scheme) + " not supported (only http:// proxies)");
  if (u->hasUser) {
    return base::fail("credentials in the proxy URL are not supported (no proxy authentication in this agent version)");
  }
  if (u->host.empty()) return base::fail("no proxy host");
  // A missing port becomes 80, so later code can rely on hostPort having one.
  return proxyURL{joinHostPort(u->host, u->port.empty() ? "80" : u->port)};
}

namespace {

// An address with an IPv4-mapped IPv6 form brought to IPv4.
std::optional<ip::address> parseIP(std::string_view s) {
  error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return a;
}

// An address range for the no-proxy list, made of a base address and the number of leading bits
// that must agree.
struct Network {
  ip::address base;
  unsigned bits = 0;
  bool contains(const ip::address& a) const {
    // Families are not mixed, which also keeps the byte arrays below at equal length. A prefix of
    // 0 bits skips the loop and matches every address of the family.
    if (a.is_v4() != base.is_v4()) return false;
    auto bytesOf = [](const ip::address& x) {
      std::vector<unsigned char> v;
      if (x.is_v4()) {
        auto b = x.to_v4().to_bytes();
        v.assign(b.begin(), b.end());
      } else {
        auto b = x.to_v6().to_bytes();
        v.assign(b.begin(), b.end());
      }
      return v;
    };
    auto x = bytesOf(a), y = bytesOf(base);
    unsigned left = bits;
    for (size_t i = 0; i < x.size() && left > 0; ++i) {
      unsigned take = left >= 8 ? 8 : left;
      unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
      if ((x[i] & mask) != (y[i] & mask)) return false;
      left -= take;
    }
    return true;
  }
};

std::optional<Network> parseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  error_code ec;
  auto a = ip::make_address(addr, ec);
  // At most three digits are allowed, so the number stays below 1000 and cannot overflow before
  // the range check.
  if (ec || bits.empty() || bits.size() > 3) return std::nullopt;
  unsigned n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > (a.is_v4() ? 32u : 128u)) return std::nullopt;
  return Network{a, n};
}

// A name entry of the no-proxy list. The suffix starts with a dot, so it matches on label borders;
// matchHost says that the name without the dot counts too. An empty port stands for any port.
struct dom {
  std::string suffix;
  bool matchHost = false;
  std::string port;
};

// The parsed no-proxy list, called with a "host:port" target and true when that target goes
// direct. A target given as an address is compared with addresses and networks only, and a name
// with name entries only; names are not resolved here.
struct noProxyList {
  bool all = false;
  std::vector<ip::address> addrs;
  std::vector<Network> nets;
  std::vector<dom> doms;

  bool operator()(std::string_view target) const {
    if (all) return true;
    hostAndPort hp = hostOf(target);
    std::string host = base::asciiLower(hp.host);
    if (auto a = parseIP(host)) {
      for (const auto& x : addrs) {
        if (x == *a) return true;
      }
      for (const auto& n : nets) {
        if (n.contains(*a)) return true;
      }
      return false;
    }
    for (const auto& d : doms) {
      // The entry "example.com" covers example.com and api.example.com but not myexample.com,
      // because the stored suffix is ".example.com".
      bool m = host.ends_with(d.suffix) || (d.matchHost && host == std::string_view(d.suffix).substr(1));
      if (m && (d.port.empty() || d.port == hp.port)) return true;
    }
    return false;
  }
};

}  // namespace

// Sorts each comma-separated entry into one of the forms: "*", network, address or name. The order
// matters, since the name form accepts whatever text is left. Entries are put in lower case
// because targets are compared in lower case.
bypassFn noProxyMatcher(std::string_view list) {
  noProxyList m;
  for (std::string_view raw : util::fields(list, ",")) {
    std::string e = base::asciiLower(base::trimSpace(raw));
    if (e.empty()) continue;
    if (e == "*") {
      m.all = true;
      continue;
    }
    if (auto n = parseCIDR(e)) {
      if (auto a = parseIP(n->base.to_string()); a && a->is_v4() && n->base.is_v6()) {
        // A network written in IPv4-mapped form covers IPv4 addresses.
        n->base = *a;
        n->bits = n->bits >= 96 ? n->bits - 96 : 0;
      }
      m.nets.push_back(*n);
      continue;
    }
    std::string host = e, port;
    if (auto hp = splitHostPort(e)) {
      host = hp->host;
      port = hp->port;
    }
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();
    // The port is kept for names only; an address entry applies to all ports.
    if (auto a = parseIP(host)) {
      m.addrs.push_back(*a);
      continue;
    }
    // "*.example.com" becomes ".example.com", which covers the names below it but not example.com
    // itself.
    if (host.starts_with("*")) host.erase(0, 1);
    dom d;
    if (host.starts_with(".")) {
      d.suffix = host;
    } else {
      d.suffix = "." + host;
      d.matchHost = true;
    }
    d.port = port;
    m.doms.push_back(std::move(d));
  }
  return bypassFn(std::move(m));
}

// ---- resolution ---------------------------------------------------------------------------

namespace {
// A text that does not parse still gives a Proxy, with err set. Proxy::dial then fails with that
// error, so a mistyped proxy does not turn into direct connections.
proxyRef fromText(std::string_view text, std::string source, bypassFn bypass) {
  auto p = std::make_shared<Proxy>();
  p->Source = std::move(source);
  if (auto u = parseProxyURL(text)) {
    p->URL = *u;
    p->bypass = std::move(bypass);
  } else {
    p->err = u.error();
  }
  return p;
}
}  // namespace

std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// The first source with something to say wins: settings, then environment, then system. Null means
// that none did, and DialTCP then connects directly.
proxyRef ResolveProxy(const std::optional<std::string>& settings, const envLookup& env, const systemLookup& sys) {
  if (settings) {
    std::string_view v = base::trimSpace(*settings);
    if (!v.empty()) return fromText(v, "config", nullptr);
    // A setting that is present but blank means no proxy on purpose: the result is an entry
    // without a URL, and environment and system are not asked.
    auto p = std::make_shared<Proxy>();
    p->Source = "config";
    return p;
  }
  if (env) {
    std::string v = std::string(base::trimSpace(env("HTTPS_PROXY")));
    // The upper-case name goes first; a value of blanks counts as unset.
    if (v.empty()) v = std::string(base::trimSpace(env("https_proxy")));
    if (!v.empty()) {
      std::string np = env("NO_PROXY");
      if (np.empty()) np = env("no_proxy");
      return fromText(v, "env", noProxyMatcher(np));
    }
  }
  if (sys) {
    proxyRef p = sys();
    // A system result counts only if it has a URL or an error. An empty one falls through to null.
    if (p && (p->URL || p->err)) return p;
  }
  return nullptr;
}

// ---- the proxy for a target ---------------------------------------------------------------

namespace {
// Loopback targets bypass any proxy, by name, by subdomain of localhost or by address, since a
// proxy on another machine would reach its own loopback. One trailing dot is dropped first, so
// "localhost." counts too.
bool alwaysDirect(std::string_view target) {
  std::string host = base::asciiLower(hostOf(target).host);
  if (host.ends_with(".")) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (auto a = parseIP(host)) return a->is_loopback();
  return false;
}
}  // namespace

// The proxy to use for a target, or nothing for a direct connection. An invalid setting also
// yields nothing, so callers that open connections must look at err first, as dial does.
std::optional<proxyURL> Proxy::For(std::string_view target) const {
  if (!URL || err) return std::nullopt;
  if (alwaysDirect(target)) return std::nullopt;
  if (bypass && bypass(target)) return std::nullopt;
  return URL;
}

std::string Proxy::Used(std::string_view target) const {
  auto u = For(target);
  return u ? u->text() : "";
}

std::string Proxy::String() const {
  if (err) return "invalid (" + Source + "): " + err->text();
  if (!URL) return Source.empty() ? "none" : "none (" + Source + ")";
  return URL->text() + " (" + Source + ")";
}

std::string String(const proxyRef& p) { return p ? p->String() : "none"; }

// ---- process-wide route -------------------------------------------------------------------

namespace {
// Holds a shared pointer, so a reader's copy stays valid when another thread stores a new proxy.
// The function-local static is built on first use, which avoids depending on initialisation order
// between source files.
std::atomic<std::shared_ptr<const Proxy>>& proxySlot() {
  static std::atomic<std::shared_ptr<const Proxy>> slot;
  return slot;
}
std::atomic<std::shared_ptr<const ip::address>>& sourceSlot() {
  static std::atomic<std::shared_ptr<const ip::address>> slot;
  return slot;
}
}  // namespace

void SetProxy(proxyRef p) { proxySlot().store(std::move(p)); }
proxyRef CurrentProxy() { return proxySlot().load(); }
void SetSourceIP(std::optional<ip::address> a) {
  sourceSlot().store(a ? std::make_shared<const ip::address>(*a) : nullptr);
}
std::optional<ip::address> CurrentSourceIP() {
  auto p = sourceSlot().load();
  if (!p) return std::nullopt;
  return *p;
}

base::Result<netConn> DialTCP(const base::context& ctx, std::string_view target) {
  proxyRef p = CurrentProxy();
  if (!p) return dialDirect(ctx, target);
  return p->dial(ctx, target);
}

base::Result<netConn> Proxy::dial(const base::context& ctx, std::string_view target) const {
  // Checked before For(), which would report no proxy for a broken setting and so lead to a direct
  // dial.
  if (err) return std::unexpected(newProxyError("setting (" + Source + ")", *err));
  if (auto u = For(target)) return connectTunnel(ctx, u->hostPort, target);
  return dialDirect(ctx, target);
}

// ---- name resolution and the direct dial ---------------------------------------------------

namespace {

// A marker placed as the cause of each lookup failure; lookupErrorName recognises such errors by
// it.
const Error& errLookup() {
  static const Error e("name resolution failed");
  return e;
}

// True for "invalid" itself and for names ending in ".invalid", in any case and with one trailing
// dot allowed. The character before the suffix must be a dot, so "notinvalid" is an ordinary name.
bool isReservedInvalid(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kTLD = "invalid";
  if (host.size() < kTLD.size() || !base::asciiEqualFold(host.substr(host.size() - kTLD.size()), kTLD)) return false;
  return host.size() == kTLD.size() || host[host.size() - kTLD.size() - 1] == '.';
}

// Both "host not found" and "no data" read as "no such host". The name sits between "lookup " and
// the last ": ", where lookupErrorName looks for it.
Error lookupError(std::string_view host, const error_code& ec) {
  std::string reason;
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
    reason = "no such host";
  } else if (ec == asio::error::host_not_found_try_again) {
    reason = "temporary failure in name resolution";
  } else {
    reason = ioErrorText(ec);
  }
  return Error("lookup " + std::string(host) + ": " + reason, errLookup());
}

base::Result<std::vector<ip::address>> resolve(const base::context& ctx, netConn& c, std::string_view host,
                                               std::string_view port) {
  // An address needs no lookup. It is parsed again so that an IPv4-mapped address is returned as
  // written and not in the IPv4 form parseIP gives.
  if (auto a = parseIP(host); a && !host.empty()) {
    error_code ec;
    return std::vector<ip::address>{ip::make_address(std::string(host), ec)};
  }
  // Names under "invalid" never exist (RFC 6761): answered at once, the same on every host,
  // whether a DNS server is configured, reachable or not.
  if (isReservedInvalid(host)) return std::unexpected(lookupError(host, asio::error::host_not_found));
  ip::tcp::resolver r(c.context());
  ip::tcp::resolver::results_type results;
  error_code rec;
  // The operation writes into rec and results of this frame. The last argument cancels the
  // resolver when the context ends, as the pending work is the lookup and not socket traffic.
  auto w = c.wait(
      ctx,
      [&](ioHandler h) {
        r.async_resolve(std::string(host), std::string(port.empty() ? "0" : port),
                        [&, h](error_code ec, ip::tcp::resolver::results_type res) {
                          rec = ec;
                          results = std::move(res);
                          h(ec, 0);
                        });
      },
      [&] { r.cancel(); });
  if (!w) {
    // A real resolver failure is worded as a lookup error. An aborted lookup means the wait was
    // ended, so the error of the wait says why.
    if (rec && rec != asio::error::operation_aborted) return std::unexpected(lookupError(host, rec));
    return std::unexpected(w.error());
  }
  std::vector<ip::address> out;
  for (const auto& e : results) {
    auto a = e.endpoint().address();
    bool seen = false;
    // Drops repeated addresses but keeps the resolver's order, so an address that fails is not
    // tried twice.
    for (const auto& x : out) seen = seen || x == a;
    if (!seen) out.push_back(a);
  }
  if (out.empty()) return std::unexpected(lookupError(host, asio::error::host_not_found));
  return out;
}

}  // namespace

std::optional<std::string> lookupErrorName(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->cause() && *e->cause() == errLookup() && e->text().starts_with("lookup ")) {
      const std::string& t = e->text();
      size_t end = t.rfind(": ");
      // "lookup " has 7 characters. In "lookup kyv.test: no such host" the last ": " is at 15, so
      // 8 characters from position 7 give the name.
      return t.substr(7, end == std::string::npos || end < 7 ? std::string::npos : end - 7);
    }
  }
  return std::nullopt;
}

base::Result<std::vector<std::string>> lookupHost(const base::context& ctx, std::string_view host) {
  netConn c;
  auto r = resolve(ctx, c, host, "0");
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (const auto& a : *r) out.push_back(a.to_string());
  return out;
}

// Tries the addresses one after the other and returns the first connection that succeeds. If all
// fail, the error of the first attempt is reported. A set source address limits the attempts to
// its own family.
base::Result<netConn> dialDirect(const base::context& ctx, std::string_view target) {
  auto hp = splitHostPort(target);
  if (!hp) return base::fail("dial tcp " + std::string(target), hp.error());
  uint16_t port = 0;
  {
    unsigned long v = 0;
    // At most five digits are let through, so stoul cannot throw; 65535 is the upper limit and a
    // service name such as "https" is refused.
    bool okPort = !hp->port.empty() && hp->port.size() <= 5;
    for (char ch : hp->port) okPort = okPort && ch >= '0' && ch <= '9';
    if (okPort) v = std::stoul(hp->port);
    if (!okPort || v > 65535) return base::fail("dial tcp " + std::string(target) + ": unknown port");
    port = static_cast<uint16_t>(v);
  }
  netConn c;
  auto addrs = resolve(ctx, c, hp->host, hp->port);
  if (!addrs) return base::fail("dial tcp", addrs.error());
  auto src = CurrentSourceIP();
  std::optional<Error> first;
  bool tried = false;
  for (const auto& a : *addrs) {
    if (src && src->is_v4() != a.is_v4()) continue;
    tried = true;
    ip::tcp::endpoint ep(a, port);
    std::string remote = joinHostPort(a.to_string(), std::to_string(port));
    std::string label = remote;
    error_code ec;
    // The socket may still be open from the previous address, and an open socket cannot be opened
    // again for another family.
    c.socket().close(ec);
    c.socket().open(ep.protocol(), ec);
    if (ec) {
      first = first.value_or(Error("dial tcp " + label + ": socket: " + ioErrorText(ec), ioError(ec)));
      continue;
    }
    if (src) {
      label = joinHostPort(src->to_string(), "0") + "->" + remote;
      // Port 0 lets the system choose the local port; only the address is fixed.
      c.socket().bind(ip::tcp::endpoint(*src, 0), ec);
      if (ec) {
        first = first.value_or(Error("dial tcp " + label + ": bind: " + ioErrorText(ec), ioError(ec)));
        continue;
      }
    }
    auto w = c.wait(ctx, [&](ioHandler h) { c.socket().async_connect(ep, [h](error_code e) { h(e, 0); }); });
    if (w) {
      // Goes into a separate error code that is not read, because a connection without this option
      // is still usable.
      error_code nd;
      c.socket().set_option(ip::tcp::no_delay(true), nd);
      return c;
    }
    // "connect: " marks a refusal by the network. A timeout or an ended context is reported
    // without it.
    std::string op = w.error() == errIOTimeout() || ctx.done() ? "" : "connect: ";
    first = first.value_or(Error("dial tcp " + label + ": " + op + w.error().text(), w.error()));
    // With the context over, the remaining addresses would fail in the same way.
    if (ctx.done()) break;
  }
  if (!tried) return base::fail("dial tcp " + std::string(target) + ": no suitable address found");
  // Every failed attempt fills first, so it has a value whenever at least one address was tried.
  return std::unexpected(*first);
}

// ---- CONNECT ------------------------------------------------------------------------------

base::Result<netConn> connectTunnel(const base::context& parent, std::string_view proxyHP, std::string_view target) {
  base::context ctx = parent;
  base::cancelFn cancel;
  // The 20 seconds apply only if the caller set no deadline; they cover reaching the proxy and its
  // answer together.
  if (!parent.deadline()) std::tie(ctx, cancel) = base::context::withTimeout(parent, std::chrono::seconds(20));
  struct cleanupGuard {
    base::cancelFn& c;
    ~cleanupGuard() {
      // Runs on each return path and releases the timeout. Without a timeout of its own the
      // function has nothing to cancel, so cancel is empty.
      if (c) c();
    }
  } cleanup{cancel};

  std::string proxy(proxyHP);
  auto dialed = dialDirect(ctx, proxyHP);
  if (!dialed) return std::unexpected(newProxyError(proxy, base::wrap("cannot reach the proxy", dialed.error())));
  netConn c = std::move(*dialed);
  std::string tgt(target);

  auto failWith = [&](Error cause) -> base::Result<netConn> {
    // Closes the half-built tunnel and adds the context's reason in brackets, keeping the original
    // error as the cause.
    c.close();
    if (auto e = ctx.err()) cause = Error(cause.text() + " (" + e->text() + ")", cause);
    return std::unexpected(newProxyError(proxy, cause));
  };
  // An operation that ended with the context reads as the deadline moved into the past.
  auto ioCause = [&](const Error& e, std::string_view op) {
    if (ctx.done()) {
      return Error(std::string(op) + " tcp " + c.localAddr() + "->" + c.remoteAddr() + ": i/o timeout", errIOTimeout());
    }
    // A proxy that hangs up is reported as plain "EOF", without the address pair.
    if (e.text() == "EOF") return e;
    return Error(std::string(op) + " tcp " + c.localAddr() + "->" + c.remoteAddr() + ": " + e.text(), e);
  };

  // The target goes to the proxy as given, in the request line and in Host, so a name is resolved
  // by the proxy and not here.
  http::request<http::empty_body> req{http::verb::connect, tgt, 11};
  req.set(http::field::host, tgt);
  req.set(http::field::user_agent, "halvarine-agent");
  auto w = c.wait(ctx, [&](ioHandler h) { http::async_write(c, req, h); });
  if (!w) return failWith(Error("CONNECT " + tgt + ": " + ioCause(w.error(), "write").text(), w.error()));

  boost::beast::flat_buffer buf(64 * 1024);
  http::response_parser<http::empty_body> p;
  p.header_limit(64 * 1024);
  // No body is expected whatever the header says: after a successful CONNECT the bytes that follow
  // belong to the tunnel.
  p.skip(true);
  auto r = c.wait(ctx, [&](ioHandler h) { http::async_read_header(c, buf, p, h); });
  if (!r) {
    Error cause = ioCause(r.error(), "read");
    return failWith(Error("CONNECT " + tgt + ": no answer: " + cause.text(), cause));
  }
  const auto& res = p.get();
  unsigned code = res.result_int();
  // Has its own message because retrying cannot help: no credentials are sent.
  if (code == 407) {
    return failWith(Error("CONNECT " + tgt +
                          ": the proxy requires authentication (HTTP 407); proxy authentication is not supported in "
                          "this agent version"));
  }
  if (code != 200) {
    std::string status = std::to_string(code);
    if (!res.reason().empty()) status += " " + std::string(res.reason());
    return failWith(Error("CONNECT " + tgt + ": proxy answered " + status));
  }
  if (ctx.done()) return failWith(Error("CONNECT " + tgt + ": cancelled"));
  // The deadline was for setting up the tunnel. Left in place, it would cut off the traffic that
  // follows.
  c.setDeadline(std::nullopt);
  // The header read may have taken in bytes past the header's end. They are the target's first
  // data and go back in front of the stream, or the next protocol would miss its beginning.
  if (buf.size() > 0) {
    auto d = buf.data();
    c.setPrefix(std::string(static_cast<const char*>(d.data()), d.size()));
  }
  return c;
}

}  // namespace halvarine::httpx
