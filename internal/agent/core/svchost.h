// What the service process sets up around the agent: the job that caps its processor time and
// memory with the watch on that memory, the service's recovery actions, the reduction of the
// process's privileges, the crash output file and the restart of the service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/platform/jobs.h"
#include "internal/platform/service.h"

namespace halvarine::agent {

inline constexpr const char* kServiceName = "KYVHalvarineAgent";
inline constexpr uint64_t kJobMemoryCap = 536870912;  // 512 MiB
inline constexpr uint32_t kCpuRateHundredths = 5000;  // 50 %

// The job that holds the process once the limits are in force; null before (or in console
// mode, or after a failure). Never closed.
std::shared_ptr<platform::jobObject> jobHandle();
void setJobHandle(std::shared_ptr<platform::jobObject> j);

// The note "job object: cpu hard cap 50%, job memory 512 MiB", or the failed step's error.
base::Result<std::string> applyResourceLimits(platform::jobFactory& jobs = platform::jobFactory::system());

// Warns "JOB_MEMORY_HIGH" when the job's peak first reaches 75 % and 90 % of its cap; reads at
// once and then every 5 s; returns when both are passed, a query fails or ctx ends.
void watchJobMemory(const base::context& ctx, base::logger& log);

// Restart after 5 s, 5 s and 60 s, failure count reset after a day, also on error exits.
base::Status ensureRecovery(platform::serviceManager& scm);

// The privileges the sensors need, in this order; all others are removed.
const std::vector<std::string>& keptPrivileges();

// One privilege of a token as the system names it (a locally unique identifier).
struct privilegeLuid {
  int32_t high = 0;
  uint32_t low = 0;
  bool operator<(const privilegeLuid& o) const { return high != o.high ? high < o.high : low < o.low; }
  bool operator==(const privilegeLuid& o) const = default;
};
// The process's token, opened for adjusting privileges and for query.
class privilegeToken {
 public:
  virtual ~privilegeToken() = default;
  // Size of the privilege list in bytes (0: none), then the list.
  virtual base::Result<size_t> privilegesSize() = 0;
  virtual base::Result<std::vector<privilegeLuid>> privileges(size_t size) = 0;
  virtual base::Result<std::string> lookupName(privilegeLuid id) = 0;  // with room for 128 characters
  virtual base::Status remove(privilegeLuid id) = 0;                   // SE_PRIVILEGE_REMOVED
};
// Opens the process's own token.
using tokenOpener = std::function<base::Result<std::unique_ptr<privilegeToken>>()>;
tokenOpener& processTokenOpener();

std::string privilegeName(privilegeToken& tok, privilegeLuid id);
base::Result<std::map<std::string, privilegeLuid>> tokenPrivileges(privilegeToken& tok);
struct droppedPrivileges {
  std::vector<std::string> removed, left;
  std::optional<base::Error> err;
};
droppedPrivileges dropPrivileges();
base::Result<bool> ensureRequiredPrivileges(platform::serviceManager& scm);
// Removes what is not kept and registers the kept list; every failure is told in the note.
std::string reducePrivileges(platform::serviceManager* scm);

// Makes path the crash output: removed first when larger than 1 MiB, then appended to.
void crashOutput(const std::string& path);

// Stops the service when it runs (waiting at most 30 s, asking every 300 ms) and starts it.
base::Status restartService(platform::serviceManager& scm, base::clockSource& clock = base::clockSource::real());

}  // namespace halvarine::agent
