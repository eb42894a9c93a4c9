// The service probes as the Agent holds them: the "probe" and "local_probe" item runners that the plan runner calls
// for plan items and read tasks alike, and the probe checks that admission applies to every probe
// item. `nullProbeServices` stands in where they are not built.
#pragma once

#include "internal/agent/core/service.h"
#include "internal/base/ctx.h"

namespace halvarine::grant {
class Set;
}

namespace halvarine::agent {

struct planItem;
class probeAdmission;

struct probeServices : agentService {
  std::string_view title() const override { return "service probes"; }
  // One run of a "probe" item under the grants in force: one observation, or none when the run's
  // wait for a probe slot was cancelled.
  virtual void runProbe(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
  // One run of a "local_probe" item: one observation of how the local service answers.
  virtual void runLocalProbe(const base::context& ctx, const planItem& item, const grant::Set& grants) {
    (void)ctx;
    (void)item;
    (void)grants;
  }
  // The probe checks of admission; none while the probes are not built.
  virtual const probeAdmission* admission() const { return nullptr; }
};

struct nullProbeServices final : probeServices {
  bool inBuild() const override { return false; }
  void runProbe(const base::context&, const planItem&, const grant::Set&) override {}
};

}  // namespace halvarine::agent
