// The route of every TCP connection to the centre: directly, from the chosen source address,
// or through an HTTP proxy's CONNECT tunnel, resolved from the settings, the environment and
// the machine's WinHTTP setting.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/httpx/conn.h"

namespace halvarine::httpx {

// The proxy's address: always http with a host and port, nothing else.
struct proxyURL {
  std::string hostPort;
  std::string text() const { return "http://" + hostPort; }
  bool operator==(const proxyURL&) const = default;
};

// Answers true for a target host:port that must be reached directly.
using bypassFn = std::function<bool(std::string_view target)>;

class Proxy {
 public:
  std::optional<proxyURL> URL;     // none: no proxy from this source
  std::string Source;              // "config", "env" or "winhttp"
  bypassFn bypass;                 // none when the source has no bypass list
  std::optional<base::Error> err;  // the setting is unusable: every connection fails

  // The proxy that serves a target, or none for a direct connection.
  std::optional<proxyURL> For(std::string_view target) const;
  // "http://host:port" when For names a proxy, else "".
  std::string Used(std::string_view target) const;
  std::string String() const;
  // A TCP connection to the target along this route.
  base::Result<netConn> dial(const base::context& ctx, std::string_view target) const;
};
using proxyRef = std::shared_ptr<const Proxy>;

// The text of a resolved proxy for logs and the status; "none" for no proxy at all.
std::string String(const proxyRef& p);

using envLookup = std::function<std::string(std::string_view name)>;
using systemLookup = std::function<proxyRef()>;
// The settings value (present, possibly empty), then HTTPS_PROXY/https_proxy with
// NO_PROXY/no_proxy, then the system setting. None: connect directly.
proxyRef ResolveProxy(const std::optional<std::string>& settings, const envLookup& env, const systemLookup& sys);
// The process environment, for ResolveProxy.
std::string processEnv(std::string_view name);

base::Result<proxyURL> parseProxyURL(std::string_view text);
// The bypass test of a NO_PROXY list.
bypassFn noProxyMatcher(std::string_view list);

// Process-wide route, replaced whole; readers never lock.
void SetProxy(proxyRef p);
proxyRef CurrentProxy();
void SetSourceIP(std::optional<boost::asio::ip::address> ip);
std::optional<boost::asio::ip::address> CurrentSourceIP();

// Every TCP connection to the centre: dial of the current proxy.
base::Result<netConn> DialTCP(const base::context& ctx, std::string_view target);
// A plain TCP connection under the context, from the current source address when one is set.
base::Result<netConn> dialDirect(const base::context& ctx, std::string_view target);
// A CONNECT tunnel through the proxy to the target; failures are ProxyErrors.
base::Result<netConn> connectTunnel(const base::context& ctx, std::string_view proxyHostPort, std::string_view target);

// The system resolver: every address of a host, in the resolver's order.
base::Result<std::vector<std::string>> lookupHost(const base::context& ctx, std::string_view host);
// The name a name-resolution error is about, when the error is or wraps one.
std::optional<std::string> lookupErrorName(const base::Error& err);

// Every failure that involves the proxy: "KYV-E-PROXY: proxy %s: %v"; it unwraps to Err.
struct ProxyError {
  std::string Proxy;  // host:port, or "setting (" + source + ")"
  base::Error Err;
  base::Error error() const;
};
base::Error newProxyError(std::string proxy, const base::Error& err);
// The proxy error that an error is or wraps, with both fields.
std::optional<ProxyError> asProxyError(const base::Error& err);

}  // namespace halvarine::httpx
