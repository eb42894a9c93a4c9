// The log readers and samplers as the Agent holds them: the "log_reader" item runner that the plan
// runner calls for plan items and read and watch tasks alike, and the samples of web servers and
// databases that the metrics document carries. `nullLogServices` stands in where they are not built.
#pragma once

#include <optional>

#include <boost/json/object.hpp>

#include "internal/agent/core/service.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"

namespace halvarine::grant {
class Set;
}

namespace halvarine::agent {

struct planItem;

struct logServices : agentService {
  std::string_view title() const override { return "log readers and samplers"; }
  // One run of a "log_reader" item under the grants in force: one observation of what its files
  // gained since the last run.
  virtual void runLogReader(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
  // The metrics document's `web` member; none when there is nothing to report.
  virtual std::optional<boost::json::object> webSamples(base::Time now) = 0;
  // The database samples gathered since the last call; none while a round still runs.
  virtual std::optional<boost::json::object> dbSamplesNow(base::Time now) = 0;
};

struct nullLogServices final : logServices {
  bool inBuild() const override { return false; }
  void runLogReader(const base::context&, const planItem&, const grant::Set&) override {}
  std::optional<boost::json::object> webSamples(base::Time) override { return std::nullopt; }
  std::optional<boost::json::object> dbSamplesNow(base::Time) override { return std::nullopt; }
};

}  // namespace halvarine::agent
