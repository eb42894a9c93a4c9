// What the osquery supervisor and its result intake ask of the agent that runs them, and nothing
// more: the log and clock, the settings they read, the device id, the plan's osquery items and
// their batch times, and the observation path. The Agent answers it (core/sensorhosts.h); the
// tests answer it with a fake.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/plan/plan.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace halvarine::agent {

struct osqueryHost {
  virtual ~osqueryHost() = default;
  virtual base::logger& log() = 0;
  virtual base::clockSource& clock() = 0;
  // The data directory (Windows form); empty when the agent has none.
  virtual std::string dataDir() = 0;
  // The device id of the enrolment record; empty before enrolment.
  virtual std::string deviceID() = 0;
  // The settings' osquery_path, else osqueryd.exe in the folder of the agent's own program.
  virtual std::string osquerydPath() = 0;
  // The settings' osquery_query_timeout_s, else 60 s.
  virtual base::duration queryTimeout() = 0;
  // The plan item of an osquery schedule name ("wp:..."); none when the plan has no such item.
  virtual std::optional<planItem> osqueryItem(const std::string& name) = 0;
  // The read-batch time kept for a schedule name, once; empty when none.
  virtual std::string takeOsqBatch(const std::string& name) = 0;
  // A new observation of that kind, bound to the item when there is one (its batch time becoming
  // read_batch_at), else with no extra masks; none while the agent has no observation path.
  virtual std::optional<obsBuilder> beginObs(std::string_view kind, const planItem* item,
                                             const std::string& batchAt) = 0;
  virtual void emit(obsBuilder& b) = 0;
};

}  // namespace halvarine::agent
