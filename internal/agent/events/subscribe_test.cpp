/*
 * Runs one subscription at a time on its own thread against a fake event host and a fake clock,
 * and checks the records emitted, the positions saved and the health reports made. The usual path
 * is make(), start(), a wait for the log line that shows the subscription is open, append(), and a
 * wait for the records. The subscription's time moves when a test advances the clock, after
 * waiting until the thread has set a timer. The thread and the test share the batch, the health
 * list under mu_ and the state files, so stop() joins the thread before a test relies on final
 * state.
 */
#include "internal/agent/events/subscribe.h"

#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/events/agentevents.h"
#include "internal/agent/events/eventhost_testutil.h"
#include "internal/base/text.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace plat = halvarine::platform;
using namespace std::chrono_literals;

// Ids, priority ids and the marker are joined in that order without duplicates, so {4624, 4624}
// with {4624, 1102} and marker 1102 gives two terms. The marker is added beside other ids only:
// the first and last cases name none and get no EventID clause, which would narrow the query to
// the marker alone. A level of 0 sets no limit, while a limit of 3 also lets Level=0 through. The
// apostrophe of O'Brien is dropped, as it would end the quoted name.
TEST(XPathQuery, Table) {
  struct queryCase {
    std::vector<int64_t> ids, priority;
    int64_t level, marker;
    std::vector<std::string> providers;
    std::string want;
  };
  std::vector<queryCase> cases = {
      {{}, {}, 0, 1102, {}, "*"},
      {{4624, 4625}, {4719}, 0, 1102, {}, "*[System[(EventID=4624 or EventID=4625 or EventID=4719 or EventID=1102)]]"},
      {{4624, 4624}, {4624, 1102}, 0, 1102, {}, "*[System[(EventID=4624 or EventID=1102)]]"},
      {{}, {7}, 3, 0, {}, "*[System[(EventID=7) and (Level<=3 or Level=0)]]"},
      {{1}, {}, 0, 0, {"O'Brien", "B"}, "*[System[(Provider[@Name='OBrien'] or Provider[@Name='B']) and (EventID=1)]]"},
      {{}, {}, 2, 104, {"A"}, "*[System[(Provider[@Name='A']) and (Level<=2 or Level=0)]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(xpathQuery(c.ids, c.priority, c.level, c.marker, c.providers), c.want);
  EXPECT_EQ(bookmarkRecord("<BookmarkList><Bookmark Channel='S' RecordId='42' IsCurrent='true'/></BookmarkList>"), 42u);
  EXPECT_EQ(bookmarkRecord("<BookmarkList/>"), 0u);
}

struct healthRec {
  std::string status, reason;
  bj::object data;
  std::optional<obsWindowTimes> window;
};

// batch_, cancel_ and thread_ are single slots, so a test that loops over cases must call stop()
// before the next make() and start().
class Subscription : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, which would take ended_ away before thread_ is joined,
  // so the thread has to be stopped here, while everything it uses still exists.
  ~Subscription() override { stop(); }

  // The subscription holds a plain pointer to batch_, which the next make() replaces, so the
  // thread of the earlier one must have ended by then. The health callback may run while a test
  // reads the list and therefore takes mu_.
  subscription make(const std::string& ch) {
    batch_ = std::make_unique<eventBatch>(host_, "eventlog", ch);
    subscription s;
    s.channel = ch;
    s.bookmarkPath = host_.dataDir() + "/bm.xml";
    s.batch = batch_.get();
    s.health = [this](std::string_view st, std::string_view r, bj::object d, std::optional<obsWindowTimes> w) {
      std::lock_guard g(mu_);
      health_.push_back({std::string(st), std::string(r), std::move(d), w});
    };
    return s;
  }
  // The thread gets its own copies of the context and the subscription, so the caller's may go out
  // of scope. ended_ is set once runSubscription has returned, whether it was cancelled or gave
  // up.
  void start(const subscription& s) {
    auto [c, cancel] = base::context::withCancel(base::context::background(host_.clock()));
    cancel_ = cancel;
    thread_ = std::jthread([this, c, s] {
      subs_.runSubscription(c, s);
      ended_ = true;
    });
  }
  // Cancels before joining, because a healthy subscription runs until its context ends and the
  // join would not return. A second call, such as the destructor's, finds the thread no longer
  // joinable.
  void stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // One more pass of the loop: the thread waits, the second passes, it waits again.
  void pass() {
    // The wait comes before the advance, since a timer set afterwards would miss that second; 1 s
    // equals kSignalWait. A failed ASSERT leaves pass() but not the calling test.
    ASSERT_TRUE(host_.fakeClock().waitForPending(1));
    host_.fakeClock().advance(1s);
    ASSERT_TRUE(host_.fakeClock().waitForPending(1));
  }
  static std::vector<uint64_t> append(const std::string& ch, int n, uint32_t id = 1000, int64_t pid = 4,
                                      std::vector<std::pair<std::string, std::string>> data = {}) {
    std::vector<uint64_t> out;
    for (int i = 0; i < n; ++i) {
      plat::eventRecord r;
      r.provider = "App";
      r.eventId = id;
      r.processId = uint32_t(pid);
      r.data = data;
      out.push_back(*plat::appendEvent(ch, r));
    }
    return out;
  }
  std::vector<uint64_t> records() { return recordsOf(host_.emittedNow()); }
  // One observation may carry several events, so the numbers come from the events arrays, in the
  // order emitted, and other kinds of source are passed over.
  static std::vector<uint64_t> recordsOf(const std::vector<observationV2>& obs) {
    std::vector<uint64_t> out;
    for (const auto& o : obs)
      if (o.source.kind == "eventlog")
        for (const auto& e : o.data->as_object().at("events").as_array())
          out.push_back(e.as_object().at("record_id").to_number<uint64_t>());
    return out;
  }
  bool waitRecords(size_t n) {
    return host_.waitEmitted([&](const std::vector<observationV2>& obs) { return recordsOf(obs).size() >= n; });
  }
  std::vector<healthRec> health() {
    std::lock_guard g(mu_);
    return health_;
  }
  std::string bookmarkFile() { return readRegular(host_.dataDir() + "/bm.xml", 4096).value_or(""); }
  // A number of 0 leaves its file out, so a case can have a bookmark without a through file.
  void writeState(uint64_t bookmark, uint64_t through) {
    if (bookmark) {
      ASSERT_TRUE(writeFileAtomic(host_.dataDir() + "/bm.xml",
                                  "<BookmarkList>\r\n  <Bookmark Channel='Application' RecordId='" +
                                      std::to_string(bookmark) + "' IsCurrent='true'/>\r\n</BookmarkList>",
                                  0600));
    }
    if (through) {
      ASSERT_TRUE(writeFileAtomic(host_.dataDir() + "/bm.xml.through", std::to_string(through), 0600));
    }
  }

  // Stands first because the hub, the subscriber and the batch are built on it and have to be
  // destroyed before it.
  testutil::fakeEventHost host_;
  clearHub hub_{host_.log(), host_.clock()};
  // The System-log watcher waits without a timer, so that the fake clock's pending timers are the
  // subscription's own (agentevents_test runs the real one).
  subscriber subs_{host_, hub_, [](const base::context& ctx, const clearDispatch&) {
                     std::mutex mu;
                     std::condition_variable cv;
                     std::unique_lock lk(mu);
                     (void)base::waitUntilDone(ctx, cv, lk, [] { return false; });
                   }};
  std::unique_ptr<eventBatch> batch_;
  std::mutex mu_;
  std::vector<healthRec> health_;
  base::cancelFn cancel_;
  std::jthread thread_;
  std::atomic<bool> ended_{false};
};

// Records 1 to 3 exist before the subscription opens and must not be read. The two appended after
// the log line are 4 and 5, hence the saved RecordId 5.
TEST_F(Subscription, WithoutABookmarkOnlyNewEventsAreReadAndTheBookmarkIsSaved) {
  append("Application", 3);
  auto s = make("Application");
  start(s);
  ASSERT_TRUE(host_.sink->waitFor("event subscription"));
  auto ids = append("Application", 2);
  ASSERT_TRUE(waitRecords(2));
  EXPECT_EQ(records(), ids);
  // The bookmark is saved after the records are emitted, so seeing them is not enough; the join
  // lets the save finish.
  stop();
  EXPECT_NE(bookmarkFile().find("RecordId='5'"), std::string::npos) << bookmarkFile();
  EXPECT_TRUE(health().empty());
}

TEST_F(Subscription, SavedPositionsTable) {
  struct positionCase {
    std::string name;
    std::function<void()> setUp;
    uint64_t bookmark, through;
    std::vector<uint64_t> want;
    std::vector<std::string> gaps;
  };
  // keep decides whether numbering goes on after the clear: 10 records, a clear and 3 more leave
  // 11 to 13 with it and 1 to 3 without.
  auto writeClearWrite = [](int before, bool keep, int after) {
    return [=] {
      append("Application", before);
      ASSERT_TRUE(plat::clearChannel("Application", keep));
      append("Application", after);
    };
  };
  // First case: 11 to 13 remain and the bookmark is 5, so at most 11 - 5 - 1 = 5 records, 6 to 10,
  // were lost. Second: 6 to 10 remain without the bookmarked 3, but the through number 8 is inside
  // the log, so reading goes on at 9 with no gap. Third: position 10 lies past the newest record,
  // 3, and the whole log is read. Fourth: 6 follows 5 directly, so no record was lost between
  // them, yet the bookmarked one is gone.
  std::vector<positionCase> cases = {
      {"older than the oldest record", writeClearWrite(10, true, 3), 5, 0, {11, 12, 13}, {"rotated"}},
      {"refused, the through number inside the log", writeClearWrite(5, true, 5), 3, 8, {9, 10}, {}},
      {"gone, numbering restarted", writeClearWrite(10, false, 3), 10, 10, {1, 2, 3}, {"bookmark_invalid"}},
      {"gone, numbering kept", writeClearWrite(5, true, 2), 5, 0, {6, 7}, {"bookmark_invalid"}},
      {"inside the log", writeClearWrite(0, true, 6), 4, 0, {5, 6}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::fakeEventHost* fresh = nullptr;
    (void)fresh;
    c.setUp();
    writeState(c.bookmark, c.through);
    auto s = make("Application");
    start(s);
    ASSERT_TRUE(waitRecords(c.want.size()));
    // One more pass gives surplus records or reports a chance to appear before the exact
    // comparisons.
    pass();
    stop();
    EXPECT_EQ(records(), c.want);
    std::vector<std::string> gaps;
    for (const auto& h : health()) gaps.emplace_back(h.data.at("gap").as_string());
    EXPECT_EQ(gaps, c.gaps);
    if (!c.gaps.empty() && c.gaps[0] == "rotated") {
      auto d = health()[0].data;
      EXPECT_EQ(d.at("lost_records_max").to_number<int64_t>(), 5);
      EXPECT_EQ(d.at("oldest_record").to_number<int64_t>(), 11);
    }
    // The next case starts afresh.
    ASSERT_TRUE(plat::clearChannel("Application", false));
    // A file left over would give the next case a position it did not set, as writeState() skips a
    // number of 0. The thread has been joined, so the lists are emptied without a lock.
    std::filesystem::remove(host_.dataDir() + "/bm.xml");
    std::filesystem::remove(host_.dataDir() + "/bm.xml.through");
    host_.emitted.clear();
    health_.clear();
  }
}

// Records 3 to 5 do not match id 4242, so the bookmark stays at 2, and the through number 5 tells
// how far the log was read.
TEST_F(Subscription, AQuietQueryMovesTheThroughNumberAfterTwoQuietPasses) {
  append("Application", 2, 1000);
  writeState(2, 0);
  auto s = make("Application");
  s.eventIDs = {4242};
  start(s);
  ASSERT_TRUE(host_.sink->waitFor("event subscription"));
  append("Application", 3, 1000);  // none match
  pass();
  pass();
  EXPECT_EQ(readThrough(host_.dataDir() + "/bm.xml.through"), 5u);
  EXPECT_NE(bookmarkFile().find("RecordId='2'"), std::string::npos);
}

TEST_F(Subscription, TheRateOfAMinuteKeepsPriorityEventsAndReportsTheDropped) {
  auto s = make("Application");
  s.priorityIDs = {4719};
  s.eventIDs = {1000};
  // The channel must exist before the start, since a missing one ends the subscription as
  // unsupported.
  ASSERT_TRUE(plat::createChannel("Application"));
  start(s);
  ASSERT_TRUE(host_.sink->waitFor("event subscription"));
  // The clock stands still until the advance below, so all 701 events fall into this minute.
  base::Time minute = std::chrono::floor<std::chrono::minutes>(host_.clock().now());
  append("Application", 700);
  append("Application", 1, 4719);
  // Of the 700 ordinary events the default rate keeps 600 and drops 100; the priority event comes
  // after the rate is used up and is still kept, which makes 601.
  ASSERT_TRUE(waitRecords(601));
  EXPECT_EQ(records().size(), 601u);
  EXPECT_TRUE(health().empty());
  // The report comes once the minute is over, which is why health() was still empty above.
  host_.fakeClock().advance(60s);
  ASSERT_TRUE(host_.fakeClock().waitForPending(1));
  pass();
  auto hs = health();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].reason, "quota_exceeded");
  EXPECT_EQ(hs[0].data.at("dropped").as_int64(), 100);
  EXPECT_EQ(hs[0].data.at("kept").as_int64(), 601);
  EXPECT_EQ(hs[0].data.at("max_rate_per_min").as_int64(), 600);
  EXPECT_EQ(hs[0].window->from, minute);
  EXPECT_EQ(hs[0].window->to, minute + 60s);
  EXPECT_EQ(host_.sink->grep("event guard window").size(), 1u);
}

// With a rate of 1 each event shows one rule: the own process 777 outweighs the priority id 400,
// an event the filter rejects uses up no rate, the first match takes the one place and the next is
// dropped.
TEST_F(Subscription, OwnTracesAndUnmatchedEventsAreNotKept) {
  host_.ownPIDs = {777};
  auto s = make("Windows PowerShell");
  s.eventIDs = {1};
  s.priorityIDs = {400};
  s.ratePerMin = 1;
  s.filter = std::make_shared<RE2>("keep");
  plat::createChannel("Windows PowerShell").value();
  start(s);
  ASSERT_TRUE(host_.sink->waitFor("event subscription"));
  append("Windows PowerShell", 1, 400, 777, {{"a", "keep"}});  // own, though a priority id
  append("Windows PowerShell", 1, 1, 5, {{"a", "skip"}});      // not matched: neither kept nor dropped
  auto kept = append("Windows PowerShell", 1, 1, 5, {{"a", "keep"}});
  append("Windows PowerShell", 1, 1, 5, {{"a", "keep"}});  // over the rate
  ASSERT_TRUE(waitRecords(1));
  pass();
  EXPECT_EQ(records(), kept);
  host_.fakeClock().advance(60s);
  pass();
  auto lines = host_.sink->grep("event guard window");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept=1 dropped=1 own_dropped=1"), std::string::npos) << lines[0];
}

TEST_F(Subscription, ASpoolRefusalKeepsTheBookmarkAndReadsAgainFiveSecondsLater) {
  append("Application", 1);
  writeState(1, 0);
  auto s = make("Application");
  host_.setRefuse(true);
  start(s);
  append("Application", 2);
  ASSERT_TRUE(host_.sink->waitFor("the spool refused an observation"));
  EXPECT_NE(bookmarkFile().find("RecordId='1'"), std::string::npos);
  // The spool must accept again before the clock moves: the restart waits on a 5 s timer, and a
  // new life begun during the refusal would be refused too.
  host_.setRefuse(false);
  ASSERT_TRUE(host_.fakeClock().waitForPending(1));
  host_.fakeClock().advance(5s);
  ASSERT_TRUE(waitRecords(2));
  stop();
  EXPECT_EQ(records(), (std::vector<uint64_t>{2, 3}));
  EXPECT_NE(bookmarkFile().find("RecordId='3'"), std::string::npos);
}

// Each failure has to end runSubscription without a cancel and leave exactly one health report.
TEST_F(Subscription, FailuresEndTheSubscription) {
  struct failCase {
    std::string name, channel;
    std::function<void()> setUp;
    std::string status, reason;
  };
  std::vector<failCase> cases = {
      {"missing channel", "Operations/Missing", [] {}, "unsupported", "not_found"},
      {"denied", "Application", [] { (void)plat::setChannelDenied("Application", true); }, "error", "access_denied"},
      {"EvtNext fails", "Application",
       [] {
         plat::failEvtNext("Application", {plat::kErrorInvalidOperation, 1726});
       },
       "error", "source_unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    health_.clear();
    ended_ = false;
    c.setUp();
    auto s = make(c.channel);
    start(s);
    // The clock is moved on because a failure may show only after further waits. The wait for a
    // timer is limited to 50 ms, since a subscription that ends at once may set none and ended_
    // has to be looked at again.
    while (!ended_) {
      if (host_.fakeClock().waitForPending(1, std::chrono::milliseconds(50))) host_.fakeClock().advance(1s);
    }
    stop();
    auto hs = health();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].status, c.status);
    EXPECT_EQ(hs[0].reason, c.reason);
    (void)plat::setChannelDenied("Application", false);
  }
  EXPECT_EQ(host_.sink->grep("EvtNext").size(), 1u);
}

// Only 4719 is asked for, yet the marker 1102 is read too: it is emitted as a record, passed to
// the audit watch and reported as the one log_cleared gap.
TEST_F(Subscription, SecurityEventsTellTheAuditWatchAndMarkersReportClears) {
  auto s = make("Security");
  s.eventIDs = {4719};
  plat::createChannel("Security").value();
  start(s);
  ASSERT_TRUE(host_.sink->waitFor("event subscription"));
  append("Security", 1, 4719);
  plat::eventRecord marker;
  marker.provider = "Microsoft-Windows-Eventlog";
  marker.eventId = 1102;
  ASSERT_TRUE(plat::appendEvent("Security", marker));
  ASSERT_TRUE(waitRecords(2));
  stop();
  {
    EXPECT_EQ(host_.auditNotes, (std::vector<std::pair<std::string, int64_t>>{{"Security", 4719}, {"Security", 1102}}));
  }
  auto hs = health();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].data.at("gap").as_string(), "log_cleared");
  EXPECT_EQ(hs[0].data.at("via").as_string(), "marker");
}

}  // namespace
}  // namespace halvarine::agent
