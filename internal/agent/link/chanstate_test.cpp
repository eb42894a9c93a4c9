#include "internal/agent/link/chanstate.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/core/state.h"
#include "internal/agent/link/channel.h"
#include "internal/platform/paths.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

// The node state as the agent holds it now.
nodeState stateOf(Agent& a) {
  base::mutexLock g(a.stateMu);
  return a.state;
}

namespace fs = std::filesystem;
namespace bj = boost::json;

TEST(AckBody, MembersSortedAndReasonMasked) {
  struct testCase {
    std::string reason;
    std::string mustHold, mustLack;
  };
  std::vector<testCase> cases = {
      {"", R"({"reason":"","result":"applied","version":7})", ""},
      {"signature missing", R"("reason":"signature missing")", ""},
      {"fetch failed: https://admin:Hunter2Secret@kyv.example/x", "", "Hunter2Secret"},
  };
  for (auto& c : cases) {
    auto body = ackBody(7, "applied", c.reason);
    if (!c.mustHold.empty()) {
      EXPECT_NE(body.find(c.mustHold), std::string::npos) << body;
    }
    if (!c.mustLack.empty()) {
      EXPECT_EQ(body.find(c.mustLack), std::string::npos) << body;
    }
    auto v = bj::parse(body);
    EXPECT_EQ(v.as_object().size(), 3u);
  }
}

class ChanStateTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"chanstate"};
  void SetUp() override {
    dir = tmp_.path();
    fs::create_directories(dir / "platform");
    platform::setPlatformRoot((dir / "platform").string());
    auto made = New(log, dir.string(), "2.3.4");
    ASSERT_TRUE(made) << made.error().text();
    a = std::move(*made);
  }
  void TearDown() override {
    a.reset();
    platform::setPlatformRoot("");
  }
  fs::path dir;
  base::logger log;
  std::unique_ptr<Agent> a;
};

TEST_F(ChanStateTest, InvalidNodeEmptiesTheKeyOnlyForItsError) {
  {
    base::mutexLock g(a->stateMu);
    a->state.nodeKey = "nk-1234567890";
  }
  EXPECT_FALSE(invalidNode(*a, base::Error("register: HTTP 500")));
  EXPECT_EQ(stateOf(*a).nodeKey, "nk-1234567890");

  EXPECT_TRUE(invalidNode(*a, base::Error("poll", errNodeInvalid())));
  EXPECT_EQ(stateOf(*a).nodeKey, "");
  auto saved = decodeNodeState(testutil::readFile(dir / "node.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->nodeKey, "");
}

TEST_F(ChanStateTest, HelloStatesVersionsAndMarksCapabilitiesSent) {
  {
    base::mutexLock g(a->stateMu);
    a->state.profileVersion = 12;
  }
  auto h = hello(*a);
  EXPECT_EQ(h.ProfileVersion, 12);
  EXPECT_EQ(h.AgentVersion, "2.3.4");
  EXPECT_EQ(h.Platform, "windows");
  EXPECT_EQ(h.ReuseKeyVersion, 0);
  EXPECT_TRUE(h.EnvelopeBinding.empty());
  auto caps = bj::parse(h.Capabilities).as_object();
  EXPECT_EQ(caps.at("schema").as_string(), "kyv.agent-capabilities.v2");
  // The revision just stated counts as sent: an unchanged document gives no message later.
  EXPECT_FALSE(a->chan.cap.capabilitiesMessage(
      a->clock.now() + std::chrono::hours(1), [&] { return currentCapabilities(*a); }, a->Log));
}

}  // namespace
}  // namespace halvarine::agent
