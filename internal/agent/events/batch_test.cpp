#include "internal/agent/events/batch.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/events/eventhost_testutil.h"
#include "internal/base/text.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

planItem eventItem(int64_t maxRecords = 0, int64_t intervalS = 0) {
  planItem it = testutil::eventItem("ev-1", "Application", intervalS);
  it.max_records = maxRecords;
  return it;
}

eventLine line(uint64_t rec, base::Time at, std::map<std::string, std::string> data = {}) {
  eventLine e;
  e.Channel = "Application";
  e.RecordID = rec;
  e.EventID = 1000;
  e.Level = 4;
  e.Provider = "App";
  e.EventTime = base::rfc3339(at);
  e.Data = std::move(data);
  return e;
}

size_t eventsOf(const observationV2& o) { return o.data->as_object().at("events").as_array().size(); }

class EventBatch : public ::testing::Test {
 protected:
  testutil::fakeEventHost host_;
  base::Time t0_ = host_.clock().now();
};

TEST_F(EventBatch, CountsPerObservation) {
  struct countCase {
    int64_t maxRecords;
    int events;
    std::vector<size_t> sizes;
  };
  std::vector<countCase> cases = {
      {10, 64, {10, 10, 10, 10, 10, 10, 4}},
      {0, 501, {500, 1}},
      {1000, 501, {500, 1}},
  };
  for (const auto& c : cases) {
    host_.emitted.clear();
    auto b = newItemEventBatch(host_, "Application", eventItem(c.maxRecords));
    for (int i = 0; i < c.events; ++i) b->add(line(uint64_t(i + 1), t0_));
    b->flush();
    std::vector<size_t> sizes;
    for (const auto& o : host_.emitted) sizes.push_back(eventsOf(o));
    EXPECT_EQ(sizes, c.sizes) << c.maxRecords;
    for (const auto& o : host_.emitted) {
      EXPECT_EQ(o.subject->channel, "Application");
      EXPECT_EQ(o.subject->instanceKey, "web-01");
      EXPECT_EQ(o.confirmedAt, o.collectedAt);
    }
  }
  EXPECT_EQ(newItemEventBatch(host_, "A", eventItem(0, 30))->window(), 60s);
  EXPECT_EQ(newItemEventBatch(host_, "A", eventItem(0, 300))->window(), 300s);
  EXPECT_EQ(eventBatch(host_, "eventlog", "A").window(), 0s);
}

TEST_F(EventBatch, QuietItemWindowsTouch) {
  auto b = newItemEventBatch(host_, "Application", eventItem(0, 300));
  host_.fakeClock().advance(5s);
  b->open(host_.clock().now());
  b->open(host_.clock().now());  // once per batch
  for (int s = 0; s < 600; s += 30) {
    host_.fakeClock().advance(30s);
    b->idle(host_.clock().now());
  }
  ASSERT_EQ(host_.emitted.size(), 3u);
  std::string from = tsOf(t0_);
  for (const auto& o : host_.emitted) {
    EXPECT_EQ(eventsOf(o), 0u);
    EXPECT_EQ(o.window->from, from);
    from = o.window->to;
  }
  EXPECT_EQ(host_.emitted[0].window->to, tsOf(t0_ + 5s));
  EXPECT_EQ(host_.emitted[2].window->to, tsOf(t0_ + 605s));
}

TEST_F(EventBatch, WindowsCoverEventsAndNow) {
  auto item = eventItem(0, 60);
  item.summary = true;
  auto b = newItemEventBatch(host_, "Application", item);
  host_.fakeClock().advance(10s);
  b->add(line(1, t0_ - 30s));  // older than the window start
  b->add(line(2, t0_ + 5s));
  b->flushAt(host_.clock().now());
  ASSERT_EQ(host_.emitted.size(), 1u);
  const auto& o = host_.emitted[0];
  EXPECT_EQ(o.window->from, tsOf(t0_ - 30s));
  EXPECT_EQ(o.window->to, tsOf(t0_ + 10s));
  EXPECT_EQ(o.data->as_object().at("summary").as_object().at("total").as_int64(), 2);
  EXPECT_EQ(b->from, t0_ + 10s);

  // A profile channel's window is its events' span; without a parsable time there is none.
  eventBatch p(host_, "eventlog", "Security");
  auto e = line(3, t0_);
  p.add(e);
  p.add(line(4, t0_ + 2s));
  p.flush();
  EXPECT_EQ(host_.emitted[1].window->from, tsOf(t0_));
  EXPECT_EQ(host_.emitted[1].window->to, tsOf(t0_ + 2s));
  e.EventTime = "bad";
  p.add(e);
  p.flush();
  EXPECT_FALSE(host_.emitted[2].window);
}

TEST_F(EventBatch, BudgetSplitsAndAnOversizedEventGoesAlone) {
  eventBatch b(host_, "eventlog", "Application");
  std::string big(700'000, 'x');
  b.add(line(1, t0_, {{"a", big}}));
  b.add(line(2, t0_, {{"a", big}}));
  b.add(line(3, t0_, {{"a", big}}));  // does not fit beside two
  b.add(line(4, t0_, {{"a", std::string(2'000'000, 'y')}}));
  b.flush();
  std::vector<size_t> sizes;
  for (const auto& o : host_.emitted) sizes.push_back(eventsOf(o));
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 1, 1}));
}

TEST_F(EventBatch, MasksDataAndFollowsASecretAcrossMessages) {
  eventBatch b(host_, "eventlog", "Application");
  b.add(line(1, t0_, {{"CommandLine", "psql postgresql://app:Sup3r-S3cret@db/x"}}));
  b.add(line(2, t0_, {{"message", "-----BEGIN RSA PRIVATE KEY-----"}}));
  b.add(line(3, t0_, {{"message", "MIIEowIBAAKCAQEAv2x"}}));
  b.flush();
  ASSERT_EQ(host_.emitted.size(), 1u);
  std::string text = bj::serialize(*host_.emitted[0].data);
  EXPECT_EQ(text.find("Sup3r-S3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("MIIEowIBAAKCAQEAv2x"), std::string::npos) << text;
  ASSERT_GE(host_.emitted[0].masked.size(), 2u);
  EXPECT_EQ(host_.emitted[0].masked[0].row, 0);
}

TEST_F(EventBatch, ASpoolRefusalIsKeptOnceAndEmptyWindowsAreNot) {
  auto b = newItemEventBatch(host_, "Application", eventItem(0, 60));
  host_.setRefuse(true);
  b->emitEmpty(t0_, t0_ + 60s);
  EXPECT_FALSE(b->spoolFailed());
  b->add(line(1, t0_));
  b->flush();
  EXPECT_TRUE(b->spoolFailed());
  EXPECT_FALSE(b->spoolFailed());
}

struct healthRec {
  std::string status, reason;
  bj::object data;
  std::optional<obsWindowTimes> window;
};

class GapWatch : public EventBatch {
 protected:
  std::vector<healthRec> reports_;
  healthFn health_ = [this](std::string_view s, std::string_view r, bj::object d, std::optional<obsWindowTimes> w) {
    reports_.push_back({std::string(s), std::string(r), std::move(d), w});
  };
};

TEST_F(GapWatch, ClearsAreReportedOnceAMinute) {
  eventBatch b(host_, "eventlog", "Security");
  gapWatch g("Security", nullptr, health_, b);
  g.noteRecord(500, t0_, t0_);
  // A marker whose record number went back: one report, via the marker.
  g.cleared(t0_, t0_, 1, "marker");
  g.noteRecord(1, t0_, t0_);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].data.at("via").as_string(), "marker");
  EXPECT_EQ(reports_[0].reason, "partial_coverage");
  // Notes 61 s apart: two reports; a zero or future time is taken as now.
  ASSERT_TRUE(g.offer({t0_ + 61s, 7, "system_104"}));
  g.tick(t0_ + 70s);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].data.at("cleared_at").as_string(), tsOf(t0_ + 61s));
  EXPECT_EQ(reports_[1].data.at("record_id").to_number<int64_t>(), 7);
  g.cleared(t0_ + 200s, base::zeroTime(), 0, "record_id_regressed");
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_FALSE(reports_[2].data.contains("record_id"));
  EXPECT_EQ(reports_[2].window->from, t0_ + 200s);
  for (int i = 0; i < 9; ++i) (void)g.offer({t0_, 0, "system_104"});
  EXPECT_FALSE(g.offer({t0_, 0, "system_104"}));  // eight wait at most
}

TEST_F(GapWatch, ADisabledChannelIsReportedUntilEnabled) {
  struct disabledCase {
    std::optional<planItem> item;
    base::duration repeat;
  };
  for (const auto& c : {disabledCase{std::nullopt, 900s}, disabledCase{eventItem(0, 300), 300s}}) {
    reports_.clear();
    host_.emitted.clear();
    bool enabled = false;
    std::unique_ptr<eventBatch> b = c.item ? newItemEventBatch(host_, "Application", *c.item)
                                           : std::make_unique<eventBatch>(host_, "eventlog", "Application");
    gapWatch g(
        "Application", [&](std::string_view) -> base::Result<bool> { return enabled; }, health_, *b);
    base::Time start = host_.clock().now();
    g.tick(start);
    ASSERT_TRUE(g.blind());
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].reason, "precondition_missing");
    EXPECT_FALSE(reports_[0].data.at("enabled").as_bool());
    for (auto t = 60s; t <= 2 * c.repeat; t += 60s) g.tick(start + t);
    EXPECT_EQ(reports_.size(), 3u);
    EXPECT_EQ(reports_[1].window->from, reports_[0].window->to);
    enabled = true;
    g.tick(start + 2 * c.repeat + 60s);
    EXPECT_FALSE(g.blind());
    ASSERT_EQ(reports_.size(), 4u);
    EXPECT_TRUE(reports_[3].data.at("enabled").as_bool());
    EXPECT_EQ(reports_[3].data.at("disabled_since").as_string(), tsOf(start));
    EXPECT_TRUE(host_.emitted.empty());  // no empty windows meanwhile
  }
}

TEST(ClearHub, NotesReachTheChannelsWatchesWhateverTheirCase) {
  testutil::fakeEventHost host;
  clearHub hub(host.log(), host.clock());
  eventBatch b(host, "eventlog", "x");
  std::map<std::string, int> cleared;
  auto countFor = [&](std::string name) -> healthFn {
    return [&cleared, name](std::string_view, std::string_view, bj::object d, std::optional<obsWindowTimes>) {
      if (d.at("gap").as_string() == "log_cleared") ++cleared[name];
    };
  };
  gapWatch upper("Microsoft-Windows-PowerShell/Operational", nullptr, countFor("upper"), b);
  gapWatch lower("microsoft-windows-powershell/operational", nullptr, countFor("lower"), b);
  gapWatch other("Application", nullptr, countFor("other"), b);
  std::atomic<int> starts{0}, ends{0};
  clearWatcher starter = [&](const base::context& ctx, const clearDispatch&) {
    ++starts;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lk(mu);
    (void)base::waitUntilDone(ctx, cv, lk, [] { return false; });
    ++ends;
  };
  auto l1 = hub.join(upper, starter);
  auto l2 = hub.join(lower, starter);
  auto l3 = hub.join(other, starter);
  EXPECT_EQ(hub.joined(), 3u);
  hub.dispatch(" Microsoft-Windows-PowerShell/Operational ", {host.clock().now(), 9, "system_104"});
  for (gapWatch* w : {&upper, &lower, &other}) w->tick(host.clock().now());
  EXPECT_EQ(cleared, (std::map<std::string, int>{{"lower", 1}, {"upper", 1}}));
  l1();
  l2();
  EXPECT_EQ(ends.load(), 0);
  l3();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(hub.joined(), 0u);
  auto again = hub.join(other, starter);
  again();
  EXPECT_EQ(starts.load(), 2);
}

}  // namespace
}  // namespace halvarine::agent
