/*
 * Runs agentEvents against a fake host, a fake clock and test event channels, and judges it by
 * what comes out: emitted observations, log lines, bookmark files and callbacks. A test creates
 * its channels, starts the collector, an item runner or the clear watcher, appends events and
 * waits for a total of observations before it looks at them. The work goes on in other threads, so
 * the threads a test starts are joined after it cancels their context. Time-driven behaviour is
 * reached by moving the fake clock, while the polls for bookmark files use real time.
 */
#include "internal/agent/events/agentevents.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/events/eventhost_testutil.h"
#include "internal/base/text.h"
#include "internal/platform/systemfakes_testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace plat = halvarine::platform;
using namespace std::chrono_literals;

class AgentEvents : public ::testing::Test {
 protected:
  AgentEvents()
      : ev_(std::make_unique<testutil::fakeEventHost>()), host_(static_cast<testutil::fakeEventHost&>(ev_.host())) {}

  // Appends one event and returns its record number. User data also picks the provider: without it
  // the event comes from "App". The result is dereferenced unchecked, so the append has to
  // succeed.
  static uint64_t append(const std::string& ch, uint32_t id, std::string userData = "") {
    plat::eventRecord r;
    r.provider = userData.empty() ? "App" : "Microsoft-Windows-Eventlog";
    r.eventId = id;
    r.userData = std::move(userData);
    return *plat::appendEvent(ch, r);
  }
  std::vector<observationV2> ofKind(std::string_view kind) { return ofKindIn(host_.emittedNow(), kind); }
  static std::vector<observationV2> ofKindIn(const std::vector<observationV2>& all, std::string_view kind) {
    std::vector<observationV2> out;
    for (auto& o : all)
      if (o.source.kind == kind) out.push_back(o);
    return out;
  }
  // The events of an item's event observations; its health reports carry none.
  static size_t eventsIn(const observationV2& o) {
    auto* ev = o.data && o.data->is_object() ? o.data->as_object().if_contains("events") : nullptr;
    return ev ? ev->as_array().size() : 0;
  }
  // Here n is a total since the host was made, not a number of new observations: a test that has
  // already seen one event batch waits for 2 to get the next.
  bool waitKind(std::string_view kind, size_t n) {
    return host_.waitEmitted([&](const std::vector<observationV2>& all) {
      return size_t(std::count_if(all.begin(), all.end(), [&](auto& o) { return o.source.kind == kind; })) >= n;
    });
  }
  // Moves the fake clock a second at a time until fn holds.
  void advanceUntil(const std::function<bool()>& fn) {
    // Time moves only while something is waiting on the fake clock, so a step is not spent before
    // the code under test has gone to sleep. After 600 rounds the loop gives up silently; the
    // caller has to check the outcome itself.
    for (int i = 0; i < 600 && !fn(); ++i) {
      if (host_.fakeClock().waitForPending(1, 100ms)) host_.fakeClock().advance(1s);
    }
  }

  // Declared before host_, which refers to the host that ev_ holds: members are initialised in
  // this order.
  agentEvents ev_;
  testutil::fakeEventHost& host_;
};

TEST_F(AgentEvents, TheSectionDecodesWithItsDefaults) {
  // The unknown keys "extra" and "other" are passed over rather than failing the section.
  auto c = decodeEventConfig(R"({"channels":[{"name":"Security","event_ids":[4624],"priority_ids":[4719],
      "level_max":3,"extra":1}],"other":true})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->max_rate_per_min, 600);
  EXPECT_EQ(c->health_interval_s, 3600);
  ASSERT_EQ(c->channels.size(), 1u);
  EXPECT_EQ(c->channels[0].priority_ids, std::vector<int64_t>{4719});
  EXPECT_EQ(c->channels[0].level_max, 3);
  // A negative rate falls back to the default instead of being kept or refused.
  EXPECT_EQ(decodeEventConfig(R"({"max_rate_per_min":-1})")->max_rate_per_min, 600);
  // The wrong JSON type does fail the decode, both for the section as a whole and for its channel
  // list.
  EXPECT_FALSE(decodeEventConfig("[1]"));
  EXPECT_FALSE(decodeEventConfig(R"({"channels":{}})"));
  auto ctx = base::context::background(host_.clock());
  // Nothing to collect means no collector: an empty section, an unreadable one and an empty
  // channel list end alike.
  for (std::string section : {"", "not json", R"({"channels":[]})"}) {
    ev_.startEvents(ctx, section);
    EXPECT_FALSE(ev_.collecting()) << section;
  }
}

TEST_F(AgentEvents, TheCollectorFollowsItsChannelsAcrossRestarts) {
  // "Missing/Log" is left uncreated on purpose of the case below: it has to be reported while
  // "Security" is collected.
  ASSERT_TRUE(plat::createChannel("Security"));
  auto ctx = base::context::background(host_.clock());
  const std::string section = R"({"channels":[{"name":"Security","event_ids":[4624]},{"name":"Missing/Log"}]})";
  ev_.startEvents(ctx, section);
  ASSERT_TRUE(ev_.collecting());
  ASSERT_TRUE(host_.sink->waitFor("event collector started"));
  // The channel's report, beside the audit coverage's (no auditpol.exe here: its read error).
  ASSERT_TRUE(waitKind("eventlog_health", 2));
  auto health = ofKind("eventlog_health");
  // The two health reports may come in either order, so the coverage report is taken out before
  // health[0] is read.
  std::erase_if(health, [](const observationV2& o) { return o.planItem == "audit_policy"; });
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health[0].planItem, "channel.Missing/Log");
  EXPECT_EQ(health[0].reasonCode, "not_found");
  EXPECT_EQ(health[0].subject->channel, "Missing/Log");
  EXPECT_EQ(health[0].errors, std::vector<std::string>{"channel not found"});
  ASSERT_TRUE(host_.sink->waitFor("event subscription"));
  append("Security", 4624);
  append("Security", 4625);  // not asked for
  ASSERT_TRUE(waitKind("eventlog", 1));
  // The bookmark is written once the batch was spooled.
  std::string bookmark = host_.dataDir() + "/events/bookmark-Security.xml";
  // Polls for up to 6000 x 10 ms, a minute of real time. The restart below needs this file, as it
  // is where the second run takes up the log.
  for (int i = 0; i < 6000 && !std::filesystem::exists(bookmark); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(bookmark));

  // Applied again: every channel restarts after its bookmark.
  ev_.startEvents(ctx, section);
  append("Security", 4624);
  // One batch was emitted before the restart, so the total to wait for is 2.
  ASSERT_TRUE(waitKind("eventlog", 2));
  ev_.stopEvents();
  EXPECT_FALSE(ev_.collecting());
  std::vector<uint64_t> recs;
  for (auto& o : ofKind("eventlog"))
    for (auto& e : o.data->as_object().at("events").as_array())
      recs.push_back(e.as_object().at("record_id").to_number<uint64_t>());
  // Record 2 is the 4625 that the id list leaves out. Record 1 appears once although the collector
  // started twice, which shows that the second start resumed after the bookmark.
  EXPECT_EQ(recs, (std::vector<uint64_t>{1, 3}));
  // Observations of the section's own channels carry no plan item, unlike those of runEventlog
  // further down.
  EXPECT_EQ(ofKind("eventlog")[0].planItem, "");
}

TEST_F(AgentEvents, TheSecurityChannelsIdsAreHeldAgainstTheAuditPolicy) {
  plat::testutil::systemFakes fakes;
  // Both versions of the policy table share this row, so the later change concerns "Audit Policy
  // Change" alone.
  const std::string logon = R"(["Logon","{0CCE9215-69AE-11D9-BED3-505054503030}","Success"])";
  std::string auditpol = fakes.installAuditpol(
      R"({"rows":[)" + logon + R"(,["Audit Policy Change","{0CCE922F-69AE-11D9-BED3-505054503030}","No Auditing"]]})");
  ASSERT_TRUE(plat::createChannel("Security"));
  auto [ctx, cancel] = base::context::withCancel(base::context::background(host_.clock()));
  base::Time started = host_.clock().now();
  // Only the channel named exactly "Security" counts; 1102 needs no subcategory, 9999 is in no table.
  ev_.startEvents(ctx, R"({"health_interval_s":120,"channels":[
      {"name":"Security","event_ids":[4624,4625,1102,9999],"priority_ids":[4719]},
      {"name":"security","event_ids":[4688]}]})");
  auto coverage = [&] {
    std::vector<observationV2> out;
    for (auto& o : ofKind("eventlog_health"))
      if (o.planItem == "audit_policy") out.push_back(o);
    return out;
  };
  // Counts the coverage reports by themselves, as other health reports have the same source kind.
  auto waitCoverage = [&](size_t n) {
    return host_.waitEmitted([&](const std::vector<observationV2>& all) {
      return size_t(std::count_if(all.begin(), all.end(), [](auto& o) { return o.planItem == "audit_policy"; })) >= n;
    });
  };
  auto ids = [](const observationV2& o, std::string_view key) { return bj::serialize(o.data->as_object().at(key)); };
  ASSERT_TRUE(waitCoverage(1));
  auto first = coverage()[0];
  EXPECT_EQ(first.status, "partial");
  EXPECT_EQ(first.reasonCode, "audit_policy_off");
  EXPECT_EQ(first.subject->channel, "Security");
  // The Logon row is on, and both of its ids, 4624 and 4625, count as covered. 4719 belongs to the
  // row at "No Auditing", so it lands in the uncovered list and makes the status partial.
  EXPECT_EQ(ids(first, "covered_ids"), "[4624,4625,1102]");
  EXPECT_EQ(ids(first, "uncovered_ids"), "[4719]");
  EXPECT_EQ(ids(first, "unknown_ids"), "[9999]");
  const auto& subs = first.data->as_object().at("subcategories").as_object();
  // Logon and Audit Policy Change: 4624 and 4625 share one subcategory, and 1102 and 9999 add
  // none.
  EXPECT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs.at("{0CCE9215-69AE-11D9-BED3-505054503030}").at("success"), true);

  // The policy changes and a 4719 says so: a new report at once, everything covered.
  plat::testutil::systemFakes::configure(
      auditpol,
      R"({"rows":[)" + logon + R"(,["Audit Policy Change","{0CCE922F-69AE-11D9-BED3-505054503030}","Success"]]})");
  // The table has to be changed before this call, since the event is what sets off the new read.
  host_.noteAuditPolicyEvent("Security", 4719);
  // The fake clock has not been moved yet, so this report cannot come from the 120 s interval.
  ASSERT_TRUE(waitCoverage(2));
  auto second = coverage()[1];
  EXPECT_EQ(second.status, "ok");
  EXPECT_EQ(second.reasonCode, "");
  EXPECT_EQ(ids(second, "uncovered_ids"), "[]");
  EXPECT_TRUE(host_.sink->waitFor("AUDIT_POLICY_CHANGED"));

  // A read that fails reaches the centre at the report interval.
  plat::testutil::systemFakes::configure(auditpol, R"({"mode":"fail","exit":5})");
  // One second past the 120 s interval, counted from a time taken before the collector started.
  advanceUntil([&] { return host_.clock().now() >= started + 121s; });
  ASSERT_TRUE(waitCoverage(3));
  auto failed = coverage()[2];
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.reasonCode, "source_unreadable");
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_TRUE(failed.errors[0].starts_with("auditpol.exe: ")) << failed.errors[0];
  ev_.stopEvents();
  cancel();
}

// Adds a rate to the shared test item; perMin 0 leaves the quota unset, which is how item b runs
// without a limit.
planItem eventItem(std::string id, int64_t perMin = 0) {
  planItem it = testutil::eventItem(std::move(id));
  if (perMin) it.quota = itemQuota{perMin, 0};
  return it;
}

TEST_F(AgentEvents, ItemsKeepTheirOwnBookmarksWindowsAndRates) {
  ASSERT_TRUE(plat::createChannel("Application"));
  auto [ctx, cancel] = base::context::withCancel(base::context::background(host_.clock()));
  // The ids hold characters that do not go into the file names: "a/1" keeps its bookmark in
  // item-a_1.xml and "b:2" in item-b_2.xml.
  planItem a = eventItem("a/1", 2), b = eventItem("b:2");
  b.filter = planFilter{};
  b.filter->regex = "(";  // refused at admission; the runner reads unfiltered
  // runEventlog blocks until its context ends, so each item gets a thread. The items are captured
  // by reference and must outlive the threads.
  std::jthread ta([&] { ev_.runEventlog(ctx, a); });
  std::jthread tb([&] { ev_.runEventlog(ctx, b); });
  // The first observation of each item is its opening empty window.
  ASSERT_TRUE(waitKind("eventlog", 2));
  for (auto& o : ofKind("eventlog")) EXPECT_TRUE(o.data->as_object().at("events").as_array().empty());
  for (int i = 0; i < 3; ++i) append("Application", 1);
  ASSERT_TRUE(host_.waitEmitted([&](const std::vector<observationV2>& all) {
    size_t n = 0;
    for (auto& o : ofKindIn(all, "eventlog")) n += eventsIn(o);
    // Item a keeps 2 of the 3 events under its rate of 2 a minute and item b takes all 3, so 5 is
    // the full total.
    return n >= 5;
  }));
  // The third event reached item a too, dropped by its rate, once its bookmark has passed it: only
  // then does the end of its context have a drop to report.
  auto bookmarkOf = [&](const std::string& name) {
    std::ifstream f(host_.dataDir() + "/events/" + name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  for (int i = 0; i < 6000 && bookmarkOf("item-a_1.xml").find("RecordId='3'") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  // The cancel has to come before the joins, since it is what lets both runners return.
  cancel();
  ta.join();
  tb.join();
  std::map<std::string, size_t> byItem;
  std::vector<std::string> reports;
  for (auto& o : ofKind("eventlog")) {
    // A quota report adds 0 here, because its data has no "events" key.
    byItem[o.planItem] += eventsIn(o);
    if (o.status != "ok") reports.push_back(o.planItem + " " + o.reasonCode + " " + bj::serialize(*o.data));
  }
  // The end of the item's context reports its last minute.
  EXPECT_EQ(reports, std::vector<std::string>{R"(a/1 quota_exceeded {"dropped":1,"kept":2,"max_rate_per_min":2})"});
  EXPECT_EQ(byItem, (std::map<std::string, size_t>{{"a/1", 2}, {"b:2", 3}}));
  EXPECT_TRUE(std::filesystem::exists(host_.dataDir() + "/events/item-a_1.xml"));
  EXPECT_TRUE(std::filesystem::exists(host_.dataDir() + "/events/item-b_2.xml"));
}

TEST_F(AgentEvents, TheSystemLogTellsOfOtherChannelsClears) {
  ASSERT_TRUE(plat::createChannel("System"));
  auto [ctx, cancel] = base::context::withCancel(base::context::background(host_.clock()));
  std::vector<std::pair<std::string, clearNote>> notes;
  std::mutex mu;
  std::jthread t([&] {
    // Called on the watcher's thread, so notes is guarded by mu until that thread is joined.
    ev_.watchLogClears(ctx, [&](const std::string& ch, const clearNote& n) {
      std::lock_guard g(mu);
      notes.emplace_back(ch, n);
    });
  });
  // Once something waits on the fake clock the watcher is running, so the events below are
  // appended after its start.
  ASSERT_TRUE(host_.fakeClock().waitForPending(1));
  // An ordinary System event, which must not produce a note.
  append("System", 7036);
  uint64_t rec = append("System", 104, "<LogFileCleared><Channel>Windows PowerShell</Channel></LogFileCleared>");
  advanceUntil([&] {
    std::lock_guard g(mu);
    return !notes.empty();
  });
  cancel();
  t.join();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Windows PowerShell");
  // The note carries the record number of the 104 event in System, while the channel name comes
  // from that event's user data.
  EXPECT_EQ(notes[0].second.recordID, rec);
  EXPECT_EQ(notes[0].second.via, "system_104");
  EXPECT_EQ(host_.sink->grep("event log cleared").size(), 1u);
}

}  // namespace
}  // namespace halvarine::agent
