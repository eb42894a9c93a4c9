// Host figures of the system-information calls (GetSystemTimes, GlobalMemoryStatusEx, disk free space, TCP statistics,
// the interface table, GetTickCount64, process times and working set, logical drives). On Linux they come from /proc
// and statvfs (drives from the volume map, all fixed); tests swap the hostInfo the agent is given for their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvarine::platform {

// Times in 100-nanosecond units; kernel includes idle, as GetSystemTimes gives them.
struct systemTimeInfo {
  uint64_t idle = 0, kernel = 0, user = 0;
};

struct memoryStatusInfo {
  uint32_t load = 0;  // percent
  uint64_t totalPhys = 0, availPhys = 0, totalPageFile = 0, availPageFile = 0;
};

struct diskSpaceInfo {
  uint64_t freeToCaller = 0, total = 0, totalFree = 0;
};

struct tcpStatsInfo {
  uint32_t established = 0, activeOpens = 0, passiveOpens = 0;
};

inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kDriveFixed = 3, kDriveRemote = 4, kDriveRemovable = 2;

struct interfaceRow {
  std::string name;
  uint32_t type = 0;
  uint32_t inOctets = 0, outOctets = 0;  // 32-bit counters as the interface table holds them
};

struct processTimeInfo {
  uint64_t kernel = 0, user = 0;  // 100-nanosecond units
};

class hostInfo {
 public:
  virtual ~hostInfo() = default;
  virtual std::optional<systemTimeInfo> systemTimes() = 0;
  virtual std::optional<memoryStatusInfo> memoryStatus() = 0;
  // Of the volume that holds a Windows path such as "C:\".
  virtual std::optional<diskSpaceInfo> diskFree(std::string_view winPath) = 0;
  virtual std::optional<tcpStatsInfo> tcpStats() = 0;
  virtual std::optional<std::vector<interfaceRow>> interfaceTable() = 0;
  virtual uint32_t logicalDrives() = 0;  // bit 0 is A:
  virtual uint32_t driveType(std::string_view root) = 0;
  virtual uint64_t tickCountMs() = 0;
  virtual std::optional<processTimeInfo> processTimes(pid_t pid) = 0;
  virtual std::optional<uint64_t> workingSet(pid_t pid) = 0;
  virtual bool processExists(pid_t pid) = 0;
};

// /proc, statvfs and the volume map.
hostInfo& linuxHost();

// Parsers of the /proc texts, exposed for tests.
std::optional<systemTimeInfo> parseProcStat(std::string_view text, long ticksPerSecond);
std::optional<memoryStatusInfo> parseMeminfo(std::string_view text);
std::optional<tcpStatsInfo> parseSnmp(std::string_view text);
std::optional<std::vector<interfaceRow>> parseNetDev(std::string_view text);

}  // namespace halvarine::platform
