// The agent's osquery service: the osqueryd supervisor (with the agent-run snapshot queries and
// the live queries), the extension's eleven kyv_ tables (exttables.h) and the intake of what
// osqueryd reports, over the osquery host.
#pragma once

#include <memory>

#include "internal/agent/osquery/intake.h"
#include "internal/agent/osquery/osqhost.h"
#include "internal/agent/osquery/osqueryservices.h"
#include "internal/agent/osquery/supervisor.h"

namespace halvarine::agent {

// The digest osqueryd is pinned to, fixed when the program is built; empty in development.
std::string_view osquerydDigest();

class agentOsquery final : public osqueryServices {
 public:
  explicit agentOsquery(std::unique_ptr<osqueryHost> host, std::string digest = std::string(osquerydDigest()));

  bool inBuild() const override { return true; }
  std::vector<std::string> sensors() const override { return {"osquery"}; }
  void Run(const base::context& stop) override;
  void Stop() override { osq_.Stop(); }
  void SetConfig(const std::string& config) override { osq_.SetConfig(config); }
  std::string Version() override;
  bool Running() override { return osq_.Running(); }
  int Pid() override { return osq_.Pid(); }
  std::optional<boost::json::object> Warning() override { return osq_.Warning(); }
  void setPaused(bool paused) override { osq_.setPaused(paused); }
  void SetExtraSchedule(const std::map<std::string, osqScheduleEntry>& schedule) override;
  void RunNow(const std::vector<std::string>& names) override { osq_.RunNow(names); }
  base::Result<std::vector<osqRow>> runQuery(const base::context& ctx, const std::string& sql,
                                             base::duration timeout) override {
    return osq_.runQuery(ctx, sql, timeout);
  }
  base::duration queryTimeout() override { return host_->queryTimeout(); }

  Osquery& supervisor() { return osq_; }
  osqueryIntake& intake() { return intake_; }

 private:
  // Bin, DataDir and DeviceID as the host states them now.
  void refresh() REQUIRES(setupMu_);

  std::unique_ptr<osqueryHost> host_;
  osqueryIntake intake_;
  Osquery osq_;
  base::Mutex setupMu_;  // one refresh at a time
};

}  // namespace halvarine::agent
