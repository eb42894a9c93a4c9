// The machine-wide WinHTTP proxy setting: the binary registry value "WinHttpSettings" under
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings\Connections, turned into a Proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/httpx/proxy.h"

namespace halvarine::httpx {

// Reads the raw bytes of "WinHttpSettings"; none when the key or the value cannot be read.
using winHTTPSettingsReader = std::function<std::optional<std::string>()>;
// The agent installs the registry reader once at start; until then there is no system proxy.
void setWinHTTPSettingsReader(winHTTPSettingsReader reader);

// The system lookup for ResolveProxy.
proxyRef SystemProxy();
proxyRef winHTTPProxy(std::string_view value);

struct winHTTPSettings {
  std::string proxy;
  std::string bypass;
};
base::Result<winHTTPSettings> ParseWinHTTPSettings(std::string_view value);
std::string winHTTPHTTPSProxy(std::string_view proxyList);
bypassFn winHTTPBypassMatcher(std::string_view bypassList);
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace halvarine::httpx
