/*
 * Drives a database probe against a real PostgreSQL on loopback, with the agent's secret store
 * supplying the account and a fake clock moving the pause along. The steps build on each other:
 * each relies on the refusals and the clock position left by those before.
 */
#include "internal/agent/core/dbaccounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/link/secrets.h"
#include "internal/agent/probes/dbservers_testutil.h"
#include "internal/base/testing/testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A monitoring account the real PostgreSQL refuses, through the agent's own secret store: one
// report, an hour's pause without a login, a second refusal of the same version kept quiet, and a
// new password used at once.
TEST(DBAccountsTest, ARefusedAccountIsReportedOnceAndPausedAnHour) {
  testutil::loopbackDB pg("postgres");
  testutil::fakeFileHost host;
  testutil::programFilesTree tree(host.drive());
  halvarine::testutil::tempDir data("dbaccounts");
  base::fakeClock clock(base::Time(std::chrono::seconds(1'700'000'000)));
  auto store = std::make_shared<secretStore>(data.str() + "/secrets.json", clock);
  std::vector<std::string> told;
  store->setTell([&](const std::string& name, int64_t version, const std::string& result) {
    told.push_back(name + " " + std::to_string(version) + " " + result);
  });
  // Both calls are needed before the first question: the source looks up the published store, and
  // the probes ask the source.
  publishSecretStore(store);
  useDBAccounts(secretStoreAccounts());
  const std::string name = "db/postgresql-" + pg.port;
  auto account = [&](const std::string& password) {
    return bj::serialize(bj::object{{"user", pg.text("user")}, {"password", password}});
  };
  ASSERT_TRUE(store->put(name, 1, account("wrong")));

  planItem item;
  item.id = "pg";
  item.source = planSource{};
  item.source->probe_id = "win.pg_query";
  item.source->params = bj::object{{"query", "SELECT current_user AS who"}, {"port", pg.port}};
  auto ask = [&] { return dbAsk(base::context::background(), 5s, 1 << 20, 500, item).result; };

  auto refused = ask();
  EXPECT_EQ(refused.reasonCode, "access_denied");
  EXPECT_THAT(refused.err->text(), HasSubstr("password authentication failed"));
  EXPECT_EQ(told, std::vector<std::string>{name + " 1 refused"});

  // One minute short of the hour. The different error text shows that the pause answered, not the
  // database.
  clock.advance(59min);
  auto paused = ask();
  EXPECT_EQ(paused.reasonCode, "access_denied");
  EXPECT_THAT(paused.err->text(), HasSubstr("the database refused the monitoring account KYV holds for " + name));

  // Now exactly an hour after the refusal: the login is tried again, while told stays at one
  // entry.
  clock.advance(1min);
  auto again = ask();
  EXPECT_THAT(again.err->text(), HasSubstr("password authentication failed"));
  EXPECT_EQ(told.size(), 1u);

  // Version 2 works without advancing the clock, so a new version ends the pause started by the
  // second refusal.
  ASSERT_TRUE(store->put(name, 2, account(pg.text("password"))));
  auto answered = ask();
  ASSERT_TRUE(answered.answered()) << answered.err->text();
  EXPECT_EQ(answered.identity, "account");
  EXPECT_EQ(answered.rows.at(0).at("who"), pg.text("user"));
  // The store's callback refers to the local told, so the store is withdrawn before that goes
  // away.
  publishSecretStore(nullptr);
}

}  // namespace
}  // namespace halvarine::agent
