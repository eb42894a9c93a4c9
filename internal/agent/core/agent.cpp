#include "internal/agent/core/agent.h"
#include "internal/agent/core/conntest.h"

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
#include "internal/agent/core/fileutil.h"
#include "internal/agent/core/probeslots.h"
#include "internal/agent/core/svchost.h"
#include "internal/base/files.h"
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

Agent::Agent(base::Logger& log, std::string dataDir, std::string version, Options opt)
    : Log(log),
      DataDir(std::move(dataDir)),
      Version(std::move(version)),
      clock(*opt.clock),
      wire(std::move(opt.wiring)) {
  startedAt = clock.now();
}

std::shared_ptr<const Config> Agent::cfg() const {
  std::lock_guard g(stMu);
  return Cfg;
}

void Agent::replaceCfg(std::shared_ptr<const Config> c) {
  std::lock_guard g(stMu);
  Cfg = std::move(c);
}

// ---- construction ----

base::Result<std::unique_ptr<Agent>> New(base::Logger& log, const std::string& dataDir, const std::string& version,
                                         Agent::Options opt) {
  std::error_code ec;
  std::string host = hostPath(dataDir);
  std::filesystem::create_directories(host, ec);
  if (ec) return base::fail(Error::sys(ec.value(), fmt::format("mkdir {}: {}", dataDir, base::errnoText(ec.value()))));
  ::chmod(host.c_str(), 0700);
  auto a = std::make_unique<Agent>(log, dataDir, version, std::move(opt));
  auto& w = a->wire;
  if (auto s = hardenDataDir(dataDir); !s) log.warn("data dir permissions", {{"dir", dataDir}, {"err", s.error()}});
  if (w.applyPendingReset) {
    auto r = w.applyPendingReset(*a);
    if (!r)
      return base::fail(
          base::wrap("new enrolment asked for in agent.conf: the old one cannot be put aside", r.error()));
    if (*r) log.info("old enrolment and its queued data removed; enrolling with the KYV agent.conf names");
  }
  if (w.materializeInstallSettings) {
    if (auto note = w.materializeInstallSettings(dataDir); !note.empty())
      log.info("install settings", {{"note", note}});
  }
  if (w.EnsureConfigFile) w.EnsureConfigFile(dataDir);
  std::string problem;
  if (w.loadConfigOrLast) {
    auto [c, p] = w.loadConfigOrLast(dataDir);
    a->replaceCfg(std::move(c));
    problem = p;
  } else {
    problem = "the settings reader is not in this build; running with empty settings";
  }
  if (!problem.empty()) log.warn("agent.conf cannot be used", {{"problem", problem}});
  auto cfg = a->cfg();
  setProbeConcurrency(cfg && w.probeConcurrency ? w.probeConcurrency(*cfg) : 0);
  if (w.initConnBook) w.initConnBook(*a, problem);
  if (cfg && w.setWant) w.setWant(*a, *cfg);
  a->msk.store(mask::New(nullptr, nullptr));
  if (w.loadKeys) w.loadKeys(*a);
  if (w.initStore) {
    if (auto s = w.initStore(*a); !s) return base::fail(s.error());
  }
  if (cfg && w.applyDialSettings) w.applyDialSettings(*a, *cfg);
  log.info("outbound proxy", {{"proxy", w.proxyInUse ? w.proxyInUse() : std::string("none")}});
  if (w.NewBuffer) {
    if (auto s = w.NewBuffer(*a); !s) return base::fail(s.error());
  }
  a->loadState();
  if (auto missing = w.absent(); !missing.empty()) {
    std::string list;
    for (auto& m : missing) list += (list.empty() ? "" : ",") + m;
    log.info("agent runs without concerns not in this build", {{"absent", list}});
  }
  return a;
}

// ---- main loop ----

base::Status Agent::Run(const base::Ctx& stop) {
  std::vector<std::jthread> life;
  if (wire.serveStatus) life.emplace_back([this, stop] { wire.serveStatus(*this, stop); });
  if (wire.watchConfig) life.emplace_back([this, stop] { wire.watchConfig(*this, stop); });
  struct Flushes {
    Agent* a;
    std::vector<std::jthread>* threads;
    ~Flushes() {
      a->finalFlushes();
      threads->clear();  // they end at the stop
    }
  } flushes{this, &life};

  int attempt = 1;
  for (;;) {
    base::Status res;
    if (wire.ensureEnrolled) {
      res = wire.ensureEnrolled(*this, stop);
    } else {
      auto c = cfg();
      bool noServer = !c || !wire.server || wire.server(*c).empty();
      res = noServer ? base::Status(base::fail(errNoServer()))
                     : base::Status(base::fail("enrolment is not in this build of the agent"));
    }
    if (res) break;
    const Error& err = res.error();
    base::Duration wait = 60s;
    if (wire.isRecordGone && wire.isRecordGone(err)) {
      setPhase("rejected_expired",
               "rejected by the administrator; the record expired \u2014 run `halvarine-agent reenroll` to try again");
      event("error",
            "KYV no longer knows this server's enrolment (rejected earlier). Run `halvarine-agent reenroll` to enrol "
            "again.");
      Log.warn("enrolment record gone; not retrying");
      if (wire.ClearPending) wire.ClearPending(*this);
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock lk(m);
      base::waitUntilDone(stop, cv, lk, [] { return false; });
      return base::ok();
    }
    if (auto rej = wire.asRejection ? wire.asRejection(err) : std::nullopt) {
      setPhase(rej->state, rej->reason);
      if (attempt == 1 || attempt % 24 == 0) {
        event("error", fmt::format("KYV administrator {} this server: {}", rej->state, rej->reason));
      }
      wait = rej->Wait();
      Log.warn("enrolment refused by the administrator",
               {{"state", rej->state}, {"reason", rej->reason}, {"retry", wait}});
    } else if (wire.isWaitingApproval && wire.isWaitingApproval(err)) {
      Log.info("waiting for administrator approval; asking again in 60 s", {{"attempt", attempt}});
    } else if (err.is(errNoServer())) {
      setPhase("not_configured", "");
      if (attempt == 1) {
        std::string file = wire.configPath ? wire.configPath(DataDir) : joinPath(DataDir, "agent.conf");
        Log.info("no KYV server set in agent.conf; waiting, nothing is sent", {{"file", file}});
      }
    } else {
      setPhase("not_enrolled", wire.explainConnErr ? wire.explainConnErr(*this, err) : err.text());
      Log.warn("not enrolled; retrying in 60 s", {{"attempt", attempt}, {"err", err}});
    }
    cfgWake.wait(stop, wait);
    if (stop.done()) return base::ok();
    if (wire.materializeInstallSettings) {
      if (auto note = wire.materializeInstallSettings(DataDir); !note.empty())
        Log.info("install settings", {{"note", note}});
    }
    if (wire.Load) {
      if (auto c = wire.Load(DataDir)) {
        replaceCfg(*c);
        if (*c && wire.setWant) wire.setWant(*this, **c);
      }
    }
    ++attempt;
  }
  return enrolledStart(stop);
}

base::Status Agent::enrolledStart(const base::Ctx& stop) {
  enrolled = true;
  if (!wire.openIdentity) return base::fail("device key: the server link is not in this build");
  if (auto s = wire.openIdentity(*this, stop); !s) return s;
  if (stop.done()) return base::ok();
  std::vector<std::jthread> others;
  if (wire.serverChangeLoop) others.emplace_back([this, stop] { wire.serverChangeLoop(*this, stop); });
  setPhase("enrolled", "");
  if (wire.refreshProfile) {
    std::lock_guard g(profMu);
    if (auto s = wire.refreshProfile(*this, stop); !s)
      Log.warn("profile refresh at start failed", {{"err", s.error()}});
  }
  if (wire.buildOsquery) wire.buildOsquery(*this);
  if (wire.applyStoredProfile) {
    if (auto r = wire.applyStoredProfile(*this); r && !*r) {
      Log.warn("stored profile not applied", {{"err", r->error()}});
      event("error", "Stored collection profile refused: " + r->error().text());
      {
        std::lock_guard g(stateMu);
        state.profileVersion = 0;
      }
      saveState();
    }
  }
  std::string base = wire.baseURL ? wire.baseURL(*this) : "";
  std::string device = wire.deviceId ? wire.deviceId(*this) : "";
  event("info", fmt::format("Agent {} connected to {} (device {})", Version, base, device));
  auto c = cfg();
  Log.info("halvarine-agent starting", {{"version", Version},
                                        {"device_id", device},
                                        {"tenant", wire.tenantId ? wire.tenantId(*this) : ""},
                                        {"collector", base},
                                        {"addresses", wire.addressCount ? wire.addressCount(*this) : 0},
                                        {"osquery", c && wire.osqueryPath ? wire.osqueryPath(*c) : ""},
                                        {"channel", c && wire.channelSetting ? wire.channelSetting(*c) : ""},
                                        {"proxy", wire.proxyInUse ? wire.proxyInUse() : "none"}});
  // The stop group: the threads the first stop step waits for. Shared with the step thread,
  // which may outlive this call when a step hangs.
  auto group = std::make_shared<std::vector<std::jthread>>();
  if (wire.runOsquery) group->emplace_back([this, stop] { wire.runOsquery(*this, stop); });
  runCtx = stop;
  if (wire.restoreWatches) wire.restoreWatches(*this, stop);
  if (wire.startEvents) wire.startEvents(*this, stop);
  others.emplace_back([this, stop] { planRefresher(stop); });
  if (wire.metricsSample) wire.metricsSample(*this);
  if (wire.runChannel) group->emplace_back([this, stop] { wire.runChannel(*this, stop); });
  group->emplace_back([this, stop] { profileRefresher(stop); });

  std::mutex m;
  std::condition_variable cv;
  {
    std::unique_lock lk(m);
    base::waitUntilDone(stop, cv, lk, [] { return false; });
  }
  stopWithin(stopBudget, {[group] { group->clear(); },
                          [this] {
                            if (wire.stopOsquery) wire.stopOsquery(*this);
                          },
                          [this] {
                            if (wire.stopPlan) wire.stopPlan(*this);
                          },
                          [this] {
                            if (wire.stopEvents) wire.stopEvents(*this);
                          }});
  return base::ok();
}

void Agent::finalFlushes() {
  if (wire.flushConfirms) wire.flushConfirms(*this);
  if (wire.writeSent) wire.writeSent(*this);
  if (wire.flushChanges) wire.flushChanges(*this);
}

bool Agent::stopWithin(base::Duration budget, std::vector<std::function<void()>> steps) {
  auto done = std::make_shared<base::Signal>();
  std::thread([steps = std::move(steps), done] {
    for (auto& s : steps) s();
    done->notify();
  }).detach();
  if (done->wait(base::Ctx::background(clock), budget)) return true;
  Log.warn("agent stop: a step did not finish in time; the process ends anyway", {{"waited", budget}});
  return false;
}

void Agent::planRefresher(const base::Ctx& ctx) {
  if (!base::sleepCtx(ctx, 10s)) return;
  for (;;) {
    if (wire.refreshPlan) wire.refreshPlan(*this, ctx);
    if (wire.expirePlan) wire.expirePlan(*this, clock.now());
    if (!base::sleepCtx(ctx, 1h)) return;
  }
}

void Agent::profileRefresher(const base::Ctx& ctx) {
  auto start = clock.now();
  auto nextHour = start + 1h, nextCheck = start + 10min;
  for (;;) {
    auto next = std::min(nextHour, nextCheck);
    if (!base::sleepCtx(ctx, next - clock.now())) return;
    auto now = clock.now();
    if (now >= nextCheck) {
      nextCheck += 10min;
      if (wire.onFallback && wire.primaryUp && wire.onFallback(*this) && wire.primaryUp(*this, ctx)) {
        Log.info("primary KYV address is back; reconnecting to it");
        if (wire.usePrimary) wire.usePrimary(*this);
      }
    }
    if (now >= nextHour) {
      nextHour += 1h;
      if (wire.refreshProfile) {
        std::lock_guard g(profMu);
        if (auto s = wire.refreshProfile(*this, ctx); !s) Log.warn("profile refresh failed", {{"err", s.error()}});
      }
    }
  }
}

void Agent::restart(const std::string& reason) {
  Log.info("restarting the agent", {{"why", reason}});
  if (OnRestart) OnRestart(reason);
}

// ---- node state ----

void Agent::loadState() {
  auto text = base::readBounded(joinPath(DataDir, "node.json"), base::kStateFileMax);
  if (!text) return;
  auto s = decodeNodeState(*text);
  if (!s) return;
  std::lock_guard g(stateMu);
  state = *s;
}

void Agent::saveState() {
  std::lock_guard g(stateMu);
  (void)writeFileAtomic(joinPath(DataDir, "node.json"), encodeNodeState(state), 0600);
}

// ---- event log ----

void Agent::event(std::string_view level, const std::string& message) {
  std::call_once(eventOnce, [this] {
    if (auto s = platform::registerEventSource(serviceName)) eventSource = *s;
  });
  if (!eventSource) return;
  platform::EventType t = platform::EventType::information;
  uint32_t id = 100;
  if (level == "warn") {
    t = platform::EventType::warning;
    id = 101;
  } else if (level == "error") {
    t = platform::EventType::error;
    id = 102;
  }
  (void)eventSource->report(t, 0, id, {message});
}

// ---- clock difference ----

void Agent::noteServerTime(const std::optional<std::string>& dateHeader) {
  if (!dateHeader) return;
  auto t = parseHTTPDate(*dateHeader);
  if (!t) return;
  auto d = clock.now() - *t;
  // Whole seconds, halves away from zero.
  double secs = std::chrono::duration<double>(d).count();
  int64_t s = int64_t(std::round(secs));
  skew.store(s >= -1 && s <= 1 ? 0 : s);
  skewKnown.store(true);
}

base::Time Agent::serverNow() { return clock.now() - std::chrono::seconds(skew.load()); }

// ---- status fields ----

void Agent::setPhase(const std::string& phase, const std::string& detail) {
  std::lock_guard g(stMu);
  st.phase = phase;
  st.phaseDetail = detail;
}

bool Agent::phaseIs(const std::string& phase) {
  std::lock_guard g(stMu);
  return st.phase == phase;
}

void Agent::markConnected() {
  std::lock_guard g(stMu);
  st.connectedSince = clock.now();
}

void Agent::markDisconnected() {
  if (wire.setChannel) wire.setChannel(*this, "");
  std::lock_guard g(stMu);
  st.connectedSince = base::Time{};
}

void Agent::setLastError(const std::string& text) {
  std::lock_guard g(stMu);
  st.lastError = text;
}

void Agent::markSent() {
  std::lock_guard g(stMu);
  auto now = clock.now();
  if (now > st.lastSent) st.lastSent = now;
}

Agent::StatusFields Agent::statusFields() {
  std::lock_guard g(stMu);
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
  auto win = dir.find('\\') != std::string::npos ? std::optional<std::string>(dir)
                                                 : platform::volumes().toWindows(abs.string());
  if (!win) return base::fail(fmt::format("{}: not on a mapped volume", dir));
  auto sd = platform::fileSecurity(*win);
  if (!sd) return base::fail(sd.error());
  auto system = platform::Sid::parse(platform::localSystemSID);
  auto admins = platform::Sid::parse("S-1-5-32-544");
  if (!system || !admins) return base::fail("well-known SIDs unavailable");
  uint8_t inherit = platform::aceObjectInherit | platform::aceContainerInherit;
  sd->dacl = platform::Acl{2,
                           {platform::Ace{platform::aceAccessAllowed, inherit, platform::genericAll, *system},
                            platform::Ace{platform::aceAccessAllowed, inherit, platform::genericAll, *admins}}};
  sd->control |= platform::seDaclPresent | platform::seDaclProtected;
  return platform::setFileSDDL(*win, platform::toSDDL(*sd));
}

base::Result<Account> ServiceAccount() {
  auto u = platform::processTokenUser();
  if (!u) return base::fail(u.error());
  Account a;
  a.localSystem = u->sid == platform::localSystemSID;
  a.name = u->name.empty() ? u->sid : u->domain + "\\" + u->name;
  return a;
}

}  // namespace halvarine::agent
