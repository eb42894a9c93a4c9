// The agent's osquery service: the osqueryd supervisor and the intake of what osqueryd reports,
// over the osquery host. The extension serves no table of the agent's own yet, and the agent runs
// no snapshot query itself: plan items of kind "osquery" stay with the plan's refusal, and a
// live query finds no osquery to run it.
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
  void Run(const base::context& stop) override;
  void Stop() override { osq_.Stop(); }
  void SetConfig(const std::string& config) override { osq_.SetConfig(config); }
  std::string Version() override;
  bool Running() override { return osq_.Running(); }
  int Pid() override { return osq_.Pid(); }
  std::optional<boost::json::object> Warning() override { return osq_.Warning(); }
  void setPaused(bool paused) override { osq_.setPaused(paused); }
  void SetExtraSchedule(const std::map<std::string, osqScheduleEntry>& schedule) override;
  void RunNow(const std::vector<std::string>&) override {}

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
