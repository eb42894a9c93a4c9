// Osquery items go to the osquery service when this build runs one and are refused for their kind
// when it does not; a journal item says once per start that a Windows host has no journal.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/fake_services_testutil.h"
#include "internal/agent/plan/agentplans.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using schedule = std::map<std::string, osqScheduleEntry>;
using testutil::recordingOsquery;

bj::object osqueryItem(const std::string& id, int64_t interval, const std::string& query) {
  return {{"id", id},
          {"publisher", "kyv"},
          {"pack", "q"},
          {"pack_version", 1},
          {"kind", "osquery"},
          {"schedule", {{"interval_s", interval}}},
          {"source", {{"kind", "osquery"}, {"query", query}}}};
}

bj::object journalItem(const std::string& id) {
  return {{"id", id},
          {"publisher", "kyv"},
          {"pack", "j"},
          {"pack_version", 1},
          {"kind", "journald"},
          {"schedule", {{"interval_s", 300}}},
          {"source", {{"kind", "journal"}, {"units", {"sshd"}}}}};
}

std::string planBody(int64_t version, bj::array items) {
  return bj::serialize(bj::object{{"schema", "kyv.sensor-plan.v2"},
                                  {"node_key", "nk-kinds"},
                                  {"version", version},
                                  {"generated_at", "2026-01-01T00:00:00Z"},
                                  {"grant_versions", {{"kyv", 1}}},
                                  {"mask_policy_min", "kyv-mask@1"},
                                  {"mask_rules", {{"version", 1}, {"sha256", std::string(64, '0')}}},
                                  {"items", std::move(items)}});
}

class ItemKindsTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"plan-kinds"};
  base::fakeClock clk_;
  base::logger log_{clk_};
  std::unique_ptr<Agent> a_;
  agentPlans* plans_ = nullptr;
  recordingOsquery* osq_ = nullptr;

  int starts_ = 0;

  void start(bool withOsquery) {
    a_.reset();
    osq_ = nullptr;
    Agent::Options o{&clk_, {}, {}};
    if (withOsquery) {
      auto q = std::make_unique<recordingOsquery>();
      osq_ = q.get();
      o.services.osq = std::move(q);
    } else {
      o.services.osq = std::make_unique<nullOsqueryServices>();
    }
    auto a = New(log_, (tmp_.path() / std::to_string(++starts_)).string(), "0.1.0", std::move(o));
    ASSERT_TRUE(a) << a.error().text();
    a_ = std::move(*a);
    plans_ = dynamic_cast<agentPlans*>(a_->plans.get());
    ASSERT_NE(plans_, nullptr);
    {
      base::mutexLock g(a_->stateMu);
      a_->state.nodeKey = "nk-kinds";
    }
    grant::Grant g;
    g.publisher = "kyv";
    g.version = 1;
    g.source_kinds = {"osquery", "journal"};
    g.watch_kinds = {"osquery", "journald"};
    g.osquery_tables.named = true;
    plans_->grants.grants.store(std::make_shared<const grant::Set>(std::map<std::string, grant::Grant>{{"kyv", g}}));
  }

  bj::object applied(const std::string& body) {
    plans_->applyPlan(base::context::background(clk_), body);
    std::optional<bj::object> ack;
    while (auto m = a_->chan.outbox.tryPop())
      if (m->T == "plan_ack") ack = bj::parse(m->Body).as_object();
    EXPECT_TRUE(ack) << "no acknowledgement";
    return ack.value_or(bj::object{});
  }

  // Observations and confirmations spooled so far, once every worker has ended.
  std::vector<bj::object> spooledAfterStop() {
    plans_->stopPlan();
    a_->obs->flushConfirms();
    std::vector<bj::object> out;
    for (auto& s : a_->chan.spool->NextN(1000, 0, nullptr).segs) {
      for (auto& l : s.Lines) out.push_back(bj::parse(l).as_object());
      fs::remove(s.Path);
    }
    return out;
  }

  std::vector<std::string> osqNames() {
    std::vector<std::string> out;
    if (auto m = plans_->osqItems.load())
      for (const auto& [name, it] : *m) out.push_back(name + "=" + it.id);
    return out;
  }
};

TEST_F(ItemKindsTest, OsqueryItemsGoToTheOsqueryServiceOnlyWhenItIsInTheBuild) {
  struct tc {
    bool withOsquery;
    std::string status;
    std::vector<std::string> refused;  // item ids refused "capability_missing"
    std::vector<std::string> names;    // osqItems afterwards
  };
  std::vector<tc> cases = {
      {true, "applied", {}, {"wp:osq_one_x=osq one/x", "wp:q:2=q:2"}},
      {false, "partial", {"osq one/x", "q:2"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.withOsquery ? "osquery in the build" : "osquery stand-in");
    start(c.withOsquery);
    auto ack = applied(planBody(1, {osqueryItem("osq one/x", 10, "  select pid from processes \n"),
                                    osqueryItem("q:2", 9'223'372'037, "select 1"), journalItem("jd-1")}));
    EXPECT_EQ(ack.at("status"), bj::value(c.status)) << bj::serialize(ack);
    std::vector<std::string> refused;
    if (auto* r = ack.if_contains("rejected"))
      for (const auto& e : r->as_array()) {
        EXPECT_EQ(e.at("reason_code"), "capability_missing") << bj::serialize(e);
        refused.emplace_back(e.at("item").as_string());
      }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(osqNames(), c.names);
    if (c.withOsquery) {
      base::mutexLock g(osq_->mu);
      ASSERT_EQ(osq_->schedules.size(), 1u);
      EXPECT_EQ(osq_->schedules[0], (schedule{{"wp:osq_one_x", {"select pid from processes", 60, true}},
                                              {"wp:q:2", {"select 1", base::kLongestPeerSeconds, true}}}));
    }
  }

  // A later plan without osquery items clears the plan's part of the schedule; an unchanged
  // item whose pack version moved is asked to run now.
  start(true);
  (void)applied(planBody(1, {osqueryItem("a", 60, "select 1"), osqueryItem("b", 60, "select 2")}));
  bj::object bumped = osqueryItem("b", 60, "select 2");
  bumped["pack_version"] = 2;
  (void)applied(planBody(2, {osqueryItem("a", 60, "select 1"), bumped}));
  (void)applied(planBody(3, {journalItem("jd-1")}));
  EXPECT_TRUE(osqNames().empty());
  base::mutexLock g(osq_->mu);
  ASSERT_EQ(osq_->schedules.size(), 3u);
  EXPECT_EQ(osq_->schedules[1].size(), 2u);
  EXPECT_TRUE(osq_->schedules[2].empty());
  EXPECT_EQ(osq_->runNow, (std::vector<std::vector<std::string>>{{"wp:b"}}));
}

TEST_F(ItemKindsTest, JournalItemSaysOncePerStartThatTheHostHasNoJournal) {
  start(false);
  auto ack = applied(planBody(1, {journalItem("jd-1")}));
  EXPECT_EQ(ack.at("status"), "applied") << bj::serialize(ack);
  auto obs = spooledAfterStop();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].at("plan_item"), "jd-1");
  EXPECT_EQ(obs[0].at("status"), "unsupported");
  EXPECT_EQ(obs[0].at("reason_code"), "unsupported_platform");
  // The builder carries the data's error text among the observation's errors.
  EXPECT_NE(bj::serialize(obs[0].at("errors")).find("journald reads are implemented on Linux only"), std::string::npos)
      << bj::serialize(obs[0]);
  EXPECT_EQ(obs[0].at("source").at("kind"), "journald");

  // Applied again after the stop, the item's worker starts anew and says it again; a plan that
  // keeps the item unchanged does not start it again.
  (void)applied(planBody(2, {journalItem("jd-1")}));
  (void)applied(planBody(3, {journalItem("jd-1")}));
  auto again = spooledAfterStop();
  ASSERT_EQ(again.size(), 1u);
  // The same reading as before: sent in full or confirmed unchanged, once.
  std::string text = bj::serialize(again[0]);
  if (again[0].at("schema") == "kyv.observation.v2")
    EXPECT_EQ(again[0].at("status"), "unsupported") << text;
  else
    EXPECT_NE(text.find("\"jd-1\""), std::string::npos) << text;
}

TEST_F(ItemKindsTest, ReadBatchesAndNeedFullRereadsRunOsqueryItemsByScheduleName) {
  start(true);
  (void)applied(planBody(1, {osqueryItem("q:2", 60, "select 1"), journalItem("jd-1")}));
  // The journal item has no schedule and an unknown id names nothing: neither is run.
  plans_->readBatch({"jd-1", "q:2", "unknown"}, "2026-01-01T00:00:05Z");
  plans_->readBatch({"q:2"}, "2026-01-01T00:00:09Z");
  {
    base::mutexLock g(osq_->mu);
    EXPECT_EQ(osq_->runNow, (std::vector<std::vector<std::string>>{{"wp:q:2"}, {"wp:q:2"}}));
    osq_->runNow.clear();
  }
  // The query's next result carries the later batch's time, once.
  EXPECT_EQ(plans_->takeOsqBatch("wp:q:2"), "2026-01-01T00:00:09Z");
  EXPECT_EQ(plans_->takeOsqBatch("wp:q:2"), "");
  // A full request names a plan item by its id, any other query by its source key.
  plans_->rerunItems({"q:2", "osquery/kyv_ports", "jd-1"});
  base::mutexLock g(osq_->mu);
  EXPECT_EQ(osq_->runNow, (std::vector<std::vector<std::string>>{{"wp:q:2", "kyv_ports"}}));
}

}  // namespace
}  // namespace halvarine::agent
