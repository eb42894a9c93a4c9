// A plan refresh against the test centre, as the plan refresher makes it: the answers the centre
// gives (the plan, a 404, plans signed at other times, plans too large) and what the agent makes
// of them, with its clock fake so that the waits of a catalog retry pass at once.
// g++ 12 reports a boost::optional inside Beast's HTTP parser as maybe uninitialized once this
// file's inlining reaches it; the parser sets it before use.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/agent/core/fake_services_testutil.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/plan/centreagent_testutil.h"
#include "internal/agent/plan/maskrules.h"
#include "internal/base/text.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

const std::string kCatalog = R"({"schema":"kyv.mask-rules.v1","version":1,"words":["frobnicator"]})";

class PlanRefreshTest : public ::testing::Test, protected testutil::centreAgent {
 protected:
  PlanRefreshTest() : centreAgent("plan-refresh") {}
  halvarine::testutil::testCentre c;
  testutil::recordingOsquery* osq = nullptr;
  std::string catalogSHA;

  void SetUp() override {
    agentServices services;
    auto q = std::make_unique<testutil::recordingOsquery>();
    osq = q.get();
    services.osq = std::move(q);
    ASSERT_TRUE(start(c, std::move(services)));
    bj::value sha = c.ctl("add_mask_rules", {{"catalog_text", kCatalog}});
    ASSERT_TRUE(sha.is_string()) << c.lastError;
    catalogSHA = std::string(sha.as_string());
    profileWithGrant({{"roots", {"C:\\Data"}}});
  }
  // The agent goes before the centre it speaks to.
  void TearDown() override { a.reset(); }

  // A collection profile whose one grant (kyv, version 1) has these members, fetched and applied.
  void profileWithGrant(const bj::object& members) {
    bj::object args = members;
    args["publisher"] = "kyv";
    args["version"] = 1;
    bj::value g = c.ctl("grant", args);
    ASSERT_TRUE(g.is_object()) << c.lastError;
    bj::value v = c.ctl("set_collection_profile", {{"notify", false}, {"publisher_grants", bj::array{g}}});
    ASSERT_TRUE(v.is_int64()) << c.lastError;
    bool applied = false;
    fetchProfile(*a, ctx, v.as_int64(), [&](const std::string& result, const std::string& reason, int64_t) {
      applied = result == "applied";
      EXPECT_TRUE(applied) << reason;
    });
    ASSERT_TRUE(applied);
  }

  bj::object plan(int64_t version, std::optional<bj::object> catalog = std::nullopt) {
    bj::array items = {bj::object{{"id", "cfg-1"},
                                  {"publisher", "kyv"},
                                  {"kind", "config"},
                                  {"schedule", {{"interval_s", 3600}}},
                                  {"source", {{"kind", "file"}, {"paths", {"C:\\Data\\app.ini"}}}}},
                       bj::object{{"id", "osq-1"},
                                  {"publisher", "kyv"},
                                  {"kind", "osquery"},
                                  {"schedule", {{"interval_s", 600}}},
                                  {"source", {{"kind", "osquery"}, {"query", "select pid from processes"}}}}};
    return {{"schema", "kyv.sensor-plan.v2"},
            {"version", version},
            {"mask_rules", catalog.value_or(bj::object{{"version", 1}, {"sha256", catalogSHA}})},
            {"items", std::move(items)}};
  }
  // The centre serves the plan, signed at that time (its own clock's now when absent).
  void serve(const bj::value& p, std::optional<int64_t> signedAt = std::nullopt,
             std::optional<int64_t> expiresAt = std::nullopt) {
    bj::object args{{"plan", p}, {"notify", false}};
    if (signedAt) args["signed_at"] = *signedAt;
    if (expiresAt) args["expires_at"] = *expiresAt;
    ASSERT_FALSE(c.ctl("set_plan", args).is_null()) << c.lastError;
  }
  // One refresh; the acknowledgements it put on the outbox.
  std::vector<bj::object> refresh() {
    plans->refreshPlan(ctx);
    std::vector<bj::object> acks;
    while (auto m = a->chan.outbox.tryPop())
      if (m->T == "plan_ack") acks.push_back(bj::parse(m->Body).as_object());
    return acks;
  }
  int64_t now() { return base::unixSeconds(clock.now()); }
  size_t catalogFetches() { return c.record("mask_rules_fetch").size(); }
  size_t osqueryItems() {
    auto m = plans->osqItems.load();
    return m ? m->size() : 0;
  }
  size_t lastScheduleSize() {
    base::mutexLock g(osq->mu);
    return osq->schedules.empty() ? SIZE_MAX : osq->schedules.back().size();
  }
};

TEST_F(PlanRefreshTest, ThePlanInForceFetchedAgainIsNeitherAppliedNorAcknowledgedAgain) {
  serve(plan(1));
  auto first = refresh();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("status"), "applied") << bj::serialize(first[0]);
  EXPECT_FALSE(first[0].contains("reason_code")) << bj::serialize(first[0]);
  auto run = plans->running();
  ASSERT_TRUE(run);
  EXPECT_EQ(osqueryItems(), 1u);
  EXPECT_TRUE(refresh().empty());
  EXPECT_EQ(plans->running(), run);
  EXPECT_EQ(cap->grep("sensor plan applied").size(), 1u);
  EXPECT_EQ(c.record("plan_fetch").size(), 2u);
}

TEST_F(PlanRefreshTest, AGrantSignedAgainUnderItsVersionRestartsTheRunner) {
  serve(plan(1));
  ASSERT_EQ(refresh().size(), 1u);
  auto before = plans->running();
  // Narrower roots under the same grant version: another grant, so the plan is admitted anew.
  profileWithGrant({{"roots", {"C:\\Data\\Only"}}});
  auto acks = refresh();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].at("plan_version"), 1);
  auto after = plans->running();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_NE(after->grantsFP(), before->grantsFP());
  // The item under the old roots is outside the new ones.
  EXPECT_EQ(acks[0].at("status"), "partial") << bj::serialize(acks[0]);
}

TEST_F(PlanRefreshTest, ANotFoundAnswerEndsEveryItemOsqueryIncludedAndLeavesTheExpiryNothingToDo) {
  serve(plan(1), now() - 10, now() + 3600);
  ASSERT_EQ(refresh().size(), 1u);
  ASSERT_TRUE(plans->running());
  EXPECT_EQ(osqueryItems(), 1u);
  EXPECT_EQ(lastScheduleSize(), 1u);

  ASSERT_FALSE(c.ctl("set_plan", {{"plan", nullptr}, {"notify", false}}).is_null()) << c.lastError;
  EXPECT_TRUE(refresh().empty());
  EXPECT_FALSE(plans->running());
  EXPECT_EQ(osqueryItems(), 0u);
  EXPECT_EQ(lastScheduleSize(), 0u) << "the plan's queries stay in osquery's schedule";
  // Past the signature's end there is nothing left to stop: nothing logged, the mode kept.
  plans->expirePlan(clock.now() + 2h);
  EXPECT_TRUE(cap->grep("PLAN_EXPIRED").empty());
  EXPECT_EQ(plans->planSignature(), "signed");

  // The same plan served again is applied anew.
  serve(plan(1), now() - 5, now() + 3600);
  auto again = refresh();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].at("status"), "applied");
  // Its signature ends: the expiry ends the items and the queries.
  plans->expirePlan(clock.now() + 2h);
  EXPECT_EQ(cap->grep("PLAN_EXPIRED").size(), 1u);
  EXPECT_FALSE(plans->running());
  EXPECT_EQ(osqueryItems(), 0u);
  EXPECT_EQ(lastScheduleSize(), 0u);
  EXPECT_EQ(plans->planSignature(), "expired");
}

TEST_F(PlanRefreshTest, SigningTimesBeforeTheLastOrAheadOfTheCentreAreRefused) {
  struct step {
    const char* name;
    int64_t version, signedAgo;  // seconds before now; negative: ahead
    std::string status, reason, detailHas;
  };
  std::vector<step> steps = {
      {"first", 1, 100, "applied", "", ""},
      {"signed before the plan in force", 2, 200, "rejected", "stale", "before the plan last accepted"},
      {"signed a year ahead", 3, -366 * 86400, "rejected", "signature_invalid", "after the centre's time"},
      {"signed within the tolerance", 4, -300, "applied", "", ""},
      // The plan signed a year ahead was not taken over: a plan dated now is not stale.
      {"signed a little later than the last", 5, -310, "applied", "", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    serve(plan(s.version), now() - s.signedAgo, now() - s.signedAgo + 86400 * 400);
    cap->clear();
    auto acks = refresh();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].at("plan_version"), s.version);
    EXPECT_EQ(acks[0].at("status"), bj::value(s.status)) << bj::serialize(acks[0]);
    if (s.reason.empty()) {
      EXPECT_FALSE(acks[0].contains("reason_code")) << bj::serialize(acks[0]);
    } else {
      EXPECT_EQ(acks[0].at("reason_code"), bj::value(s.reason));
      auto lines = cap->grep("PLAN_REFUSED");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(s.detailHas), std::string::npos) << lines[0];
    }
  }
}

TEST_F(PlanRefreshTest, ACatalogThatFailedIsFetchedAgainOnceItsWaitIsOver) {
  const std::string v2 = R"({"schema":"kyv.mask-rules.v1","version":2,"words":["frobnicator","quuxword"]})";
  const bj::object ref{{"version", 2}, {"sha256", catalogDigest(v2)}};
  serve(plan(1, ref));
  auto acks = refresh();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].at("reason_code"), "mask_rules_invalid");
  EXPECT_EQ(catalogFetches(), 1u);
  EXPECT_EQ(plans->refreshWait(1h), kCatalogRetryFirst);

  // Now to be had, but the wait is not over: the same plan asks for nothing.
  ASSERT_TRUE(c.ctl("add_mask_rules", {{"catalog_text", v2}}).is_string()) << c.lastError;
  EXPECT_TRUE(refresh().empty());
  EXPECT_EQ(catalogFetches(), 1u);
  EXPECT_EQ(a->msk.load()->RulesVersion(), "none");

  clock.advance(kCatalogRetryFirst);
  EXPECT_TRUE(refresh().empty());  // the plan in force is not acknowledged again
  EXPECT_EQ(catalogFetches(), 2u);
  EXPECT_EQ(a->msk.load()->RulesVersion(), "kyv-mask-rules@2");
  EXPECT_EQ(plans->refreshWait(1h), 1h);
  // Installed: no further request.
  clock.advance(kCatalogRetryMost);
  EXPECT_TRUE(refresh().empty());
  EXPECT_EQ(catalogFetches(), 2u);
}

TEST_F(PlanRefreshTest, TheWaitBeforeACatalogIsTriedAgainDoublesUpToAnHour) {
  const bj::object ref{{"version", 9}, {"sha256", std::string(64, 'e')}};
  serve(plan(1, ref));
  ASSERT_EQ(refresh().size(), 1u);
  std::vector<base::duration> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(plans->refreshWait(24h));
    clock.advance(waits.back());
    (void)refresh();
  }
  EXPECT_EQ(waits, (std::vector<base::duration>{1min, 2min, 4min, 8min, 16min, 32min, 1h, 1h}));
  EXPECT_EQ(catalogFetches(), 9u);
}

// A retry falls due when the refresh gets something other than the plan in force: the refresher
// waits the back-off again rather than asking the centre again at once, over and over.
TEST_F(PlanRefreshTest, ARetryThatFellDueUnmadeNeverMakesTheRefresherAskAtOnce) {
  const bj::object ref{{"version", 9}, {"sha256", std::string(64, 'e')}};
  int64_t t0 = time(nullptr);  // the centre's own clock, against which signing times are held
  serve(plan(1, ref), t0 - 100, t0 + 86400);
  ASSERT_EQ(refresh().size(), 1u);
  ASSERT_EQ(plans->refreshWait(1h), kCatalogRetryFirst);

  // A later plan refused as stale: the plan in force stays, and so does its retry, unmade.
  serve(plan(2, ref), t0 - 200, t0 + 86400);
  clock.advance(kCatalogRetryFirst);
  auto acks = refresh();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].at("reason_code"), "stale");
  EXPECT_EQ(plans->refreshWait(1h), kCatalogRetryFirst);

  // A withdrawn plan leaves no catalog to try again.
  serve(plan(3, ref), t0 - 40, t0 + 86400);
  ASSERT_EQ(refresh().size(), 1u);
  ASSERT_EQ(plans->refreshWait(1h), 2 * kCatalogRetryFirst);
  ASSERT_FALSE(c.ctl("set_plan", {{"plan", nullptr}, {"notify", false}}).is_null()) << c.lastError;
  clock.advance(kCatalogRetryFirst);
  EXPECT_TRUE(refresh().empty());
  EXPECT_EQ(plans->refreshWait(1h), 1h);
}

TEST_F(PlanRefreshTest, APlanTooLargeOrOfTooManyItemsIsRefusedForWhatItIs) {
  // Over 4 MiB: said to be too large, not "signature_invalid" for the cut body.
  std::string big = R"({"schema":"kyv.sensor-plan.v2","version":7,"items":[)";
  while (big.size() <= 4 * 1024 * 1024) big += R"({"id":"filler-item","publisher":"kyv","kind":"metrics"},)";
  big += R"({"id":"last"}]})";
  ASSERT_FALSE(c.ctl("set_plan", {{"plan_text", big}, {"notify", false}}).is_null()) << c.lastError;
  auto acks = refresh();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].at("plan_version"), 7);
  EXPECT_EQ(acks[0].at("status"), "rejected");
  EXPECT_EQ(acks[0].at("reason_code"), "quota_exceeded");
  auto lines = cap->grep("PLAN_REFUSED");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("plan larger than 4194304 bytes"), std::string::npos) << lines[0];

  // More items than this agent runs: refused whole, no item decoded or listed.
  bj::object many = plan(8);
  bj::array items;
  for (size_t i = 0; i <= kMostPlanItems; ++i)
    items.push_back(bj::object{{"id", "m" + std::to_string(i)}, {"publisher", "kyv"}, {"kind", "metrics"}});
  many["items"] = std::move(items);
  serve(many);
  acks = refresh();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(bj::serialize(acks[0]).find("\"rejected\":["), std::string::npos);
  EXPECT_EQ(acks[0].at("reason_code"), "quota_exceeded");
  EXPECT_FALSE(plans->running());

  // Every item undecodable with a long detail: the list stops by its bytes and counts the rest.
  bj::object bad = plan(9);
  bj::array broken;
  for (size_t i = 0; i < kMostPlanItems; ++i)
    broken.push_back(bj::object{{"id", "b" + std::to_string(i)}, {std::string(400, 'u'), 1}});
  bad["items"] = std::move(broken);
  serve(bad);
  acks = refresh();
  ASSERT_EQ(acks.size(), 1u);
  std::string text = bj::serialize(acks[0]);
  EXPECT_LT(text.size(), 300'000u);
  size_t listed = acks[0].at("rejected").as_array().size();
  EXPECT_GT(listed, 0u);
  EXPECT_EQ(listed + size_t(acks[0].at("rejected_omitted").as_int64()), kMostPlanItems);
}

}  // namespace
}  // namespace halvarine::agent
