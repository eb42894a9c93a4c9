// A plan and grants from the test centre, decoded and admitted as the agent would.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/agent/plan/admit.h"
#include "internal/agent/plan/grants.h"
#include "internal/enroll/centre_testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;

// Runs one plan through decoding, the plan-level check and admission twice: first with every kind
// available, then with three. The grants and the plan stay the same, so the kinds built are the
// only cause of the second run's refusals.
TEST(CentrePlan, EveryKindDecodedAndAdmittedOrRefusedForItsKind) {
  testutil::testCentre centre;
  ASSERT_TRUE(centre.ok());
  profileDoc profile;
  bj::value keys = centre.ctl("pack_keys", {{"publishers", {"kyv"}}});
  ASSERT_TRUE(keys.is_array()) << centre.lastError;
  for (const auto& e : keys.as_array()) {
    const auto& o = e.as_object();
    profile.pack_keys.push_back({std::string(o.at("key_id").as_string()), std::string(o.at("publisher").as_string()),
                                 std::string(o.at("public_key").as_string())});
  }
  profile.publisher_grants.push_back(bj::serialize(
      centre.ctl("publisher_grant", {{"publisher", "kyv"}, {"version", 1}, {"roots", {"C:\\ProgramData"}}})));
  base::logger log;
  auto sink = std::make_shared<base::captureSink>();
  log.addSink(sink);
  grant::Set grants = loadGrants(profile, log);
  // Checked up front, so a grant that failed to load shows here and not as a string of refused
  // items.
  ASSERT_NE(grants.find("kyv"), nullptr);

  std::string body = bj::serialize(centre.ctl("every_kind_plan", {{"node_key", "nk-1"}, {"version", 4}}));
  auto parsed = parsePlan(body);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_TRUE(parsed->rejections.empty());
  // A kind added to itemKindSources() but absent from the centre's plan fails here.
  ASSERT_EQ(parsed->plan.items.size(), itemKindSources().size());
  std::string tenant(centre.info.at("tenant_id").as_string());
  // An empty pair means the plan has no reason to be refused for this node and tenant.
  EXPECT_EQ(planReason(parsed->plan, "nk-1", tenant), (std::pair<std::string, std::string>{}));

  // Every kind admitted when every kind runs.
  auto all = admit(parsed->plan, grants, {allItemKinds(), nullptr, "windows"}, log);
  for (const auto& r : all.rejections) ADD_FAILURE() << r.item << ": " << r.reason_code << " " << r.detail;
  EXPECT_EQ(all.admitted.size(), itemKindSources().size());

  // With some kinds built, the others are refused for their kind, each logged once.
  sink->clear();
  admissionEnv some{{"metrics", "osquery", "file_meta"}, nullptr, "windows"};
  auto r = admit(parsed->plan, grants, some, log);
  std::vector<std::string> admitted;
  for (const auto& it : r.admitted) {
    admitted.push_back(it.kind);
    EXPECT_EQ(it.planVersion, 4);
  }
  // The expected order is that of the plan, not the order in which the kinds are listed in the
  // environment above.
  EXPECT_EQ(admitted, (std::vector<std::string>{"metrics", "file_meta", "osquery"}));
  ASSERT_EQ(r.rejections.size(), itemKindSources().size() - 3);
  auto lines = sink->grep("PLAN_ITEM_REFUSED");
  ASSERT_EQ(lines.size(), r.rejections.size());
  // The refusals and their log lines must match one to one and in the same order.
  for (size_t i = 0; i < r.rejections.size(); ++i) {
    const auto& rej = r.rejections[i];
    // Item ids are "every-" and the kind, so "every-metrics" gives "metrics".
    std::string kind = rej.item.substr(std::string("every-").size());
    EXPECT_EQ(rej.reason_code, "capability_missing") << rej.item;
    EXPECT_EQ(rej.detail, "no " + kind + " runner in this agent");
    EXPECT_NE(lines[i].find("item=" + rej.item), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace halvarine::agent
