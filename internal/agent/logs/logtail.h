// Access-log tails for the metrics document: for each running log_reader item that names the
// sample "access_log", the newest of its files is followed from where it was last read and its new
// lines are counted by status class, bytes and duration. Only counts leave the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/accesslog/accesslog.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/clock.h"
#include "internal/platform/fileid.h"

namespace halvarine::agent {

inline constexpr int64_t kTailReadMost = int64_t{4} << 20;
inline constexpr size_t kTailCandidatesMost = 256;
inline constexpr int kTailGuessesMost = 20;
inline constexpr size_t kTailItemsMost = 8;

using rootsCheck = std::function<bool(const std::string&, const planItem&)>;

// The file information a tail compares: identity, size, modification time.
struct tailInfo {
  platform::fileId id;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

// The state of one item's tail.
struct logTail {
  std::string path;  // the final path of the file read last
  std::optional<tailInfo> info;
  int64_t off = 0;
  std::optional<accesslog::Format> format;
  int guesses = 0;
  bool dur = false, bytes = false;
  std::map<std::string, double> n;

  // One read of the item's newest file; true when the tail is current.
  bool read(const std::string& dialect, const rootsCheck& roots, const planItem& item);
};

// The log_reader items sampling an access log, sorted by id.
std::vector<planItem> logSampleItems(const std::vector<planItem>& items);

// The newest regular file among the paths' case-insensitive matches (at most 256 candidates);
// empty when there is none.
std::string newestFile(const std::vector<std::string>& paths);

}  // namespace halvarine::agent
