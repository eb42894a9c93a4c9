// The agent's log readers: the "log_reader" item runner over the narrow host the file sensors take
// too (it asks the same of the agent: the log, the clock, the masking engine, its files in the data
// folder and the observation path), and the samplers of the metrics document over the plan's
// items (sampleHost): status pages, access-log tails and IIS counters under "web", and the
// database samples under "db", whose tasks run in the service's own threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/files/filehost.h"
#include "internal/agent/core/threads.h"
#include "internal/agent/logs/dbsamples.h"
#include "internal/agent/logs/iis.h"
#include "internal/agent/logs/logservices.h"
#include "internal/agent/logs/websamples.h"

namespace halvarine::agent {

class agentLogs final : public logServices {
 public:
  agentLogs(std::unique_ptr<fileHost> host, std::unique_ptr<sampleHost> samples)
      : host_(std::move(host)), samples_(std::move(samples)), web_(host_->clock()), db_(host_->clock(), tasks_) {}

  bool inBuild() const override { return true; }
  std::vector<std::string> sensors() const override { return {"log_reader"}; }
  void runLogReader(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  std::optional<boost::json::object> webSamples(base::Time now) override;
  std::optional<boost::json::object> dbSamplesNow(base::Time now) override;

 private:
  std::unique_ptr<fileHost> host_;
  std::unique_ptr<sampleHost> samples_;
  sampleState web_;
  iisState iis_;
  dbSampleState db_;
  // The database sample tasks; last, so they end before anything they use goes.
  threadSet tasks_;
};

}  // namespace halvarine::agent
