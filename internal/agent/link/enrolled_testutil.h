// Points a test's agent at a centre and enrols it there, as a start with a fresh data folder
// does: the configured address, the enrolment, then the device identity.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/link/enrolment.h"

namespace halvarine::agent::testutil {

inline ::testing::AssertionResult enrolAt(Agent& a, const std::string& origin, const base::context& ctx) {
  Config cfg;
  cfg.Server = origin;
  a.replaceCfg(std::make_shared<const Config>(cfg));
  if (auto en = ensureEnrolled(a, ctx); !en) return ::testing::AssertionFailure() << en.error().text();
  if (auto id = openIdentity(a, ctx); !id) return ::testing::AssertionFailure() << id.error().text();
  return ::testing::AssertionSuccess();
}

}  // namespace halvarine::agent::testutil
