/*
 * Connects the osqueryd supervisor to the agent: settings flow from the host into osq_, and its
 * output lines and query timeouts flow back through callbacks into intake_. Run and Version both
 * load settings under setupMu_, so Version also works before Run.
 */
#include "internal/agent/osquery/agentosquery.h"

#include <boost/json.hpp>

#include "internal/agent/core/config.h"
#include "internal/agent/osquery/exttables.h"

#ifndef HALVARINE_OSQUERYD_DIGEST
#define HALVARINE_OSQUERYD_DIGEST ""
#endif

namespace halvarine::agent {

std::string_view osquerydDigest() { return HALVARINE_OSQUERYD_DIGEST; }

// The callbacks capture this, so the object must stay at one address while osq_ can call them.
agentOsquery::agentOsquery(std::unique_ptr<osqueryHost> host, std::string digest)
    : host_(std::move(host)), intake_(*host_), osq_(host_->log(), host_->clock()) {
  osq_.Digest = std::move(digest);
  osq_.Tables = extensionTables();
  osq_.Emit = [this](std::string_view kind, std::string_view line) { intake_.osqueryLine(kind, line); };
  osq_.TimedOut = [this](const std::string& name, base::duration limit, base::duration next) {
    intake_.osqueryTimedOut(name, limit, next);
  };
}

void agentOsquery::refresh() {
  osq_.Bin = host_->osquerydPath();
  osq_.DataDir = host_->dataDir();
  osq_.DeviceID = host_->deviceID();
  osq_.QueryTimeout = host_->queryTimeout();
}

void agentOsquery::Run(const base::context& stop) {
  {
    // Held for the refresh only; keeping it during osq_.Run would block Version until the
    // supervisor returned.
    base::mutexLock g(setupMu_);
    refresh();
  }
  osq_.Run(stop);
}

std::string agentOsquery::Version() {
  // Before Run the settings are read here; from Run on only Run's own thread writes them.
  base::mutexLock g(setupMu_);
  // An empty Bin means that no path has been loaded yet.
  if (osq_.Bin.empty()) refresh();
  return osq_.Version();
}

void agentOsquery::SetExtraSchedule(const std::map<std::string, osqScheduleEntry>& schedule) {
  std::map<std::string, boost::json::object> entries;
  for (const auto& [name, e] : schedule)
    entries[name] = boost::json::object{{"query", e.query}, {"interval", e.interval}, {"snapshot", e.snapshot}};
  osq_.SetExtraSchedule(std::move(entries));
}

}  // namespace halvarine::agent
