/*
 * Checks how answers become figures, which plan items are sampled, and how passes follow each
 * other. The first tests call the pure functions with tables of rows. The pass tests run
 * dbSampleState on real threads against a scripted question function that a flag can hold back,
 * and pass the time in by hand, so the 60 s spacing is tested without waiting. The fixture's
 * counters are shared with the task threads, which is why waits go through its mutex and condition
 * variable.
 */
#include "internal/agent/logs/dbsamples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;

// Builds an item that dbSampleItems accepts: kind "probe" with a source whose sample is
// "db_status". The key ends up in the label, as in "mysql.one".
planItem dbItem(std::string id, std::string key = "") {
  planItem it;
  it.id = std::move(id);
  it.publisher = "kyv";
  it.kind = "probe";
  it.instance_key = std::move(key);
  it.source = planSource{};
  it.source->kind = "probe";
  it.source->probe_id = "win.mysql_query";
  it.source->sample = "db_status";
  return it;
}

TEST(DBSampleNumbers, Rows) {
  struct row {
    std::string name, engine, key;
    probeRows rows;
    labelFigures want;
  };
  // One name at the 64 character limit and one just past it: the first must stay, the second must
  // go.
  std::string name64(64, 'n'), name65(65, 'n');
  // The refusals matter as much as the figures: redis_version is in neither redis set, "datname"
  // holds no number, and signs, exponents, hex and a second point are not read as numbers. The
  // long key shows that a label keeps only the first six characters of "database-primary".
  std::vector<row> rows = {
      {"variable rows",
       "mysql",
       "db-01",
       {{{"Variable_name", "Threads_connected"}, {"Value", "5"}}, {{"Variable_name", "Uptime"}, {"Value", " 42 "}}},
       {{"mysql.db-01", {{"threads_connected", 5}, {"uptime", 42}}}}},
      {"one row of columns",
       "postgresql",
       "",
       {{{"numbackends", "3"}, {"xact_commit", "12.5"}, {"datname", "shop"}}},
       {{"postgresql", {{"numbackends", 3}, {"xact_commit", 12.5}}}}},
      {"two rows without instance", "postgresql", "", {{{"a", "1"}}, {{"a", "2"}}}, {}},
      {"instance rows",
       "mssql",
       "key",
       {{{"instance", "SQL Main"}, {"busy", "1"}}, {{"instance", "Reports"}, {"busy", "2"}}},
       {{"mssql.sql_main", {{"busy", 1}}}, {"mssql.reports", {{"busy", 2}}}}},
      {"redis",
       "redis",
       "",
       {{{"name", "keyspace_hits"}, {"value", "7"}},
        {{"name", "used_memory"}, {"value", "1024"}},
        {{"name", "redis_version"}, {"value", "7"}}},
       {{"redis", {{"keyspace_hits_total", 7}, {"used_memory", 1024}}}}},
      {"numbers",
       "mysql",
       "",
       {{{"name", "neg"}, {"value", "-1"}},
        {{"name", "exp"}, {"value", "1e3"}},
        {{"name", "two points"}, {"value", "1.2.3"}},
        {{"name", "hex"}, {"value", "0x1F"}},
        {{"name", "Spaced Name"}, {"value", "\t8\n"}}},
       {{"mysql", {{"spaced_name", 8}}}}},
      {"name lengths",
       "mysql",
       "",
       {{{"name", name65}, {"value", "1"}}, {{"name", name64}, {"value", "2"}}},
       {{"mysql", {{name64, 2}}}}},
      {"long key", "mysql", "database-primary", {{{"name", "x"}, {"value", "1"}}}, {{"mysql.databa", {{"x", 1}}}}},
  };
  for (const auto& r : rows) EXPECT_EQ(dbSampleNumbers(r.engine, r.key, r.rows), r.want) << r.name;

  probeRows many;
  // Makes m100 to m129; with room for 24 metrics, m100 to m123 stay and m124 is the first one left
  // out.
  for (int i = 0; i < 30; ++i) many.push_back({{"name", "m" + std::to_string(100 + i)}, {"value", "1"}});
  // Comes when the label is already full, so the value 9 must not replace the 1 stored first.
  many.push_back({{"name", "m100"}, {"value", "9"}});
  auto capped = dbSampleNumbers("mysql", "", many);
  EXPECT_EQ(capped.at("mysql").size(), 24u);
  EXPECT_FALSE(capped.at("mysql").contains("m124"));
  // A full label takes no new value of a metric it holds either.
  EXPECT_EQ(capped.at("mysql").at("m100"), 1);

  EXPECT_EQ(rowField({{"VALUE", "x"}}, {"value", "variable_value"}), "x");
  EXPECT_EQ(rowField({{"other", "x"}}, {"value"}), std::nullopt);
}

TEST(DBSampleItems, OnlySampledProbesFirstEight) {
  std::vector<planItem> items;
  // Added from db9 down to db1, so a result from db1 to db8 proves that sorting comes before the
  // cut.
  for (int i = 9; i >= 1; --i) items.push_back(dbItem("db" + std::to_string(i)));
  auto other = dbItem("z");
  other.source->sample = "";
  items.push_back(other);
  auto got = dbSampleItems(items);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front().id, "db1");
  EXPECT_EQ(got.back().id, "db8");
}

// A scripted database: each question waits until the test lets it answer.
class DBPassTest : public ::testing::Test {
 protected:
  // Runs on the task threads. It checks the limits that dbSampleState passes on, records the
  // question, then waits on open_ before it answers.
  dbAnswer ask(const base::context& ctx, base::duration limit, int64_t budget, size_t rows, const planItem& item) {
    EXPECT_EQ(limit, 5s);
    EXPECT_EQ(budget, 262'144);
    EXPECT_EQ(rows, 500u);
    EXPECT_TRUE(ctx.deadline().has_value());
    std::unique_lock lk(mu_);
    asked_.push_back(item.id);
    cv_.notify_all();
    // The wait gives up the mutex, so two held questions can both be recorded in asked_.
    cv_.wait(lk, [&] { return open_; });
    ++answered_;
    cv_.notify_all();
    dbAnswer a;
    a.engine = "mysql";
    // The value is the running number of the answer, which lets a test tell from a figure which
    // pass it came from.
    a.result.rows = {{{"Variable_name", "Questions"}, {"Value", std::to_string(answered_)}}};
    // The rows stay filled in, so only the reason code can keep this answer out of the figures.
    if (item.id == "bad") a.result.reasonCode = "source_unreadable";
    return a;
  }
  void release() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void hold() {
    std::lock_guard g(mu_);
    open_ = false;
  }
  // Returning means the answers were made, not that the tasks have stored them; nextFilled covers
  // that gap.
  void waitAnswered(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return answered_ >= n; });
  }
  // The state records a task's end just after it answers: wait for the call that sees it.
  std::optional<labelFigures> nextFilled(base::Time now) {
    // The limit only ends a test that would hang.
    for (int i = 0; i < 60'000; ++i) {
      // The same time is passed on each turn. A call that finds the tasks done may also start the
      // next pass if 60 s have gone by since the last start.
      auto r = state_.dbSamplesNow(items_, now);
      if (r) return r;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int answered_ = 0;
  std::vector<std::string> asked_;
  base::fakeClock clock_;
  std::vector<planItem> items_ = {dbItem("a", "one"), dbItem("bad", "two")};
  threadSet threads_;
  // Declared after clock_ and threads_, which it keeps by reference.
  dbSampleState state_{clock_, threads_,
                       [this](const base::context& c, base::duration l, int64_t b, size_t r, const planItem& i) {
                         return ask(c, l, b, r, i);
                       }};
};

TEST_F(DBPassTest, NoItemsStartNothing) {
  EXPECT_FALSE(state_.dbSamplesNow({}, clock_.now()));
  // Even 120 s later an empty list must not start a pass.
  EXPECT_FALSE(state_.dbSamplesNow({}, clock_.now() + 120s));
  EXPECT_TRUE(asked_.empty());
}

TEST_F(DBPassTest, PassSequence) {
  base::Time t0 = clock_.now();
  // The first call starts a pass and gives nothing.
  EXPECT_FALSE(state_.dbSamplesNow(items_, t0));
  waitAnswered(2);
  auto r = nextFilled(t0 + 1s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);  // the refused question adds nothing
  EXPECT_TRUE(r->contains("mysql.one"));
  // Calls in the same minute after that give none and start none.
  EXPECT_FALSE(state_.dbSamplesNow(items_, t0 + 30s));
  // Two items in one pass made two questions; the call at 30 s added none.
  EXPECT_EQ(asked_.size(), 2u);

  // A task still running at the next call: none, and none started even past 60 s.
  hold();
  // Exactly 60 s after the first start is late enough for a second pass. Its figures are not there
  // yet, so the call gives none.
  EXPECT_FALSE(state_.dbSamplesNow(items_, t0 + 60s));
  {
    std::unique_lock lk(mu_);
    // Waits until both tasks hang in ask; only then is it certain that the next call meets running
    // tasks.
    cv_.wait(lk, [&] { return asked_.size() == 4; });
  }
  EXPECT_FALSE(state_.dbSamplesNow(items_, t0 + 200s));
  EXPECT_EQ(asked_.size(), 4u);
  release();
  waitAnswered(4);
  // The call after the tasks end gives their numbers and starts the next pass.
  r = nextFilled(t0 + 201s);
  ASSERT_TRUE(r);
  // The second pass made answers 3 and 4 in either order, so item "a" may hold either number.
  EXPECT_GE(r->at("mysql.one").at("questions"), 3);
  // The call that handed over the second pass came 141 s after its start at 60 s and so began a
  // third, bringing the answers to 6.
  waitAnswered(6);
  EXPECT_EQ(asked_.size(), 6u);
}

}  // namespace
}  // namespace halvarine::agent
