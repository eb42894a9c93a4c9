// The snapshot scheduler and the query path on the supervisor's fake clock, with the query
// function replaced: every wait is a timer of the fake clock, so each step of a test waits for the
// number of timers the threads hold once they have settled, then moves the clock.
#include <condition_variable>
#include <map>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/osquery/supervisor.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

TEST(SnapshotBackoff, DoublesUpToAnHourOrTheInterval) {
  struct {
    base::duration interval;
    int timeouts;
    base::duration want;
  } cases[] = {
      {60s, 0, 60s},     {60s, 1, 120s},    {60s, 3, 480s},   {60s, 6, 3600s},   {60s, 40, 3600s},
      {7200s, 1, 7200s}, {7200s, 5, 7200s}, {1s, 100, 3600s}, {2000s, 1, 3600s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backoffInterval(c.interval, c.timeouts), c.want) << c.interval.count() << " " << c.timeouts;
}

TEST(SnapshotLine, MembersInOrderAndCalendarTime) {
  // Thu Dec 17 20:40:39 2026 UTC, and a day of one digit.
  base::Time t = base::Time(std::chrono::seconds(1797540039));
  EXPECT_EQ(calendarTime(t), "Thu Dec 17 20:40:39 2026 UTC");
  EXPECT_EQ(calendarTime(base::Time(std::chrono::seconds(1767312000))), "Fri Jan 2 00:00:00 2026 UTC");

  snapshotLine l;
  l.name = "wp:x";
  l.hostIdentifier = "dev-1";
  l.calendarTime = calendarTime(t);
  l.unixTime = 1797540039;
  l.snapshot = {{{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(
      l.json(),
      R"({"name":"wp:x","action":"snapshot","hostIdentifier":"dev-1","calendarTime":"Thu Dec 17 20:40:39 2026 UTC",)"
      R"("unixTime":1797540039,"epoch":0,"counter":0,"numerics":false,"snapshot":[{"a":"1","b":"2"}]})");
  l.kyvError = "boom";
  l.snapshot.clear();
  std::string j = l.json();
  EXPECT_NE(j.find(R"("action":"snapshot","kyv_error":"boom","hostIdentifier")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("snapshot":[])"), std::string::npos) << j;
}

// How a fake query behaves: runs for `takes` on the clock (until its context ends when that is
// longer), then answers `rows` rows or fails with `err`.
struct behaviour {
  base::duration takes = 0s;
  size_t rows = 0;
  std::optional<base::Error> err = std::nullopt;
};

// The fake clock, counting the waits of answered queries for osqueryd's lines about them: the one
// step whose timer comes as another goes (the query's time limit), which a count of pending timers
// cannot tell apart.
class settleCountingClock final : public base::clockSource {
 public:
  base::Time now() override { return fake.now(); }
  std::shared_ptr<base::timerHandle> after(base::duration d, std::function<void()> fn) override {
    auto t = fake.after(d, std::move(fn));
    if (d == kOsqueryClaimSettle) {
      base::mutexLock g(mu);
      ++settles;
      cv.notify_all();
    }
    return t;
  }
  base::fakeClock fake;
  base::Mutex mu;
  std::condition_variable cv;
  int settles GUARDED_BY(mu) = 0;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.addSink(cap_);
    osq_.DeviceID = "dev-1";
    osq_.QueryTimeout = 1h;
    osq_.Emit = [this](std::string_view kind, std::string_view line) {
      base::mutexLock g(mu_);
      lines_.emplace_back(kind, line);
    };
    osq_.TimedOut = [this](const std::string& name, base::duration limit, base::duration next) {
      base::mutexLock g(mu_);
      timedOut_.push_back({name, limit, next});
    };
    osq_.seam.query = [this](const base::context& ctx, const std::string& sql, base::duration) {
      behaviour b;
      {
        base::mutexLock g(mu_);
        starts_.emplace_back(sql, clock_.now());
        b = how_[sql];
      }
      cv_.notify_all();
      if (b.takes > 0s && !base::sleepCtx(ctx, b.takes))
        return base::Result<std::vector<osqRow>>(base::fail(*ctx.err()));
      if (b.err) return base::Result<std::vector<osqRow>>(base::fail(*b.err));
      std::vector<osqRow> rows(b.rows, osqRow{{"n", "1"}});
      return base::Result<std::vector<osqRow>>(std::move(rows));
    };
  }
  void TearDown() override {
    stop();
    if (HasFailure())
      for (const auto& l : cap_->lines()) std::cerr << l;
  }
  // The profile's agent-run entries: name to query and interval in seconds (queries name entries).
  void entries(const std::map<std::string, int>& e) {
    bj::object schedule;
    for (const auto& [name, interval] : e)
      schedule[name] = bj::object{{"query", "select '" + name + "'"}, {"interval", interval}, {"snapshot", true}};
    osq_.SetConfig(bj::serialize(bj::object{{"schedule", schedule}}));
  }
  void set(const std::string& name, behaviour b) {
    base::mutexLock g(mu_);
    how_["select '" + name + "'"] = std::move(b);
  }
  void lifetime() {
    stop();
    auto [ctx, cancel] = base::context::withCancel(base::context::background(clock_));
    cancel_ = cancel;
    sched_ = std::jthread([this, ctx] { osq_.runSnapshots(ctx); });
  }
  void stop() {
    if (cancel_) cancel_();
    if (sched_.joinable()) sched_.join();
    cancel_ = nullptr;
  }
  // Waits (real time, bounded) until exactly n timers are pending: the threads have settled.
  void settle(size_t n) {
    for (int i = 0; i < 6000 && clock_.fake.pending() != n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock_.fake.pending(), n);
  }
  // Waits (real time, bounded) until the n-th answered query waits for osqueryd's lines, and
  // lets that wait pass.
  void answered(int n) {
    {
      base::mutexLock lk(clock_.mu);
      ASSERT_TRUE(clock_.cv.wait_for(lk.native(), 5s, [&]() REQUIRES(clock_.mu) { return clock_.settles >= n; }));
    }
    clock_.fake.advance(kOsqueryClaimSettle);
  }
  // Waits (real time, bounded) for n starts; answers the names and offsets from the test's start.
  std::vector<std::pair<std::string, base::duration>> startsAfter(size_t n) {
    base::mutexLock lk(mu_);
    cv_.wait_for(lk.native(), 5s, [&]() REQUIRES(mu_) { return starts_.size() >= n; });
    std::vector<std::pair<std::string, base::duration>> out;
    for (const auto& [sql, at] : starts_) out.emplace_back(sql.substr(8, sql.size() - 9), at - t0_);
    return out;
  }
  size_t startCount() {
    base::mutexLock g(mu_);
    return starts_.size();
  }
  std::vector<std::pair<std::string, std::string>> lines() {
    base::mutexLock g(mu_);
    return lines_;
  }
  struct timedOutCall {
    std::string name;
    base::duration limit, next;
  };

  settleCountingClock clock_;
  base::Time t0_ = clock_.now();
  base::logger log_{clock_};
  std::shared_ptr<base::captureSink> cap_ = std::make_shared<base::captureSink>();
  Osquery osq_{log_, clock_};
  base::Mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, behaviour> how_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, base::Time>> starts_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> lines_ GUARDED_BY(mu_);
  std::vector<timedOutCall> timedOut_ GUARDED_BY(mu_);
  base::cancelFn cancel_;
  std::jthread sched_;
};

// Timers per state: the scheduler's own wait (1 when it has a timer), each running query's
// time limit and its run on the clock (2), a query past its answer waiting for osqueryd's lines (1).
TEST_F(SchedulerTest, FourAtOnceStaggeredTheFifthWhenOneReports) {
  std::map<std::string, int> ten;
  for (char c = 'a'; c < 'k'; ++c) {
    ten[std::string(1, c)] = 3600;
    set(std::string(1, c), {.takes = 60s});
  }
  entries(ten);
  lifetime();
  settle(1);
  clock_.fake.advance(2999ms);
  settle(1);
  EXPECT_EQ(startCount(), 0u) << "nothing starts in the first 3 s";
  clock_.fake.advance(1ms);
  for (size_t n = 1; n <= 4; ++n) {
    auto s = startsAfter(n);
    ASSERT_EQ(s.size(), n);
    EXPECT_EQ(s.back().second, 3s + 2s * (n - 1)) << s.back().first;
    settle(n < 4 ? 1 + 2 * n : 8);  // the fourth: no timer until a query reports
    if (n < 4) clock_.fake.advance(2s);
  }
  clock_.fake.advance(53s);  // 62 s: all four still run
  settle(8);
  EXPECT_EQ(startCount(), 4u);
  clock_.fake.advance(1s);  // a's answer; its wait for osqueryd's lines
  answered(1);
  auto s = startsAfter(5);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[4].first, "e");
  EXPECT_EQ(s[4].second, 63s + kOsqueryClaimSettle) << "the fifth starts when one reports";
  settle(8);
  auto out = lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "result");
  EXPECT_NE(out[0].second.find(R"({"name":"a","action":"snapshot","hostIdentifier":"dev-1")"), std::string::npos)
      << out[0].second;
}

TEST_F(SchedulerTest, ShortQueriesRunBackToBack) {
  entries({{"a", 60}, {"b", 60}, {"c", 60}});
  for (auto n : {"a", "b", "c"}) set(n, {.takes = 1s});
  lifetime();
  settle(1);
  clock_.fake.advance(3s);
  base::duration at = 3s;
  for (size_t n = 1; n <= 3; ++n) {
    auto s = startsAfter(n);
    ASSERT_EQ(s.size(), n);
    EXPECT_EQ(s.back().second, at) << s.back().first;
    settle(3);  // the query's two, the stagger gate's
    clock_.fake.advance(1s);
    answered(static_cast<int>(n));
    at += 1s + kOsqueryClaimSettle;
  }
  EXPECT_TRUE(cap_->waitFor("msg=\"snapshot queries run\" queries=3 of=3"));
  settle(1);  // the next run, a minute after the first start
  EXPECT_EQ(startCount(), 3u);
}

TEST_F(SchedulerTest, TimeOutRestartsBacksOffAndGoesLast) {
  osq_.QueryTimeout = 10s;
  entries({{"a", 60}, {"b", 118}});
  set("a", {.takes = 1h});
  lifetime();
  settle(1);
  clock_.fake.advance(3s);
  ASSERT_EQ(startsAfter(1).size(), 1u);
  settle(3);
  clock_.fake.advance(2s);  // b starts at 5 s, ends at once, due again at 123 s
  ASSERT_EQ(startsAfter(2).size(), 2u);
  answered(1);
  settle(3);                                            // a's two, the timer to b's next run
  clock_.fake.advance(10s - 2s - kOsqueryClaimSettle);  // a's limit: 13 s
  // The time-out stops the scheduler (in the agent osqueryd's restart ends the lifetime).
  sched_.join();
  {
    base::mutexLock g(mu_);
    ASSERT_EQ(timedOut_.size(), 1u);
    EXPECT_EQ(timedOut_[0].name, "a");
    EXPECT_EQ(timedOut_[0].limit, 10s);
    EXPECT_EQ(timedOut_[0].next, 110s) << "120 s after the start of the run that timed out";
  }
  auto warn = cap_->grep("osquery query timed out; osqueryd restarted to stop it");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("next_run_s=110"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("timeout=10s"), std::string::npos) << warn[0];

  // The next lifetime: both due at 123 s, and a, slow, goes last.
  set("a", {});
  cancel_ = nullptr;
  lifetime();
  settle(1);
  clock_.fake.advance(3s);  // 16 s
  settle(1);
  clock_.fake.advance(123s - 16s);
  auto s = startsAfter(3);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].first, "b");
  EXPECT_EQ(s[2].second, 123s);
  answered(2);
  s = startsAfter(4);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[3].first, "a") << "a slow entry goes last";
  EXPECT_EQ(s[3].second, 123s + kOsqueryClaimSettle);
  EXPECT_EQ(osq_.snapOrder({{"a", "select 'a'", 60s}, {"b", "select 'b'", 60s}})[0].name, "b")
      << "still last after a run that answered";
  EXPECT_EQ(osq_.snapOrder({{"a", "select 'a2'", 60s}, {"b", "select 'b'", 60s}})[0].name, "a")
      << "another query text is not slow";
}

TEST_F(SchedulerTest, RunNow) {
  entries({{"due", 3600}, {"later", 3600}, {"running", 3600}});
  set("running", {.takes = 100s});
  lifetime();
  settle(1);
  clock_.fake.advance(3s);
  for (size_t n = 1; n <= 2; ++n) {  // due, later: each answers at once
    ASSERT_EQ(startsAfter(n).size(), n);
    answered(static_cast<int>(n));
  }
  ASSERT_EQ(startsAfter(3).size(), 3u);  // running, from 3.1 s to 103.1 s
  settle(3);
  clock_.fake.advance(10s);

  osq_.RunNow({"due", "running"});
  auto s = startsAfter(4);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[3].first, "due");
  EXPECT_EQ(s[3].second, 13s + 2 * kOsqueryClaimSettle);
  answered(3);
  settle(3);
  clock_.fake.advance(t0_ + 103s + 2 * kOsqueryClaimSettle - clock_.now());  // running answers
  answered(4);
  settle(1);
  EXPECT_EQ(startCount(), 4u) << "a mark for a running entry is used up without a second run";
}

TEST_F(SchedulerTest, RunNowForAnUnknownNameWaitsForItsEntry) {
  entries({{"x", 3600}});
  lifetime();
  settle(1);
  clock_.fake.advance(3s);
  ASSERT_EQ(startsAfter(1).size(), 1u);
  answered(1);
  settle(1);  // x's next run in an hour
  entries({});
  osq_.reload.wake();
  settle(0);
  osq_.RunNow({"x"});
  settle(0);
  // Back with the same query: the mark makes it run at once, not an hour after its last run.
  entries({{"x", 3600}});
  osq_.reload.wake();
  auto s = startsAfter(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].second, 3s + kOsqueryClaimSettle);
}

TEST_F(SchedulerTest, RunNowForAnEntryBackingOffIsUsedUp) {
  osq_.QueryTimeout = 10s;
  entries({{"a", 60}});
  set("a", {.takes = 1h});
  lifetime();
  settle(1);
  clock_.fake.advance(3s);
  ASSERT_EQ(startsAfter(1).size(), 1u);
  settle(2);
  clock_.fake.advance(10s);
  sched_.join();
  cancel_ = nullptr;
  set("a", {});
  lifetime();
  settle(1);
  clock_.fake.advance(3s);  // 16 s
  settle(1);
  osq_.RunNow({"a"});
  settle(1);
  clock_.fake.advance(50s);
  settle(1);
  EXPECT_EQ(startCount(), 1u) << "no early run while backing off";
  clock_.fake.advance(123s - 66s);
  auto s = startsAfter(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].second, 123s);
}

TEST_F(SchedulerTest, RowsFailuresAndErrors) {
  struct {
    const char* name;
    behaviour b;
    bool line;
    size_t rows;
    std::string kyvError;
  } cases[] = {
      {"many", {.rows = 20000}, true, kOsqueryRowsKept, ""},
      {"refused",
       {.err = base::Error("osquery query failed: no such table: nope", errQueryFailed())},
       true,
       0,
       "no such table: nope"},
      {"long",
       {.err = base::Error("osquery query failed: " + std::string(600, 'x'), errQueryFailed())},
       true,
       0,
       std::string(512, 'x') + "…"},
      {"down", {.err = base::Error("osqueryd is not running")}, false, 0, ""},
  };
  int answers = 0;
  for (const auto& c : cases) {
    set(c.name, c.b);
    auto [ctx, cancel] = base::context::withCancel(base::context::background(clock_));
    bool ok = false;
    std::jthread t([&, ctx] { ok = osq_.runSnapshot(ctx, c.name, "select '" + std::string(c.name) + "'", 60s); });
    if (!c.b.err) answered(++answers);
    t.join();
    EXPECT_TRUE(ok) << c.name;
    auto out = lines();
    if (!c.line) {
      EXPECT_TRUE(out.empty()) << c.name;
      EXPECT_EQ(cap_->grep("msg=\"snapshot query\"").size(), 1u) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    auto v = bj::parse(out[0].second).as_object();
    EXPECT_EQ(v.at("snapshot").as_array().size(), c.rows) << c.name;
    if (c.kyvError.empty()) {
      EXPECT_FALSE(v.contains("kyv_error")) << c.name;
    } else {
      EXPECT_EQ(v.at("kyv_error").as_string(), c.kyvError) << c.name;
    }
    base::mutexLock g(mu_);
    lines_.clear();
  }
  EXPECT_EQ(cap_->grep("msg=\"snapshot query failed\"").size(), 2u);
}

TEST_F(SchedulerTest, RunQueryTimeOuts) {
  // A client error that reports itself as a time-out, the limit passing, a caller that gives up.
  struct {
    const char* name;
    behaviour b;
    bool cancelFirst;
    bool timedOut;
  } cases[] = {
      {"transport", {.err = base::Error("query: EAGAIN (timed out)", osqext::errTimedOut())}, false, true},
      {"pipe", {.err = base::Error::sys(ETIMEDOUT, "i/o timeout")}, false, true},
      {"hang", {.takes = 1h}, false, true},
      {"cancelled", {.takes = 1h}, true, false},
      {"plain", {.err = base::Error("osqueryd is not running")}, false, false},
  };
  for (const auto& c : cases) {
    set(c.name, c.b);
    auto [ctx, cancel] = base::context::withCancel(base::context::background(clock_));
    std::optional<base::Result<std::vector<osqRow>>> r;
    std::jthread t([&, ctx] { r = osq_.runQuery(ctx, "select '" + std::string(c.name) + "'", 10s); });
    if (c.b.takes > 0s) {
      settle(2);
      if (c.cancelFirst)
        cancel();
      else
        clock_.fake.advance(10s);
    }
    t.join();
    ASSERT_TRUE(r && !*r) << c.name;
    EXPECT_EQ(r->error().is(errQueryTimedOut()), c.timedOut) << c.name << ": " << r->error().text();
    if (c.timedOut) {
      EXPECT_EQ(r->error().text(), "osquery query timed out: no answer within 10s; osqueryd restarted to stop it");
    }
  }
  EXPECT_TRUE(isTimeout(base::wrap("x", base::errDeadlineExceeded())));
  EXPECT_FALSE(isTimeout(base::errCanceled()));
}

}  // namespace
}  // namespace halvarine::agent
