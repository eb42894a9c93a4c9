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
struct ProxyURL {
  std::string hostPort;
  std::string text() const { return "http://" + hostPort; }
  bool operator==(const ProxyURL&) const = default;
};

// Answers true for a target host:port that must be reached directly.
using Bypass = std::function<bool(std::string_view target)>;

class Proxy {
 public:
  std::optional<ProxyURL> URL;     // none: no proxy from this source
  std::string Source;              // "config", "env" or "winhttp"
  Bypass bypass;                   // none when the source has no bypass list
  std::optional<base::Error> err;  // the setting is unusable: every connection fails

  // The proxy that serves a target, or none for a direct connection.
  std::optional<ProxyURL> For(std::string_view target) const;
  // "http://host:port" when For names a proxy, else "".
  std::string Used(std::string_view target) const;
  std::string String() const;
  // A TCP connection to the target along this route.
  base::Result<Conn> dial(const base::Ctx& ctx, std::string_view target) const;
};
using ProxyRef = std::shared_ptr<const Proxy>;

// The text of a resolved proxy for logs and the status; "none" for no proxy at all.
std::string String(const ProxyRef& p);

using EnvLookup = std::function<std::string(std::string_view name)>;
using SystemLookup = std::function<ProxyRef()>;
// The settings value (present, possibly empty), then HTTPS_PROXY/https_proxy with
// NO_PROXY/no_proxy, then the system setting. None: connect directly.
ProxyRef ResolveProxy(const std::optional<std::string>& settings, const EnvLookup& env, const SystemLookup& sys);
// The process environment, for ResolveProxy.
std::string processEnv(std::string_view name);

base::Result<ProxyURL> parseProxyURL(std::string_view text);
// The bypass test of a NO_PROXY list.
Bypass noProxyMatcher(std::string_view list);

// Process-wide route, replaced whole; readers never lock.
void SetProxy(ProxyRef p);
ProxyRef CurrentProxy();
void SetSourceIP(std::optional<boost::asio::ip::address> ip);
std::optional<boost::asio::ip::address> CurrentSourceIP();

// Every TCP connection to the centre: dial of the current proxy.
base::Result<Conn> DialTCP(const base::Ctx& ctx, std::string_view target);
// A plain TCP connection under the context, from the current source address when one is set.
base::Result<Conn> dialDirect(const base::Ctx& ctx, std::string_view target);
// A CONNECT tunnel through the proxy to the target; failures are ProxyErrors.
base::Result<Conn> connectTunnel(const base::Ctx& ctx, std::string_view proxyHostPort, std::string_view target);

// The system resolver: every address of a host, in the resolver's order.
base::Result<std::vector<std::string>> lookupHost(const base::Ctx& ctx, std::string_view host);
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
