/*
 * Builds the process-wide table of function values through which the agent calls its concerns, and
 * names the concerns left empty. The settings values are set here as thin adapters that turn a
 * concern's own types into those the table declares. The wire functions then receive the same
 * table for the remaining values. The first use of defaultWiring builds it, and later calls answer
 * that same mutable object, so a replaced value is what later callers find.
 */
#include "internal/agent/core/wiring.h"

#include "internal/agent/core/config.h"
#include "internal/agent/core/settings_cmd.h"
#include "internal/agent/core/status.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/livewire.h"
#include "internal/agent/link/register.h"

namespace halvarine::agent {

using namespace std::chrono_literals;

const base::Error& errNoServer() {
  static const base::Error e("no KYV server is set");
  return e;
}

// A given delay wins whatever the state: "rejected" with retryAfterS 90 waits 90 s, not 24 h. Zero
// and negative values count as no delay given.
base::Duration Rejection::Wait() const {
  if (retryAfterS > 0) return std::chrono::seconds(retryAfterS);
  return state == "rejected" ? base::Duration(24h) : base::Duration(1h);
}

// One value stands for a whole concern, so a concern missing here may still have its other values
// empty; test such a value before calling it.
std::vector<std::string> Wiring::absent() const {
  std::vector<std::string> out;
  auto note = [&](bool has, const char* name) {
    if (!has) out.emplace_back(name);
  };
  note(bool(loadConfigOrLast), "settings");
  note(bool(initConnBook), "connection book");
  note(bool(ensureEnrolled), "enrolment");
  note(bool(openIdentity), "server link");
  note(bool(serveStatus), "status pipe");
  note(bool(watchConfig), "settings watch");
  note(bool(NewBuffer), "spool");
  note(bool(refreshPlan), "plans");
  note(bool(buildOsquery), "osquery");
  note(bool(startEvents), "event collectors");
  return out;
}

namespace {
Wiring built() {
  Wiring w;
  w.defaultDataDir = [](const std::string&) { return DefaultDataDir(); };
  w.configPath = [](const std::string& d) { return configPath(d); };
  w.materializeInstallSettings = [](const std::string& d) { return materializeInstallSettings(d); };
  w.EnsureConfigFile = [](const std::string& d) { (void)EnsureConfigFile(d); };
  // Never answers an error: the caller gets settings in any case, with the problem text beside
  // them. Load below is the strict form.
  w.loadConfigOrLast = [](const std::string& d) {
    auto l = loadConfigOrLast(d);
    return std::make_pair(std::make_shared<const Config>(std::move(l.cfg)), l.problem);
  };
  w.Load = [](const std::string& d) -> base::Result<std::shared_ptr<const Config>> {
    auto c = Load(d);
    if (!c) return base::fail(c.error());
    return std::make_shared<const Config>(std::move(*c));
  };
  w.server = [](const Config& c) { return c.Server; };
  w.probeConcurrency = [](const Config& c) { return c.ProbeConcurrency; };
  w.osqueryPath = [](const Config& c) { return c.OsqueryPath; };
  w.channelSetting = [](const Config& c) { return c.Channel; };
  w.osqueryQueryTimeoutS = [](const Config& c) { return int64_t(c.OsqueryQueryTimeoutSec); };
  w.UpdateConfig = [](const std::string& d,
                      const std::vector<std::pair<std::string, std::string>>& kv) -> base::Result<std::string> {
    ConfigUpdates up(kv.begin(), kv.end());
    if (auto st = UpdateConfig(d, up); !st) return std::unexpected(st.error());
    return configPath(d);
  };
  wireSettings(w);
  wireStatus(w);
  wireLink(w);
  wireLive(w);
  wireChannel(w);
  return w;
}
}  // namespace

// Concurrent first calls still build one table, but nothing guards later writes, so replace values
// before other threads call through it.
Wiring& defaultWiring() {
  static Wiring w = built();
  return w;
}

}  // namespace halvarine::agent
