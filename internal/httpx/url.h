// Addresses as the agent writes them: host:port targets and the few URL forms it dials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::httpx {

struct hostAndPort {
  std::string host;  // without brackets
  std::string port;  // empty when the text had none
};

// net.SplitHostPort: "host:port" or "[host]:port"; fails on a missing port or stray colons.
base::Result<hostAndPort> splitHostPort(std::string_view target);
// The host and port of a target, or the whole target as the host when it has no port.
hostAndPort hostOf(std::string_view target);
// "host:port", with brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
bool isIPLiteral(std::string_view host);

struct URL {
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string host;  // without brackets
  std::string port;  // digits or empty
  std::string path;
  std::string rawQuery;
  bool hasQuery = false;
  // host[:port] as it stands in the URL (brackets kept for IPv6).
  std::string authority() const;
  // The path and query of a request line; "/" when the path is empty.
  std::string requestURI() const;
  std::string text() const;
};

// A URL in the manner of Go's url.Parse, for the absolute forms the agent uses.
base::Result<URL> parseURL(std::string_view text);
// A redirect's Location resolved against the URL it came from.
base::Result<URL> resolveReference(const URL& base, std::string_view ref);

}  // namespace halvarine::httpx
