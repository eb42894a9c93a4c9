// The log readers and samplers as the Agent holds them: the samples of web servers and databases
// that the metrics document carries. `nullLogServices` stands in while they are not in this build.
#pragma once

#include <optional>

#include <boost/json/object.hpp>

#include "internal/agent/core/service.h"
#include "internal/base/clock.h"

namespace halvarine::agent {

struct logServices : agentService {
  std::string_view title() const override { return "log readers and samplers"; }
  // The metrics document's `web` member; none when there is nothing to report.
  virtual std::optional<boost::json::object> webSamples(base::Time now) = 0;
  // The database samples gathered since the last call; none while a round still runs.
  virtual std::optional<boost::json::object> dbSamplesNow(base::Time now) = 0;
};

struct nullLogServices final : logServices {
  bool inBuild() const override { return false; }
  std::optional<boost::json::object> webSamples(base::Time) override { return std::nullopt; }
  std::optional<boost::json::object> dbSamplesNow(base::Time) override { return std::nullopt; }
};

}  // namespace halvarine::agent
