// The metrics document: the host's load (processor, memory, disks, TCP, network), performance
// counters by English path, and the agent's own footprint. Rates are taken against the previous
// sample, so samples follow one another under one lock.
#pragma once

#include <boost/json.hpp>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/platform/counters.h"
#include "internal/platform/hostinfo.h"

namespace halvarine::agent {

// Counters other concerns keep for the agent member.
struct metricsCounters {
  std::atomic<int64_t> bytesOut{0}, msgsOut{0}, workersAbandoned{0};
};

struct spoolFigures {
  int64_t bytes = 0, segments = 0, dropped = 0;
};

struct metricsSources {
  base::clockSource* clock = &base::clockSource::real();
  platform::hostInfo* host = &platform::linuxHost();
  base::Time agentStart{};
  pid_t selfPid = 0;  // 0: this process
  metricsCounters* counters = nullptr;
  // The collection profile's metrics.extra_counters.
  std::function<std::vector<std::string>()> extraCounters;
  // The osquery supervisor's Pid; empty when the agent has no supervisor.
  std::function<int()> osqueryPid;
  std::function<std::optional<spoolFigures>()> spool;
  // The observation books' failed file writes since start.
  std::function<int64_t()> bookWriteFailures;
  std::function<std::optional<boost::json::object>(base::Time)> web, db;
};

// value × 100 + 0.5, cut to an integer, / 100.
double twoDecimals(double v);

// Per fixed drive with a size: {"C:": {total_gb, free_gb, used_pct}}.
boost::json::object fixedDrives(platform::hostInfo& host);

struct ifTotals_t {
  uint64_t in = 0, out = 0;
};
// Interface octets summed over every row but the software loopback.
std::optional<ifTotals_t> ifTotals(platform::hostInfo& host);

struct procBaseline {
  bool have = false;
  base::Time at{};
  uint64_t kernel = 0, user = 0;
};
struct footprint {
  bool ok = false;
  double cpuPct = 0, rssMB = 0;
};
footprint procFootprint(platform::hostInfo& host, pid_t pid, procBaseline& base, base::Time now);

// Instance name to value (two decimals) of a wildcard counter: valid items only, no isatap or
// teredo pseudo-interfaces, at most 16.
std::optional<boost::json::object> pdhArray(platform::counterQuery& q, int handle);

class metricsSampler {
 public:
  explicit metricsSampler(metricsSources s);
  // One sample as JSON.
  std::string metrics() EXCLUDES(metricsMu, pdhMu);
  boost::json::object selfMetrics(base::Time now) EXCLUDES(metricsMu);

  struct pdhResult {
    std::optional<boost::json::object> builtin, extra;
  };
  pdhResult pdhSample(const std::vector<std::string>& extra) EXCLUDES(pdhMu);

 private:
  void pdhOpen(const std::vector<std::string>& extra) REQUIRES(pdhMu);
  boost::json::object selfMetricsLocked(base::Time now) REQUIRES(metricsMu);
  metricsSources src_;

  // A sample takes the counters' lock inside its own.
  base::Mutex metricsMu ACQUIRED_BEFORE(pdhMu);
  bool havePrev_ GUARDED_BY(metricsMu) = false;
  base::Time prevAt_ GUARDED_BY(metricsMu){};
  std::optional<platform::systemTimeInfo> prevTimes_ GUARDED_BY(metricsMu);
  std::optional<uint64_t> prevOpens_ GUARDED_BY(metricsMu);
  std::optional<ifTotals_t> prevIf_ GUARDED_BY(metricsMu);
  procBaseline self_ GUARDED_BY(metricsMu), osq_ GUARDED_BY(metricsMu);
  int osqPid_ GUARDED_BY(metricsMu) = 0;

  base::Mutex pdhMu;
  struct pdhCounter {
    std::string key, path;
    bool wildcard = false;
    bool extra = false;
    int handle = -1;
  };
  std::unique_ptr<platform::counterQuery> query_ GUARDED_BY(pdhMu);
  std::vector<pdhCounter> pdhCounters_ GUARDED_BY(pdhMu);
  bool usable_ GUARDED_BY(pdhMu) = false;
  std::optional<std::string> builtFor_ GUARDED_BY(pdhMu);
};

}  // namespace halvarine::agent
