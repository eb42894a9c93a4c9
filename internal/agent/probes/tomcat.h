// The built-in reader "tomcat_server_info": the version properties of a Tomcat installation read
// out of its catalina.jar (the ZIP's central directory and one entry of at most 64 KiB), without
// running anything.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::agent {

struct probeRun;

inline constexpr std::string_view kServerInfoEntry = "org/apache/catalina/util/ServerInfo.properties";
inline constexpr int64_t kMostJarBytes = 67'108'864;
inline constexpr int64_t kMostServerInfoBytes = 65'536;

struct tomcatServerInfo {
  std::string text;       // the entry, invalid UTF-8 replaced
  std::string finalPath;  // of the jar
};

// A refusal: the reason code and the error.
struct tomcatRefusal {
  std::string reason;
  base::Error err;
};

// Reads the entry of the jar at path; allowed(final path) says whether the publisher may read it.
std::expected<tomcatServerInfo, tomcatRefusal> readTomcatServerInfo(
    std::string_view path, const std::function<bool(std::string_view)>& allowed);

// The reader of a probe run: ends the run through its finishing step.
void runTomcatServerInfo(probeRun& run);

}  // namespace halvarine::agent
