// What the event-log sensors ask of the agent that runs them, and nothing more: the log, the
// clock, the data folder, the observation path (a builder for a kind, bound to a plan item when
// there is one, and its emit), the register of the agent's own processes, the audit-policy
// watch's kick and the host's domain. The Agent answers it (core/sensorhosts.h);
// the sensors' tests answer it with a fake (eventhost_testutil.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/osquery/auditpolicy.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace halvarine::agent {

struct eventHost {
  virtual ~eventHost() = default;
  virtual base::logger& log() = 0;
  virtual base::clockSource& clock() = 0;
  // The data folder in the agent's own form; empty when the agent has none.
  virtual std::string dataDir() = 0;
  // A new observation of that source kind, bound to the item when one is given (its extra masking
  // patterns too); none while the agent has no observation path.
  virtual std::optional<obsBuilder> beginObs(std::string_view kind, const planItem* item) = 0;
  // Seals the observation and spools it; a refusal is kept in the builder's spoolErr.
  virtual void emit(obsBuilder& b) = 0;
  // Whether the process id is the agent's own or one of the programs it ran.
  virtual bool isOwnPID(int64_t pid) = 0;
  // Tells the audit-policy watch of a Security 4719 event (without blocking).
  virtual void noteAuditPolicyEvent(std::string_view channel, int64_t eventId) = 0;
  // The kick that such an event signals, which the audit coverage's watch waits on; none when the
  // agent has none.
  virtual base::wakeSignal* auditKick() = 0;
  // The host's audit policy by subcategory GUID.
  virtual base::Result<auditPolicyMap> readAuditPolicy(const base::context& ctx) = 0;
  // The host's domain; "" on a workgroup host, which has no directory to read.
  virtual std::string domainName() = 0;
};

// A one-call observation: status, reason, subject, data and window, the data's "error" and
// "errors" moved, masked, into the errors; then emitted. Answers whether the spool took it.
bool emitSmallVia(eventHost& h, obsBuilder& b, std::string_view status, std::string_view reason,
                  const boost::json::object& subject, boost::json::object data, std::optional<obsWindowTimes> window);

}  // namespace halvarine::agent
