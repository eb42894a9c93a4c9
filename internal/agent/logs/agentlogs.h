// The agent's log readers: the "log_reader" item runner over the narrow host the file sensors take
// too (it asks the same of the agent: the log, the clock, the masking engine, its files in the data
// folder and the observation path). The web and database samples answer none until their
// samplers are built.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/files/filehost.h"
#include "internal/agent/logs/logservices.h"

namespace halvarine::agent {

class agentLogs final : public logServices {
 public:
  explicit agentLogs(std::unique_ptr<fileHost> host) : host_(std::move(host)) {}

  bool inBuild() const override { return true; }
  std::vector<std::string> sensors() const override { return {"log_reader"}; }
  void runLogReader(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  std::optional<boost::json::object> webSamples(base::Time) override { return std::nullopt; }
  std::optional<boost::json::object> dbSamplesNow(base::Time) override { return std::nullopt; }

 private:
  std::unique_ptr<fileHost> host_;
};

}  // namespace halvarine::agent
