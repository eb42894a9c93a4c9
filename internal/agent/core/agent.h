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
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/core/connbook.h"
#include "internal/agent/core/eventlevel.h"
#include "internal/agent/core/state.h"
#include "internal/agent/core/threads.h"
#include "internal/agent/events/eventservices.h"
#include "internal/agent/files/fileservices.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/logs/logservices.h"
#include "internal/agent/osquery/osqueryservices.h"
#include "internal/agent/plan/planservices.h"
#include "internal/agent/probes/probeservices.h"
#include "internal/agent/spool/obsservices.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/mask/engine.h"
#include "internal/platform/events.h"

namespace halvarine::agent {

// The enrolment loop's sentinel for "no KYV server is set".
const base::Error& errNoServer();

inline constexpr base::duration stopBudget = std::chrono::milliseconds(800);
inline constexpr const char* kDeviceKeyName = "halvarine-agent-device";

// The services of the subsystems that plug into the Agent. An empty member gets the build's own
// (the stand-in where the subsystem is not built); tests put fakes here.
struct agentServices {
  std::unique_ptr<obsServices> obs;
  std::unique_ptr<planServices> plans;
  std::unique_ptr<fileServices> files;
  std::unique_ptr<osqueryServices> osq;
  std::unique_ptr<eventServices> events;
  std::unique_ptr<probeServices> probes;
  std::unique_ptr<logServices> logs;
};

struct Agent : agentServices {
  struct Options {
    base::clockSource* clock = &base::clockSource::real();
    agentServices services;
    // The enrolment loop's seam: one attempt in place of the enrolment driver (tests script the
    // answers of the centre with it).
    std::function<base::Status(Agent&, const base::context&)> enrolAttempt;
    // The thread limit's seam: true for a start-up thread (by its name) that is not to start, as
    // when the process is at its thread limit.
    std::function<bool(std::string_view thread)> refuseThread;
  };

  base::logger& Log;
  std::string DataDir;
  std::string Version;
  base::Time startedAt;
  base::clockSource& clock;

  // Settings: replaced whole under stMu, only by the enrolment loop.
  std::shared_ptr<const Config> currentCfg() const EXCLUDES(stMu);
  void replaceCfg(std::shared_ptr<const Config> c) EXCLUDES(stMu);

  // Node state. A profile's application records the version it applied inside applyMu.
  base::Mutex stateMu ACQUIRED_AFTER(link.applyMu);
  nodeState state GUARDED_BY(stateMu);

  std::atomic<int64_t> skew{0};
  std::atomic<bool> skewKnown{false};
  std::atomic<bool> enrolled{false};
  // The masking engine in use, replaced whole.
  std::atomic<std::shared_ptr<const mask::Engine>> msk;

  // Settings changed (ends an enrolment wait early); server change wanted.
  base::wakeSignal cfgWake;
  base::wakeSignal srvKick;
  std::optional<base::context> runCtx;  // set after enrolment
  // Held around every device-profile refresh and every server change, so that a refresh never
  // runs against a server that is being replaced; the address lock is taken inside it.
  base::Mutex profMu ACQUIRED_BEFORE(link.addr.addrMu);

  // The groups of the built subsystems, made in this order by the constructor.
  connBook book;   // conn.json and what the connection explains
  linkState link;  // device, addresses, collection profile, channel mode
  chanState chan;  // spool, outbox, live connection, sealed deliveries

  // The services of the subsystems (the members of agentServices): the build's own, made by the
  // constructor (the stand-ins are named in the start-up log), or a test's fakes put in by New.
  // Each service, in the order of agentServices.
  std::vector<agentService*> services() const;

  std::function<void(const std::string&)> OnRestart;

  // ---- operations ----
  base::Status Run(const base::context& stop);
  bool stopWithin(base::duration budget, std::vector<std::function<void()>> steps);
  void restart(const std::string& reason);
  void loadState() EXCLUDES(stateMu);
  void saveState() EXCLUDES(stateMu);
  void event(eventLevel level, const std::string& message);
  // With the Date header of a centre's answer (none: no answer or no header).
  void noteServerTime(const std::optional<std::string>& dateHeader);
  base::Time serverNow();
  void planRefresher(const base::context& ctx);
  void profileRefresher(const base::context& ctx);

  // ---- status fields ----
  void setPhase(const std::string& phase, const std::string& detail) EXCLUDES(stMu);
  bool phaseIs(const std::string& phase) EXCLUDES(stMu);
  void markConnected() EXCLUDES(stMu);
  void markDisconnected() EXCLUDES(stMu);
  void setLastError(const std::string& text) EXCLUDES(stMu);
  void markSent() EXCLUDES(stMu);
  struct statusRecordFields {
    std::string phase, phaseDetail;
    base::Time connectedSince{}, lastSent{};
    std::string lastError;
  };
  statusRecordFields statusFields() EXCLUDES(stMu);

  Agent(base::logger& log, std::string dataDir, std::string version, base::clockSource& clock);
  ~Agent();

 private:
  // The status fields and the settings. Taken before the connection book's lock (the status
  // record reads the book inside it) and never around the channel lock.
  mutable base::Mutex stMu;
  std::shared_ptr<const Config> Cfg GUARDED_BY(stMu);
  statusRecordFields st GUARDED_BY(stMu);
  std::once_flag eventOnce;
  std::shared_ptr<platform::eventLogSource> eventSource;
  std::function<base::Status(Agent&, const base::context&)> enrolAttempt;
  std::function<bool(std::string_view thread)> refuseThread;
  // The stop steps' thread: joined by the next stop or by the destructor, never left behind.
  std::jthread stopSteps;

 public:
  // Short threads of the agent's own (a plan refresh after a profile change, a re-read the centre
  // asked for while polling); declared last, so they are joined before any member they use goes.
  threadSet shortThreads;

 private:
  friend base::Result<std::unique_ptr<Agent>> New(base::logger&, const std::string&, const std::string&, Options);
  base::Status enrolledStart(const base::context& stop);
  // A start-up thread of the run, in `set`; one that cannot start is the run's error, with its name.
  base::Status startThread(threadSet& set, std::string_view thread, std::function<void()> fn);
  void finalFlushes();
};

base::Result<std::unique_ptr<Agent>> New(base::logger& log, const std::string& dataDir, const std::string& version,
                                         Agent::Options opt = {});

// Replaces the folder's access list by a protected one for LocalSystem and Administrators.
base::Status hardenDataDir(const std::string& dir);

struct accountRecord {
  bool localSystem = false;
  std::string name;  // domain\user, or the SID's text when the lookup failed
};
base::Result<accountRecord> ServiceAccount();

}  // namespace halvarine::agent
