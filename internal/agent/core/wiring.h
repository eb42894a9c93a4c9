// How the spine reaches the concerns that are built apart from it: one function value for
// each call it makes into the settings, the server link, the spool and books, the plans, the
// osquery supervisor, the event collectors, the status pipe and the settings watch. A concern
// that is not part of this build leaves its values empty; the agent then runs without it and
// names it in its log. Each concern fills its own values in `defaultWiring()` when it lands.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace halvarine::agent {

struct Agent;
struct Config;  // the settings record of agent.conf

// The loop's sentinel for "no KYV server is set".
const base::Error& errNoServer();

// An administrator's refusal of the enrolment.
struct Rejection {
  std::string state;
  std::string reason;
  int64_t retryAfterS = 0;
  // The retry-after seconds when above 0, else 24 h for "rejected" and 1 h for other states.
  base::Duration Wait() const;
};

struct Wiring {
  // ---- settings ----
  std::function<std::string(const std::string& dataDir)> defaultDataDir;              // with no data dir given
  std::function<std::string(const std::string& dataDir)> configPath;                  // path of agent.conf
  std::function<std::string(const std::string& dataDir)> materializeInstallSettings;  // answers a note
  std::function<void(const std::string& dataDir)> EnsureConfigFile;
  // The settings to use and a problem text (empty when none).
  std::function<std::pair<std::shared_ptr<const Config>, std::string>(const std::string& dataDir)> loadConfigOrLast;
  std::function<base::Result<std::shared_ptr<const Config>>(const std::string& dataDir)> Load;
  std::function<std::string(const Config&)> server;
  std::function<int(const Config&)> probeConcurrency;
  std::function<std::string(const Config&)> osqueryPath;
  std::function<std::string(const Config&)> channelSetting;
  std::function<int64_t(const Config&)> osqueryQueryTimeoutS;
  // Writes the given agent.conf keys (an empty value removes the key); answers the file's path.
  std::function<base::Result<std::string>(const std::string& dataDir,
                                          const std::vector<std::pair<std::string, std::string>>& kv)>
      UpdateConfig;

  // ---- connection book and identity reset ----
  // Answers whether the old identity was put aside.
  std::function<base::Result<bool>(Agent&)> applyPendingReset;
  std::function<void(Agent&, const std::string& settingsProblem)> initConnBook;
  std::function<void(Agent&, const Config&)> setWant;
  std::function<std::string(Agent&, const base::Error&)> explainConnErr;
  std::function<void(Agent&, const Config&)> applyDialSettings;  // proxy and source address
  std::function<std::string()> proxyInUse;

  // ---- server link and identity ----
  std::function<void(Agent&)> loadKeys;           // envelope key, secrets, reuse key, cached catalog
  std::function<base::Status(Agent&)> initStore;  // identity store
  std::function<base::Status(Agent&, const base::Ctx&)> ensureEnrolled;
  std::function<bool(const base::Error&)> isRecordGone;
  std::function<bool(const base::Error&)> isWaitingApproval;
  std::function<std::optional<Rejection>(const base::Error&)> asRejection;
  std::function<void(Agent&)> ClearPending;
  // Enrolled start-up up to the device profile's check and the addresses (device key,
  // binding, stored profile with its check, addresses, a wanted server change).
  std::function<base::Status(Agent&, const base::Ctx&)> openIdentity;
  std::function<void(Agent&, const base::Ctx&)> serverChangeLoop;
  std::function<base::Status(Agent&, const base::Ctx&)> refreshProfile;  // under profMu
  std::function<std::string(Agent&)> baseURL;
  std::function<std::string(Agent&)> deviceId;
  std::function<std::string(Agent&)> tenantId;
  std::function<int(Agent&)> addressCount;
  std::function<bool(Agent&)> onFallback;
  std::function<bool(Agent&, const base::Ctx&)> primaryUp;
  std::function<void(Agent&)> usePrimary;  // useAddress with the first address, dropChannel
  std::function<void(Agent&, const base::Ctx&)> runChannel;
  std::function<void(Agent&, const std::string&)> setChannel;
  // The stored collection profile applied (profile.json): an error is a refusal.
  std::function<std::optional<base::Status>(Agent&)> applyStoredProfile;

  // ---- status pipe, settings watch ----
  std::function<void(Agent&, const base::Ctx&)> serveStatus;
  std::function<void(Agent&, const base::Ctx&)> watchConfig;

  // ---- spool and books ----
  std::function<base::Status(Agent&)> NewBuffer;
  std::function<void(Agent&)> flushConfirms;
  std::function<void(Agent&)> writeSent;
  std::function<void(Agent&)> flushChanges;
  std::function<void(Agent&)> metricsSample;

  // ---- plans and tasks ----
  std::function<void(Agent&, const base::Ctx&)> refreshPlan;
  std::function<void(Agent&, base::Time)> expirePlan;
  std::function<void(Agent&, const base::Ctx&)> restoreWatches;
  std::function<void(Agent&)> stopPlan;

  // ---- osquery, event collectors ----
  std::function<void(Agent&)> buildOsquery;
  std::function<void(Agent&, const base::Ctx&)> runOsquery;
  std::function<void(Agent&)> stopOsquery;
  std::function<void(Agent&, const base::Ctx&)> startEvents;
  std::function<void(Agent&)> stopEvents;

  // ---- commands of the command line, each given its arguments, answering an exit code ----
  std::function<int(const std::vector<std::string>&)> runConfig;
  std::function<int(const std::vector<std::string>&)> runStatus;
  std::function<int(const std::vector<std::string>&)> runDiagnose;
  // set-server and reenroll; the restart is handed in as a function value.
  std::function<int(const std::vector<std::string>&, bool reenroll, std::function<base::Status()> restart)>
      runSetServer;
  // The goodbye to the centre for `uninstalling`, with the data directory and a time limit.
  std::function<base::Status(base::Logger& log, const std::string& dataDir, const std::string& reason,
                             base::Duration limit)>
      Goodbye;

  // The concerns whose values are empty, for the log.
  std::vector<std::string> absent() const;
};

// What this build wires; tests copy it and replace values.
Wiring& defaultWiring();

}  // namespace halvarine::agent
