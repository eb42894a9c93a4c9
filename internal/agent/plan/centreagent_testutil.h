// An agent of its own (data folder, platform root, device-key name, a fake clock set to the real
// time) enrolled and registered at a test centre: the rig of the tests of what the plan service
// fetches from the centre.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/agent/core/agent.h"
#include "internal/agent/link/enrolled_testutil.h"
#include "internal/agent/link/register.h"
#include "internal/agent/plan/agentplans.h"
#include "internal/base/testing/testutil.h"
#include "internal/devkey/devkey.h"
#include "internal/enroll/centre_testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::agent::testutil {

struct centreAgent {
  explicit centreAgent(const std::string& name) : tmp(name), name_(name) {}
  ~centreAgent() {
    a.reset();
    devkey::DeleteCNG();
    platform::setPlatformRoot("");
  }

  ::testing::AssertionResult start(const halvarine::testutil::testCentre& c, agentServices services = {}) {
    if (!c.ok()) return ::testing::AssertionFailure() << "no centre";
    std::filesystem::create_directories(tmp.path() / "platform");
    platform::setPlatformRoot((tmp.path() / "platform").string());
    devkey::setKeyName(name_);
    data = (tmp.path() / "data").string();
    std::filesystem::create_directories(data);
    log.addSink(cap);
    auto made = New(log, data, "1.0.0", Agent::Options{&clock, std::move(services), {}});
    if (!made) return ::testing::AssertionFailure() << made.error().text();
    a = std::move(*made);
    plans = dynamic_cast<agentPlans*>(a->plans.get());
    if (!plans) return ::testing::AssertionFailure() << "no plan service";
    if (auto en = enrolAt(*a, c.origin, ctx); !en) return en;
    if (auto st = registerNode(*a, ctx); !st) return ::testing::AssertionFailure() << st.error().text();
    return ::testing::AssertionSuccess();
  }

  halvarine::testutil::tempDir tmp;
  base::fakeClock clock{base::clockSource::real().now()};
  base::logger log{clock};
  std::shared_ptr<base::captureSink> cap = std::make_shared<base::captureSink>();
  std::unique_ptr<Agent> a;
  agentPlans* plans = nullptr;
  base::context ctx = base::context::background(clock);
  std::string data;

 private:
  std::string name_;
};

}  // namespace halvarine::agent::testutil
