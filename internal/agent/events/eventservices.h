// The event-log collector as the Agent holds it: started with the collection profile's event-log
// section and stopped at the agent's stop. `nullEventServices` stands in while it is not built.
#pragma once

#include <string>

#include "internal/agent/core/service.h"
#include "internal/base/ctx.h"

namespace halvarine::agent {

struct eventServices : agentService {
  std::string_view title() const override { return "event log, audit and directory sensors"; }
  // Stops the running collector, then starts one for the section (raw JSON; empty: none).
  virtual void startEvents(const base::context& ctx, const std::string& section) = 0;
  virtual void stopEvents() = 0;
};

struct nullEventServices final : eventServices {
  bool inBuild() const override { return false; }
  void startEvents(const base::context&, const std::string&) override {}
  void stopEvents() override {}
};

}  // namespace halvarine::agent
