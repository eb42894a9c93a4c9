// What the file sensors ask of the agent that runs them, and nothing more: the log, the clock,
// the masking engine in force, the place of their files in the data folder, and the observation
// path (a builder bound to the plan item, and its emit). The Agent answers it
// (core/sensorhosts.h); the sensors' tests answer it with a fake (filehost_testutil.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/plan/plan.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/mask/engine.h"

namespace halvarine::agent {

struct fileHost {
  virtual ~fileHost() = default;
  virtual base::logger& log() = 0;
  virtual base::clockSource& clock() = 0;
  // The masking engine in force; the default engine while none is installed.
  virtual std::shared_ptr<const mask::Engine> engine() = 0;
  // The path of a file of the data folder, its parts joined in the folder's own form; empty when
  // the agent has no data folder.
  virtual std::string dataPath(const std::vector<std::string>& parts) = 0;
  // A new observation of that source kind, bound to the item; none while the agent has no
  // observation path.
  virtual std::optional<obsBuilder> beginObs(std::string_view kind, const planItem& item) = 0;
  // Seals the observation and sends it on.
  virtual void emit(obsBuilder& b) = 0;
};

}  // namespace halvarine::agent
