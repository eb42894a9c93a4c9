// osqueryd's configuration from the profile and the plan: which entries osqueryd runs, which the
// agent runs, and when a change restarts osqueryd or only wakes the agent's scheduler.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/osquery/supervisor.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Checks how schedule entries are divided between osqueryd and the agent's own scheduler. The
// first tests cover the parts: the rule that picks the agent, the reading of intervals and the
// sorted JSON text. The fixture tests then feed a profile through `SetConfig` and plan entries
// through `SetExtraSchedule`, and read the two results back with `daemonConfigNow` and
// `snapshotEntriesNow`. Both inputs stay stored in `osq_`, so the order of calls within a test
// matters.
bj::object obj(std::string_view text) { return bj::parse(text).as_object(); }

TEST(OsqueryConfigTest, AgentRuns) {
  struct tc {
    std::string entry;
    bool agent;
  };
  // The agent takes an entry when `snapshot` is the boolean true, the query is not blank and each
  // key is one it knows. A string "true" or the number 1 is not enough, and `platform` or the
  // wrongly cased `Query` leaves the entry to osqueryd.
  std::vector<tc> cases = {
      {R"({"query":"select 1","interval":60,"snapshot":true})", true},
      {R"({"query":"select 1","interval":60,"snapshot":true,"value":"v","description":"d"})", true},
      {R"({"query":"select 1","interval":60,"snapshot":true,"platform":"windows"})", false},
      {R"({"query":"select 1","snapshot":"true"})", false},
      {R"({"query":"select 1","snapshot":1})", false},
      {R"({"query":" \t ","snapshot":true})", false},
      {R"({"query":"select 1"})", false},
      {R"({"query":"select 1","snapshot":true,"Query":"x"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agentRuns(obj(c.entry)), c.agent) << c.entry;
}

TEST(OsqueryConfigTest, Intervals) {
  struct tc {
    std::string interval;  // JSON, or empty for absent
    base::duration want;
  };
  const base::duration hour = 3600s;
  // Numbers and numeric text both count, down to one nanosecond. What is not a positive, finite
  // number that fits becomes one hour: 9300000000 s is 9.3e18 ns, above the 64-bit limit of about
  // 9.22e18.
  std::vector<tc> cases = {
      {"60", 60s},        {R"("90.5")", 90500ms}, {"0.000000001", 1ns}, {"", hour},
      {"0", hour},        {"-5", hour},           {R"("soon")", hour},  {R"("NaN")", hour},
      {R"("inf")", hour}, {"1e300", hour},        {"9300000000", hour},  // past 64-bit nanoseconds
      {"true", hour},
  };
  for (const auto& c : cases) {
    std::optional<bj::value> v;
    if (!c.interval.empty()) v = bj::parse(c.interval);
    // A null pointer stands for an entry without an interval.
    EXPECT_EQ(entryInterval(v ? &*v : nullptr), c.want) << c.interval;
  }
}

TEST(OsqueryConfigTest, SortedJSONKeepsNumbers) {
  // Object keys are sorted at each level, while arrays keep their order. 18446744073709551615
  // needs an unsigned 64-bit integer and 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so integers must not pass through one. 60.0 is written as 60.
  EXPECT_EQ(
      sortedJSON(bj::parse(R"({"b":60,"a":[2.5,60.0,18446744073709551615,9007199254740993,-3],"c":{"z":1,"y":null}})")),
      R"({"a":[2.5,60,18446744073709551615,9007199254740993,-3],"b":60,"c":{"y":null,"z":1}})");
}

class OsqueryScheduleTest : public ::testing::Test {
 protected:
  base::fakeClock clock_;
  base::logger log_{clock_};
  Osquery osq_{log_, clock_};
};

TEST_F(OsqueryScheduleTest, ProfileAndPlanEntriesSplit) {
  osq_.SetConfig(R"({"options":{"x":1},"schedule":{)"
                 R"("mine":{"query":"select 1","interval":60,"snapshot":true},)"
                 R"("theirs":{"query":"select 2","interval":60,"snapshot":true,"platform":"windows"},)"
                 R"("wp:a":{"query":"old","interval":5,"snapshot":true}},"packs":{"p":{"queries":{}}}})");
  // `mine` and `wp:a` are missing because the agent runs them, even before a plan is set. `theirs`
  // stays because of its `platform` key.
  EXPECT_EQ(
      osq_.daemonConfigNow(),
      R"({"options":{"x":1},"packs":{"p":{"queries":{}}},"schedule":{"theirs":{"interval":60,"platform":"windows","query":"select 2","snapshot":true}}})");
  osq_.SetExtraSchedule({{"wp:a", obj(R"({"query":"select 3","interval":60,"snapshot":true})")},
                         {"wp:b", obj(R"({"query":"select 4","interval":120,"snapshot":true})")}});
  auto snaps = osq_.snapshotEntriesNow();
  std::vector<snapEntry> want = {{"mine", "select 1", 60s}, {"wp:a", "select 3", 60s}, {"wp:b", "select 4", 120s}};
  EXPECT_EQ(snaps, want) << "a plan entry replaces a profile entry of its name";
}

TEST_F(OsqueryScheduleTest, UnusualProfiles) {
  struct tc {
    std::string profile;
    std::string daemonWithPlan;  // empty: the profile as it stands
    size_t snapshots;
  };
  // The first three profiles are not JSON objects, so they pass through unchanged and the plan
  // entry is not scheduled either. The last is rewritten once a plan exists: 6E1 becomes 60 and an
  // empty schedule appears, since the agent runs `wp:x` itself.
  std::vector<tc> cases = {
      {"null", "", 0},
      {"[1,2]", "", 0},
      {"not json", "", 0},
      {R"({"options":{"a":6E1}})", R"({"options":{"a":60},"schedule":{}})", 1},
  };
  for (const auto& c : cases) {
    // `osq_` is shared by the cases, so the plan of the previous one has to be cleared before the
    // verbatim check.
    osq_.SetExtraSchedule({});
    osq_.SetConfig(c.profile);
    EXPECT_EQ(osq_.daemonConfigNow(), c.profile) << "no plan entries: verbatim";
    osq_.SetExtraSchedule({{"wp:x", obj(R"({"query":"select 1","interval":60,"snapshot":true})")}});
    EXPECT_EQ(osq_.daemonConfigNow(), c.daemonWithPlan.empty() ? c.profile : c.daemonWithPlan) << c.profile;
    EXPECT_EQ(osq_.snapshotEntriesNow().size(), c.snapshots) << c.profile;
  }
}

TEST_F(OsqueryScheduleTest, ChangesWakeTheSchedulerOnlyWhenTheyMatter) {
  osq_.SetConfig(R"({"schedule":{}})");
  auto plan = [](std::string_view q) {
    return std::map<std::string, bj::object>{{"wp:a", bj::object{{"query", q}, {"interval", 60}, {"snapshot", true}}}};
  };
  osq_.SetExtraSchedule(plan("select 1"));
  EXPECT_TRUE(osq_.reload.takeWake()) << "new plan entries wake the scheduler";
  osq_.SetExtraSchedule(plan("select 1"));
  // `takeWake` also clears the signal, so false here shows both that the first wake was used up
  // and that equal content raised no new one.
  EXPECT_FALSE(osq_.reload.takeWake()) << "equal content: nothing";
  osq_.SetExtraSchedule(plan("select 2"));
  EXPECT_TRUE(osq_.reload.takeWake());
  osq_.SetConfig(R"({"schedule":{}})");
  osq_.SetConfig(R"({"schedule":{"x":{"query":"q"}}})");
  // `x` has no `snapshot`, so it belongs to osqueryd and shows up in its configuration.
  EXPECT_TRUE(std::string(osq_.daemonConfigNow()).find(R"("x")") != std::string::npos)
      << "a stored configuration is used by the next lifetime";
}

}  // namespace
}  // namespace halvarine::agent
