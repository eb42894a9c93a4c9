// The running agent: the hub that holds every concern's state, built in a fixed order by New,
// run by Run (the enrolment loop, the enrolled start-up, the timed stop and its final
// flushes), with the node state, the agent's own event-log messages, the clock difference to
// the centre and the status fields that say what it is doing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/core/state.h"
#include "internal/agent/core/wiring.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/mask/engine.h"
#include "internal/platform/events.h"

namespace halvarine::agent {

inline constexpr base::Duration stopBudget = std::chrono::milliseconds(800);
inline constexpr const char* deviceKeyName = "halvarine-agent-device";

struct Agent {
  // Tests build an agent on a fake clock with their own wiring.
  struct Options {
    base::Clock* clock = &base::Clock::real();
    Wiring wiring = defaultWiring();
  };

  base::Logger& Log;
  std::string DataDir;
  std::string Version;
  base::Time startedAt;
  base::Clock& clock;
  Wiring wire;

  // Settings: replaced whole under stMu, only by the enrolment loop.
  std::shared_ptr<const Config> cfg() const;
  void replaceCfg(std::shared_ptr<const Config> c);

  // Node state, guarded by stateMu.
  std::mutex stateMu;
  nodeState state;

  std::atomic<int64_t> skew{0};
  std::atomic<bool> skewKnown{false};
  std::atomic<bool> enrolled{false};
  // The masking engine in use, replaced whole.
  std::atomic<std::shared_ptr<const mask::Engine>> msk;

  // Settings changed (ends an enrolment wait early); server change wanted.
  base::Signal cfgWake;
  base::Signal srvKick;
  std::optional<base::Ctx> runCtx;  // set after enrolment
  std::mutex profMu;                // device-profile refresh against server change

  std::function<void(const std::string&)> OnRestart;

  // ---- operations ----
  base::Status Run(const base::Ctx& stop);
  bool stopWithin(base::Duration budget, std::vector<std::function<void()>> steps);
  void restart(const std::string& reason);
  void loadState();
  void saveState();
  void event(std::string_view level, const std::string& message);
  // With the Date header of a centre's answer (none: no answer or no header).
  void noteServerTime(const std::optional<std::string>& dateHeader);
  base::Time serverNow();
  void planRefresher(const base::Ctx& ctx);
  void profileRefresher(const base::Ctx& ctx);

  // ---- status fields ----
  void setPhase(const std::string& phase, const std::string& detail);
  bool phaseIs(const std::string& phase);
  void markConnected();
  void markDisconnected();
  void setLastError(const std::string& text);
  void markSent();
  struct StatusFields {
    std::string phase, phaseDetail;
    base::Time connectedSince{}, lastSent{};
    std::string lastError;
  };
  StatusFields statusFields();

  Agent(base::Logger& log, std::string dataDir, std::string version, Options opt);

 private:
  mutable std::mutex stMu;
  std::shared_ptr<const Config> Cfg;
  StatusFields st;
  std::once_flag eventOnce;
  std::shared_ptr<platform::EventSource> eventSource;
  base::Status enrolledStart(const base::Ctx& stop);
  void finalFlushes();
};

base::Result<std::unique_ptr<Agent>> New(base::Logger& log, const std::string& dataDir, const std::string& version,
                                         Agent::Options opt = {});

// Replaces the folder's access list by a protected one for LocalSystem and Administrators.
base::Status hardenDataDir(const std::string& dir);

struct Account {
  bool localSystem = false;
  std::string name;  // domain\user, or the SID's text when the lookup failed
};
base::Result<Account> ServiceAccount();

}  // namespace halvarine::agent
