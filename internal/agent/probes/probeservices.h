// The service probes as the Agent holds them: the plan runner reaches their item runners through
// this service once they are built. `nullProbeServices` stands in meanwhile.
#pragma once

#include "internal/agent/core/service.h"

namespace halvarine::agent {

struct probeServices : agentService {
  std::string_view title() const override { return "service probes"; }
};

struct nullProbeServices final : probeServices {
  bool inBuild() const override { return false; }
};

}  // namespace halvarine::agent
