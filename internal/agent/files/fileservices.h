// The file, registry and access sensors as the Agent holds them: the plan runner reaches their
// item runners through this service once they are built. `nullFileServices` stands in meanwhile.
#pragma once

#include "internal/agent/core/service.h"

namespace halvarine::agent {

struct fileServices : agentService {
  std::string_view title() const override { return "file and registry sensors"; }
};

struct nullFileServices final : fileServices {
  bool inBuild() const override { return false; }
};

}  // namespace halvarine::agent
