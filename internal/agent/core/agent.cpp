/*
 * Builds the agent, enrols it, keeps its threads running until the stop and holds the state they
 * share. New prepares the data folder, settings, keys and spool; Run then repeats the enrolment
 * until it succeeds and hands over to enrolledStart, which starts the working threads and ends
 * them within a time budget. Contexts carry the stop to the threads, and each thread set is joined
 * only after its context is cancelled. stMu guards the settings pointer and the status fields,
 * stateMu the node state, and profMu is held while the profile is refreshed.
 */
#include "internal/agent/core/agent.h"
#include "internal/agent/plan/agentplans.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/agent/core/config.h"
#include "internal/agent/core/conntest.h"
#include "internal/agent/core/dbaccounts.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/core/probeslots.h"
#include "internal/agent/probes/agentprobes.h"
#include "internal/agent/core/sensorhosts.h"
#include "internal/agent/core/settings_cmd.h"
#include "internal/agent/core/status.h"
#include "internal/agent/core/svchost.h"
#include "internal/agent/events/agentevents.h"
#include "internal/agent/files/agentfiles.h"
#include "internal/agent/logs/agentlogs.h"
#include "internal/agent/osquery/agentosquery.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/livewire.h"
#include "internal/agent/link/register.h"
#include "internal/agent/link/session.h"
#include "internal/agent/spool/agentobs.h"
#include "internal/devkey/devkey.h"
#include "internal/enroll/enroll.h"
#include "internal/httpx/proxy.h"
#include "internal/store/store.h"
#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/platform/paths.h"
#include "internal/platform/principals.h"
#include "internal/platform/secdesc.h"
#include "internal/platform/token.h"

namespace halvarine::agent {

using namespace std::chrono_literals;
using base::Error;
using base::Field;

namespace {

// The host path of a file in the data directory.
std::string joinPath(const std::string& dir, const std::string& name) { return hostPath(dataFile(dir, name)); }

}  // namespace

// One object for the whole process, made on first use. Run picks it out with is() and shows
// "not_configured" instead of a failed connection.
const base::Error& errNoServer() {
  static const base::Error e("no KYV server is set");
  return e;
}

Agent::Agent(base::logger& log, std::string dataDir, std::string version, base::clockSource& clk)
    : Log(log), DataDir(std::move(dataDir)), Version(std::move(version)), clock(clk), book(DataDir, log), chan(log) {
  startedAt = clock.now();
  // The subsystems' services: each subsystem that lands replaces its stand-in here.
  obs = std::make_unique<agentObs>(*this);
  plans = std::make_unique<agentPlans>(*this);
  files = std::make_unique<agentFiles>(fileHostOf(*this));
  osq = std::make_unique<agentOsquery>(osqueryHostOf(*this));
  events = std::make_unique<agentEvents>(eventHostOf(*this));
  probes = std::make_unique<agentProbes>(fileHostOf(*this));
  useDBAccounts(secretStoreAccounts());
  logs = std::make_unique<agentLogs>(fileHostOf(*this), sampleHostOf(*this));
}

// The stop steps may still run when a step hung past the budget; the agent they use lives until
// they end.
// The services outlive the groups they use (they are made first), so their threads (the plan's
// workers, running tasks) are stopped before any group goes.
Agent::~Agent() {
  if (plans) plans->stopPlan();
}

// The pointers stay owned by the agent and go stale when putFake replaces a service, so New calls
// this only after the fakes are in.
std::vector<agentService*> Agent::services() const {
  return {obs.get(), plans.get(), files.get(), osq.get(), events.get(), probes.get(), logs.get()};
}

// The lock covers just the pointer. The settings behind it are const, so a caller can go on
// reading its snapshot after replaceCfg has put in a newer one.
std::shared_ptr<const Config> Agent::currentCfg() const {
  base::mutexLock g(stMu);
  return Cfg;
}

void Agent::replaceCfg(std::shared_ptr<const Config> c) {
  base::mutexLock g(stMu);
  Cfg = std::move(c);
}

// ---- construction ----

namespace {

// A test's fake in place of the build's own service.
template <typename S>
void putFake(std::unique_ptr<S>& held, std::unique_ptr<S> fake) {
  // A null fake keeps the service that the constructor made; otherwise that service is destroyed
  // here.
  if (fake) held = std::move(fake);
}

}  // namespace

// The order matters: the folder must exist before it is hardened, and the settings must be loaded
// before the book, dialling and spool that use them. A failure of the folder, the reset, the store
// or the spool ends the start; folder permissions, unusable settings and a bad loss ledger only
// leave a warning.
base::Result<std::unique_ptr<Agent>> New(base::logger& log, const std::string& dataDir, const std::string& version,
                                         Agent::Options opt) {
  std::error_code ec;
  std::string host = hostPath(dataDir);
  std::filesystem::create_directories(host, ec);
  if (ec) return base::fail(Error::sys(ec.value(), fmt::format("mkdir {}: {}", dataDir, base::errnoText(ec.value()))));
  ::chmod(host.c_str(), 0700);
  auto a = std::make_unique<Agent>(log, dataDir, version, *opt.clock);
  a->enrolAttempt = std::move(opt.enrolAttempt);
  a->refuseThread = std::move(opt.refuseThread);
  if (auto s = hardenDataDir(dataDir); !s) log.warn("data dir permissions", {{"dir", dataDir}, {"err", s.error()}});
  // Runs before the connection, keys, store and spool are opened, so none of them takes in what
  // the reset puts aside.
  auto reset = applyPendingReset(dataDir);
  if (!reset.err)
    return base::fail(
        base::wrap("new enrolment asked for in agent.conf: the old one cannot be put aside", reset.err.error()));
  if (reset.done) log.info("old enrolment and its queued data removed; enrolling with the KYV agent.conf names");
  if (auto note = materializeInstallSettings(dataDir); !note.empty()) log.info("install settings", {{"note", note}});
  (void)EnsureConfigFile(dataDir);
  auto loaded = loadConfigOrLast(dataDir);
  a->replaceCfg(std::make_shared<const Config>(std::move(loaded.cfg)));
  if (!loaded.problem.empty()) log.warn("agent.conf cannot be used", {{"problem", loaded.problem}});
  auto cfg = a->currentCfg();
  devkey::setKeyName(kDeviceKeyName);
  setProbeConcurrency(cfg->ProbeConcurrency);

  // The fakes go in before the first call to a service below, so loadCachedCatalog and the inBuild
  // check already reach them.
  auto& sv = opt.services;
  putFake(a->obs, std::move(sv.obs));
  putFake(a->plans, std::move(sv.plans));
  putFake(a->files, std::move(sv.files));
  putFake(a->osq, std::move(sv.osq));
  putFake(a->events, std::move(sv.events));
  putFake(a->probes, std::move(sv.probes));
  putFake(a->logs, std::move(sv.logs));

  a->book.fill(loadConn(dataDir), loaded.problem);
  a->book.setWant(*cfg);
  a->msk.store(mask::New(nullptr, nullptr));
  loadKeys(*a);
  a->plans->loadCachedCatalog();
  if (auto s = store::Store{dataDir}.Init(); !s) return base::fail(s.error());
  installSystemProxyReader();
  a->book.applyDialSettings(*cfg);
  log.info("outbound proxy", {{"proxy", httpx::String(httpx::CurrentProxy())}});
  auto spool = NewBuffer(dataFile(dataDir, "spool"), cfg->BufferMaxMB, a->clock);
  if (!spool) return base::fail(spool.error());
  a->chan.spool = std::move(*spool);
  // The agent still runs with this problem; setLastError also puts it among the status fields.
  if (auto problem = a->chan.spool->ledgerProblem(); !problem.empty()) {
    log.warn("spool loss ledger not taken in", {{"problem", problem}});
    a->setLastError("spool: " + problem);
  }
  a->loadState();
  std::string absent;
  for (auto* s : a->services())
    if (!s->inBuild()) absent += (absent.empty() ? "" : ",") + std::string(s->title());
  if (!absent.empty()) log.info("agent runs without services not in this build", {{"absent", absent}});
  return a;
}

// ---- main loop ----

base::Status Agent::Run(const base::context& stop) {
  // The status pipe and the settings watch live as long as this run: they end at the stop, and
  // also when the enrolled start-up fails, so a failed start ends the run instead of leaving a
  // service that does nothing.
  auto [runLife, endLife] = base::context::withCancel(stop);
  // Declared before the guard below, which holds a pointer to it: locals are destroyed in reverse
  // order, so the set still exists when the guard joins it.
  threadSet life;
  // Runs on each way out of Run once both are declared. The cancel must come before the join,
  // because the two threads run until their context ends and the join would otherwise not return.
  struct flushOnExit {
    Agent* a;
    base::cancelFn end;
    threadSet* threads;
    ~flushOnExit() {
      a->finalFlushes();
      end();
      threads->joinAll();
    }
  } flushes{this, endLife, &life};
  if (auto s = startThread(life, "status pipe",
                           [this, l = runLife] { serveStatus(l, Log, [this] { return statusOf(*this); }); });
      !s)
    return s;
  if (auto s = startThread(life, "settings watch", [this, l = runLife] { liveOf(*this).watchConfig(l); }); !s) return s;

  // Counts the tries, whatever their outcome, and limits how often the same message is logged.
  int attempt = 1;
  for (;;) {
    base::Status res = enrolAttempt ? enrolAttempt(*this, stop) : ensureEnrolled(*this, stop);
    if (res) break;
    const Error& err = res.error();
    base::duration wait = 60s;
    // The one refusal that ends the retries: the pending enrolment is cleared and the run just
    // waits for the stop. It does not return at once, so the status pipe stays up and can show the
    // phase.
    if (err.is(enroll::errRecordGone())) {
      setPhase("rejected_expired",
               "rejected by the administrator; the record expired \u2014 run `halvarine-agent reenroll` to try again");
      event("error",
            "KYV no longer knows this server's enrolment (rejected earlier). Run `halvarine-agent reenroll` to enrol "
            "again.");
      Log.warn("enrolment record gone; not retrying");
      enroll::ClearPending(DataDir);
      base::Mutex m;
      std::condition_variable cv;
      base::mutexLock lk(m);
      // The condition is always false and nothing notifies cv, so only the stop ends this wait.
      base::waitUntilDone(stop, cv, lk, [] { return false; });
      return base::ok();
    }
    if (auto rej = enroll::asRejected(err)) {
      setPhase(rej->State, rej->Reason);
      // A refusal reaches the event log at attempts 1, 24, 48 and so on; the agent's own log gets
      // each one.
      if (attempt == 1 || attempt % 24 == 0) {
        event("error", fmt::format("KYV administrator {} this server: {}", rej->State, rej->Reason));
      }
      // Only a rejection sets its own waiting time; the other branches keep the 60 seconds.
      wait = rej->Wait();
      Log.warn("enrolment refused by the administrator",
               {{"state", rej->State}, {"reason", rej->Reason}, {"retry", wait}});
    } else if (err.is(enroll::errWaitingApproval())) {
      Log.info("waiting for administrator approval; asking again in 60 s", {{"attempt", attempt}});
    } else if (err.is(store::errRecordDamaged())) {
      setPhase("not_enrolled", "the device record in the data folder is damaged (" + err.text() +
                                   "); restore it from a backup, or run `halvarine-agent reenroll` to enrol anew");
      Log.error("device record damaged; not enrolling again, the device key is kept",
                {{"attempt", attempt}, {"err", err}});
      if (attempt == 1)
        event("error", "The KYV device record of this server is damaged (" + err.text() +
                           "). Restore it or run `halvarine-agent reenroll`.");
    } else if (err.is(errNoServer())) {
      setPhase("not_configured", "");
      if (attempt == 1)
        Log.info("no KYV server set in agent.conf; waiting, nothing is sent", {{"file", configPath(DataDir)}});
    } else {
      setPhase("not_enrolled", explainConnErr(err));
      Log.warn("not enrolled; retrying in 60 s", {{"attempt", attempt}, {"err", err}});
    }
    // Ends early when cfgWake is notified or the stop comes, so new settings need not wait out the
    // full time.
    cfgWake.wait(stop, wait);
    if (stop.done()) return base::ok();
    if (auto note = materializeInstallSettings(DataDir); !note.empty()) Log.info("install settings", {{"note", note}});
    // Settings are read again before each new try, so a server entered meanwhile is used without a
    // restart. If they do not load, the previous ones stay in force.
    if (auto c = Load(DataDir)) {
      auto next = std::make_shared<const Config>(std::move(*c));
      replaceCfg(next);
      book.setWant(*next);
    }
    ++attempt;
  }
  return enrolledStart(stop);
}

// Returns an error when the identity cannot be opened or a start-up thread cannot start, and ok
// after a stop. The threads started here live in two sets: `group`, whose join falls under the
// stop budget, and `others`, joined when the function returns.
base::Status Agent::enrolledStart(const base::context& stop) {
  enrolled = true;
  if (auto s = openIdentity(*this, stop); !s) return s;
  makeBinding(*this);
  // Runs once on this thread before the loop that handles later changes exists. The stop may
  // arrive meanwhile, hence the check after it.
  liveOf(*this).serverChange(stop);
  if (stop.done()) return base::ok();
  // Everything this start sets going lives in `life`: the stop ends it, and so does a start-up
  // thread that cannot start, which ends the run with its reason instead of the process.
  auto [life, endLife] = base::context::withCancel(stop);
  threadSet others;
  // Without the cancel, an early return would wait for the server change thread, whose context
  // would still be open.
  struct endOnExit {
    base::cancelFn end;
    ~endOnExit() { end(); }
  } ending{endLife};  // before `others` joins
  if (auto s = startThread(others, "server change", [this, life] { liveOf(*this).serverChangeLoop(life); }); !s)
    return s;
  setPhase("enrolled", "");
  {
    base::mutexLock g(profMu);
    refreshProfileAtStart(*this, life);
  }
  if (auto doc = readStateFile(hostPath(dataFile(DataDir, "profile.json")), kProfileMax)) {
    if (auto st = applyProfile(*this, *doc, false); !st) {
      Log.warn("stored profile not applied", {{"err", st.error()}});
      event("error", "Stored collection profile refused: " + st.error().text());
      {
        base::mutexLock g(stateMu);
        // A refused profile leaves version 0 on record. The lock has its own block because
        // saveState takes stateMu itself.
        state.profileVersion = 0;
      }
      saveState();
    }
  }
  std::string base = baseURL(*this);
  // Copied out so that devMu is not held during the event and log calls; both stay empty when
  // there is no device record.
  std::string device, tenant;
  {
    base::mutexLock g(link.devMu);
    if (link.device) {
      device = link.device->device_id;
      tenant = link.device->tenant_id;
    }
  }
  event("info", fmt::format("Agent {} connected to {} (device {})", Version, base, device));
  auto c = currentCfg();
  Log.info("halvarine-agent starting", {{"version", Version},
                                        {"device_id", device},
                                        {"tenant", tenant},
                                        {"collector", base},
                                        {"addresses", addressCount(*this)},
                                        {"osquery", c->OsqueryPath},
                                        {"channel", c->Channel},
                                        {"proxy", httpx::String(httpx::CurrentProxy())}});
  // The stop group: the threads the first stop step waits for. Shared with the step thread,
  // which may outlive this call when a step hangs.
  auto group = std::make_shared<threadSet>();
  // The cancel comes first, since the group's threads run on `life` and the first step waits for
  // them. The step copies the shared pointer, which keeps the set alive if the step outlasts this
  // function.
  auto stopAll = [&] {
    endLife();
    stopWithin(stopBudget, {[group] { group->joinAll(); }, [this] { osq->Stop(); }, [this] { plans->stopPlan(); },
                            [this] { events->stopEvents(); }});
  };
  runCtx = life;
  // From here each start depends on the one before it: the first failure skips the rest and falls
  // through to the check below, which stops what already runs in the same way as a normal stop.
  base::Status started = startThread(*group, "osquery", [this, life] { osq->Run(life); });
  if (started) {
    plans->restoreWatches(life);
    if (auto p = link.profile.load()) events->startEvents(life, p->eventlog);
    started = startThread(others, "plan refresh", [this, life] { planRefresher(life); });
  }
  if (started) {
    primeMetrics(*this);
    started = startThread(*group, "channel", [this, life] { runChannel(*this, life); });
  }
  if (started) started = startThread(*group, "profile refresh", [this, life] { profileRefresher(life); });
  if (!started) {
    stopAll();
    return started;
  }

  base::Mutex m;
  std::condition_variable cv;
  {
    base::mutexLock lk(m);
    base::waitUntilDone(stop, cv, lk, [] { return false; });
  }
  stopAll();
  return base::ok();
}

// Starts fn in the set, or fails as if the system had refused when the refuseThread hook says so
// for this name. The name goes into the error, as in "the channel thread did not start".
base::Status Agent::startThread(threadSet& set, std::string_view thread, std::function<void()> fn) {
  base::Status s =
      refuseThread && refuseThread(thread) ? base::fail("Resource temporarily unavailable") : set.start(std::move(fn));
  if (s) return s;
  Log.warn("agent start-up thread did not start; the run ends", {{"thread", thread}, {"err", s.error()}});
  return base::fail(fmt::format("the {} thread did not start", thread), s.error());
}

// Called from the guard in Run, so after enrolledStart has returned, and also when the enrolment
// never succeeded.
void Agent::finalFlushes() {
  obs->flushConfirms();
  obs->writeBooks();
  obs->flushChanges();
}

// Runs the steps one after another on a single thread, so a hanging step also holds up those
// behind it. True means that all steps ended, false that the budget ran out while the thread goes
// on; stopSteps keeps that thread for a later join.
bool Agent::stopWithin(base::duration budget, std::vector<std::function<void()>> steps) {
  // A step thread of an earlier stop that overran its budget has finished or is joined here.
  if (stopSteps.joinable()) stopSteps.join();
  // Shared with the step thread, which may still notify it after this function has given up
  // waiting and returned.
  auto done = std::make_shared<base::wakeSignal>();
  try {
    stopSteps = std::jthread([steps, done] {
      for (auto& s : steps) s();
      done->notify();
    });
  } catch (const std::system_error& e) {
    // No thread to keep the budget with: the steps run here, however long they take.
    Log.warn("agent stop: no thread for the stop steps; they run without a time limit",
             {{"err", std::string(e.what())}});
    for (auto& s : steps) s();
    return true;
  }
  // Uses a background context because the agent's own is already cancelled at this point and would
  // cut the wait short.
  if (done->wait(base::context::background(clock), budget)) return true;
  Log.warn("agent stop: a step did not finish in time; the process ends anyway", {{"waited", budget}});
  return false;
}

// Waits 10 seconds before the first refresh. Old plans are expired after each refresh whatever it
// brought, and the plan service picks the next wait from the 1h it is given.
void Agent::planRefresher(const base::context& ctx) {
  if (!base::sleepCtx(ctx, 10s)) return;
  for (;;) {
    plans->refreshPlan(ctx);
    plans->expirePlan(clock.now());
    if (!base::sleepCtx(ctx, plans->refreshWait(1h))) return;
  }
}

// One thread serves two deadlines and sleeps until the nearer one. Checks fall at minutes 10, 20
// and so on; at minute 60 both are due, and one wake-up does the check first and then the refresh.
void Agent::profileRefresher(const base::context& ctx) {
  auto start = clock.now();
  auto nextHour = start + 1h, nextCheck = start + 10min;
  for (;;) {
    auto next = std::min(nextHour, nextCheck);
    if (!base::sleepCtx(ctx, next - clock.now())) return;
    auto now = clock.now();
    if (now >= nextCheck) {
      // Counted on from the old deadline and not from now, so a late wake-up does not shift the
      // later ones.
      nextCheck += 10min;
      if (onFallback(*this) && primaryUp(*this, ctx)) {
        Log.info("primary KYV address is back; reconnecting to it");
        // Index 0 is the primary address. It is chosen before the channel is dropped, so that the
        // reconnect goes there and not back to the fallback.
        useAddress(*this, 0);
        dropChannel(*this);
      }
    }
    if (now >= nextHour) {
      nextHour += 1h;
      base::mutexLock g(profMu);
      if (auto s = refreshProfile(*this, ctx); !s) Log.warn("profile refresh failed", {{"err", s.error()}});
    }
  }
}

void Agent::restart(const std::string& reason) {
  Log.info("restarting the agent", {{"why", reason}});
  if (OnRestart) OnRestart(reason);
}

// ---- node state ----

void Agent::loadState() {
  // A file that is missing, too large or not decodable leaves the state as it was, without a
  // message.
  auto text = base::readBounded(joinPath(DataDir, "node.json"), base::kStateFileMax);
  if (!text) return;
  auto s = decodeNodeState(*text);
  if (!s) return;
  base::mutexLock g(stateMu);
  state = *s;
}

// The lock is held across the write, so two saves cannot overtake each other and leave the older
// state on disk. Callers must not hold stateMu.
void Agent::saveState() {
  base::mutexLock g(stateMu);
  (void)writeFileAtomic(dataFile(DataDir, "node.json"), encodeNodeState(state), 0600);
}

// ---- event log ----

void Agent::event(eventLevel level, const std::string& message) {
  // The source is registered on the first event only. If that fails there is no second try, and
  // later events are dropped silently.
  std::call_once(eventOnce, [this] {
    if (auto s = platform::registerEventSource(kServiceName)) eventSource = *s;
  });
  if (!eventSource) return;
  platform::eventType t = platform::eventType::information;
  uint32_t id = 100;
  if (level == eventLevel::warn) {
    t = platform::eventType::warning;
    id = 101;
  } else if (level == eventLevel::error) {
    t = platform::eventType::error;
    id = 102;
  }
  (void)eventSource->report(t, 0, id, {message});
}

// ---- clock difference ----

void Agent::noteServerTime(const std::optional<std::string>& dateHeader) {
  // A missing or unreadable date keeps the last known difference.
  if (!dateHeader) return;
  auto t = parseHTTPDate(*dateHeader);
  if (!t) return;
  // Positive when the local clock is ahead: local 12:00:05 against server 12:00:00 gives 5, which
  // serverNow subtracts again.
  auto d = clock.now() - *t;
  // Whole seconds, halves away from zero.
  double secs = std::chrono::duration<double>(d).count();
  int64_t s = int64_t(std::round(secs));
  // A difference of up to one second after rounding counts as none: 1.4 becomes 1 and then 0,
  // while 1.5 becomes 2 and is kept. The value is stored before skewKnown, so a reader that sees
  // the flag also finds the value.
  skew.store(s >= -1 && s <= 1 ? 0 : s);
  skewKnown.store(true);
}

base::Time Agent::serverNow() { return clock.now() - std::chrono::seconds(skew.load()); }

// ---- status fields ----

void Agent::setPhase(const std::string& phase, const std::string& detail) {
  // Both fields change under one lock, so statusFields cannot return a new phase with the old
  // detail.
  base::mutexLock g(stMu);
  st.phase = phase;
  st.phaseDetail = detail;
}

// The phase may change as soon as the lock is released, so the answer holds only for the moment of
// the call.
bool Agent::phaseIs(const std::string& phase) {
  base::mutexLock g(stMu);
  return st.phase == phase;
}

void Agent::markConnected() {
  base::mutexLock g(stMu);
  st.connectedSince = clock.now();
}

// Done before stMu is taken, so the lock is not held across setChannel. A zero time then stands
// for "not connected".
void Agent::markDisconnected() {
  setChannel(*this, "");
  base::mutexLock g(stMu);
  st.connectedSince = base::Time{};
}

void Agent::setLastError(const std::string& text) {
  base::mutexLock g(stMu);
  st.lastError = text;
}

void Agent::markSent() {
  base::mutexLock g(stMu);
  auto now = clock.now();
  // Moves forward only: when the clock has been set back, the later time stays.
  if (now > st.lastSent) st.lastSent = now;
}

Agent::statusRecordFields Agent::statusFields() {
  base::mutexLock g(stMu);
  return st;
}

// ---- host facilities ----

base::Status hardenDataDir(const std::string& dir) {
  // LocalSystem and the Administrators stand for root here: the folder is owner-only, and its
  // descriptor gets the protected list.
  std::string host = hostPath(dir);
  if (::chmod(host.c_str(), 0700) != 0) return base::fail(Error::path("chmod", dir, errno));
  if (platform::platformRoot().empty()) return base::ok();  // no stored descriptors on this host
  std::error_code ec;
  auto abs = std::filesystem::absolute(host, ec);
  // A path with a backslash is taken as a Windows path as it stands; any other is made absolute
  // and translated through the volume map, which fails for a folder outside the mapped volumes.
  auto win = dir.find('\\') != std::string::npos ? std::optional<std::string>(dir)
                                                 : platform::volumes().toWindows(abs.string());
  if (!win) return base::fail(fmt::format("{}: not on a mapped volume", dir));
  // Starts from the stored descriptor, so that only the access list and its control bits are
  // replaced and the owner stays.
  auto sd = platform::fileSecurity(*win);
  if (!sd) return base::fail(sd.error());
  auto system = platform::securityId::parse(platform::kLocalSystemSID);
  auto admins = platform::securityId::parse("S-1-5-32-544");
  if (!system || !admins) return base::fail("well-known SIDs unavailable");
  // Lets files and folders created below the data directory inherit both entries.
  uint8_t inherit = platform::kAceObjectInherit | platform::kAceContainerInherit;
  sd->dacl = platform::accessList{
      2,
      {platform::accessEntry{platform::kAceAccessAllowed, inherit, platform::kGenericAll, *system},
       platform::accessEntry{platform::kAceAccessAllowed, inherit, platform::kGenericAll, *admins}}};
  // Protected keeps entries of the parent folder from being inherited, so the two above remain the
  // whole list.
  sd->control |= platform::kSeDaclPresent | platform::kSeDaclProtected;
  return platform::setFileSDDL(*win, platform::toSDDL(*sd));
}

base::Result<accountRecord> ServiceAccount() {
  auto u = platform::processTokenUser();
  if (!u) return base::fail(u.error());
  accountRecord a;
  // Compares the SID and not the name, because account names differ between Windows languages. An
  // account without a name is shown by its SID.
  a.localSystem = u->sid == platform::kLocalSystemSID;
  a.name = u->name.empty() ? u->sid : u->domain + "\\" + u->name;
  return a;
}

}  // namespace halvarine::agent
