// The process-wide probe-command slots: how many child programs of probes and of the agent's
// own run at once. The set is replaced whole; a slot goes back to the set it came from.
#pragma once

#include <functional>

#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

// Identity of the probe-queue time-out error.
const base::Error& errProbeQueueTimeout();

// n of 0 or less means 2.
void setProbeConcurrency(int n);
// A release function (effective once), a probe-queue time-out, or the context's error.
base::Result<std::function<void()>> acquireProbeSlot(const base::context& ctx, base::duration longestWait);
// The slots of the set in force.
int probeSlotLimit();
// Time left until the context's deadline, 0 once passed, or def when it has none.
base::duration ctxWait(const base::context& ctx, base::duration def);

}  // namespace halvarine::agent
