// Child programs of the agent: one way to make them (no window, a fixed language environment,
// a bounded wait for their output, tied to the caller's context), the start of the agent's
// own children inside a kill-on-close job, and the register of the agent's own process ids.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/platform/process.h"

namespace halvarine::agent {

using processCommand = platform::processCommand;

// A command for the program bound to ctx: child environment, 1 s wait delay, no window.
// Nothing is started.
std::unique_ptr<processCommand> newChild(const base::context& ctx, std::string program, std::vector<std::string> args);

// env (or the process's own environment when none) without LANG, LANGUAGE and LC_*, then
// "LC_ALL=C" and "LANG=C.UTF-8".
std::vector<std::string> childEnv(std::optional<std::vector<std::string>> env = std::nullopt);

// Starts cmd held, inside a new kill-on-close job, and lets it run. The release function
// closes the job (ending what is left inside it); calling it again does nothing.
base::Result<std::function<void()>> startChild(processCommand& cmd);

// Start, register as own, wait, register again, release the job.
base::Status runOwn(processCommand& cmd);

// What outputOwn collected.
struct ownOutput {
  std::string out;         // standard output, at most the limit given
  bool outCut = false;     // more was written than kept
  base::Status err;        // runOwn's result
  std::string stderrText;  // for an exit error: the captured standard error
};
// runOwn inside a probe slot, keeping at most `limit` bytes of each of standard output and
// standard error (a runaway child cannot exhaust the agent's memory).
ownOutput outputOwn(const base::context& ctx, processCommand& cmd, int64_t limit);

// The register of the agent's own process ids, with the times until which they count as own.
class ownProcessSet {
 public:
  explicit ownProcessSet(base::clockSource& clock = base::clockSource::real()) : clock_(&clock) {}
  void markOwn(int pid, base::Time until);
  bool isOwn(int pid);
  size_t size();
  base::clockSource& clock() EXCLUDES(mu_);
  // Tests move the register onto a fake clock.
  void setClock(base::clockSource& c);

 private:
  base::Mutex mu_;
  base::clockSource* clock_ GUARDED_BY(mu_);
  std::map<int, base::Time> until_ GUARDED_BY(mu_);
};
ownProcessSet& ownPIDs();
void markOwn(int pid, base::Time until);
bool isOwnPID(int pid);

}  // namespace halvarine::agent
