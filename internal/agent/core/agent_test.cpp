/*
 * Drives the agent with its surroundings replaced: a fake clock, a captured log, recorded
 * event-log entries, a temporary data folder and, for enrolment, a scripted attempt. Tests of the
 * enrolment loop call Run on a thread of their own and wait until the fake clock has the expected
 * number of waits pending before they move time, since an earlier advance could pass before the
 * loop is waiting. They end by cancelling the context, which lets Run return and the thread be
 * joined. Other tests call single operations directly and read the log, the files or the status
 * fields.
 */
#include "internal/agent/core/agent.h"
#include "internal/agent/core/conntest.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fake_services_testutil.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/link/addresses.h"
#include "internal/devkey/devkey.h"
#include "internal/enroll/enroll.h"
#include "internal/store/store.h"

#include "internal/platform/events.h"
#include "internal/platform/paths.h"
#include "internal/platform/secdesc.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::lines;
using testutil::readFile;
using testutil::until;

// The node state as the agent holds it now.
nodeState stateOf(Agent& a) {
  base::mutexLock g(a.stateMu);
  return a.state;
}

// Holds what a test shares with its agents: one data folder, one clock, one log and one event
// recorder. Agents made one after another by the same test therefore see each other's files, which
// the node-state test relies on to check reloading.
class AgentTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"agent-test"};
  void SetUp() override {
    dir_ = tmp_.path();
    log_.addSink(cap_);
    rec_ = std::make_shared<platform::eventRecorder>();
    platform::installEventRecorder(rec_);
  }
  void TearDown() override { platform::installEventRecorder(nullptr); }
  // Builds through New and puts in the fixture's clock whatever the options held. A failure is
  // reported with its text and gives a null pointer, so tests that expect New to fail call it
  // themselves.
  std::unique_ptr<Agent> make(Agent::Options o = {}) {
    o.clock = &clk_;
    auto a = New(log_, dir_.string(), "0.1.1117", std::move(o));
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    return a ? std::move(*a) : nullptr;
  }

  fs::path dir_;
  base::fakeClock clk_;
  base::logger log_{clk_};
  std::shared_ptr<base::captureSink> cap_ = std::make_shared<base::captureSink>();
  std::shared_ptr<platform::eventRecorder> rec_;
};

// One scripted enrolment run: every attempt answers `err`; the test moves the clock.
struct scripted {
  std::atomic<int> attempts{0};
  base::Error err{"x"};
  // The returned hook captures this, so the scripted object has to outlive the agent's run; tests
  // declare it before the agent and the thread, and it is destroyed after them.
  Agent::Options options() {
    Agent::Options o;
    o.enrolAttempt = [this](Agent&, const base::context&) -> base::Status {
      attempts++;
      return base::fail(err);
    };
    return o;
  }
  static base::Error refused(const char* state, int64_t retry) {
    return enroll::RejectedError{state, "not wanted", retry}.asError();
  }
  // Wraps the sentinel under another message, so the loop has to recognise it through the chain
  // and not by comparing the outer text.
  static base::Error goneErr() {
    return base::Error("enrol: " + enroll::errRecordGone().text(), enroll::errRecordGone());
  }
};

TEST_F(AgentTest, EnrolmentWaits) {
  struct testCase {
    const char* name;
    base::Error err;
    base::duration wait;
    const char* phase;
  };
  // Without a retry-after a rejection waits 24 h and another refusing state 1 h; a given value
  // wins, so a rejection with 90 waits 90 s. Failures that are no refusal wait 60 s. The empty
  // phase for a pending approval means that the loop itself sets none.
  std::vector<testCase> cases = {
      {"rejected, no retry-after", scripted::refused("rejected", 0), 24h, "rejected"},
      {"other state, no retry-after", scripted::refused("quarantined", 0), 1h, "quarantined"},
      {"retry-after 90", scripted::refused("rejected", 90), 90s, "rejected"},
      {"waiting for approval", enroll::errWaitingApproval(), 60s, ""},
      {"no server", errNoServer(), 60s, "not_configured"},
      {"transport", base::Error("dial tcp: refused"), 60s, "not_enrolled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted s;
    s.err = c.err;
    // Each case starts from a missing folder, so no state left by the previous agent can change
    // the result.
    fs::remove_all(dir_);
    auto a = make(s.options());
    auto [stop, cancel] = base::context::withCancel(base::context::background(clk_));
    std::jthread t([&] { EXPECT_TRUE(a->Run(stop)); });
    ASSERT_TRUE(clk_.waitForPending(2));
    EXPECT_EQ(s.attempts, 1);
    EXPECT_TRUE(a->phaseIs(c.phase));
    // The wait is pinned to the second: no new attempt one second early, and one as soon as the
    // last second has passed.
    clk_.advance(c.wait - 1s);
    EXPECT_EQ(s.attempts, 1);
    clk_.advance(1s);
    ASSERT_TRUE(clk_.waitForPending(2));
    EXPECT_EQ(s.attempts, 2);

    // The thread object joins when it goes out of scope, but Run watches the context and not the
    // thread's own stop request, so without this the join would not end.
    cancel();
  }
}

// A damaged device record is not a host that never enrolled: the loop says why it stops, at error
// level and in the status, and keeps asking only the store.
TEST_F(AgentTest, ADamagedDeviceRecordIsToldAndNotEnrolledOver) {
  scripted s;
  s.err = base::Error("device record damaged: devices/p.json: syntax error", store::errRecordDamaged());
  auto a = make(s.options());
  auto [stop, cancel] = base::context::withCancel(base::context::background(clk_));
  std::jthread t([&] { EXPECT_TRUE(a->Run(stop)); });
  ASSERT_TRUE(clk_.waitForPending(2));
  EXPECT_EQ(s.attempts, 1);
  auto f = a->statusFields();
  EXPECT_EQ(f.phase, "not_enrolled");
  EXPECT_NE(f.phaseDetail.find("devices/p.json"), std::string::npos) << f.phaseDetail;
  EXPECT_NE(f.phaseDetail.find("reenroll"), std::string::npos) << f.phaseDetail;
  auto lines = cap_->grep("device record damaged; not enrolling again");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
  // The ordinary retry message would hide the real cause, so this case must not fall through to
  // it.
  EXPECT_TRUE(cap_->grep("not enrolled; retrying in 60 s").empty());
  cancel();
}

// Each refusal is logged, but the event log gets an entry just for attempts 1, 24 and 48, so a
// long rejection does not fill it.
TEST_F(AgentTest, RefusalEventsOnAttemptOneAndEveryTwentyFourth) {
  scripted s;
  s.err = scripted::refused("rejected", 1);
  auto a = make(s.options());
  auto [stop, cancel] = base::context::withCancel(base::context::background(clk_));
  std::jthread t([&] { EXPECT_TRUE(a->Run(stop)); });
  // Attempt 1 happens without an advance, so 47 advances of the one-second retry give 48 attempts.
  for (int i = 1; i < 48; ++i) {
    ASSERT_TRUE(clk_.waitForPending(2));
    clk_.advance(1s);
  }
  ASSERT_TRUE(clk_.waitForPending(2));
  EXPECT_EQ(s.attempts, 48);
  auto ev = rec_->events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].id, 102u);
  EXPECT_EQ(ev[0].strings[0], "KYV administrator rejected this server: not wanted");
  EXPECT_EQ(cap_->grep("enrolment refused by the administrator").size(), 48u);
  EXPECT_EQ(cap_->grep("retry=1s").size(), 48u);
  cancel();
}

// The clock does not move here, so a further attempt can only come from the wake signal and not
// from the 60 s wait running out.
TEST_F(AgentTest, SettingsChangeEndsTheWaitAndNoServerIsToldOnce) {
  scripted s;
  s.err = errNoServer();
  auto a = make(s.options());
  auto [stop, cancel] = base::context::withCancel(base::context::background(clk_));
  std::jthread t([&] { EXPECT_TRUE(a->Run(stop)); });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clk_.waitForPending(2));
    // The pending count may still be the one from before the wake, so the attempts are checked
    // too: at step 3 three are done, and the fourth is the one that must read the new server.
    ASSERT_TRUE(until([&] { return s.attempts >= i; }));
    // The attempt after the wake reads the settings again.
    if (i == 3) {
      ASSERT_TRUE(UpdateConfig(dir_.string(), {{"server", "reloaded.example"}}));
    }
    a->cfgWake.notify();
  }
  ASSERT_TRUE(until([&] { return s.attempts >= 4; }));
  EXPECT_EQ(a->currentCfg()->Server, "reloaded.example");
  auto lines = cap_->grep("no KYV server set in agent.conf; waiting, nothing is sent");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("agent.conf"), std::string::npos);
  cancel();
}

TEST_F(AgentTest, StopDuringTheLoopRunsTheFlushesInOrder) {
  scripted s;
  s.err = errNoServer();
  auto o = s.options();
  auto books = std::make_unique<testutil::recordingObs>();
  auto* rec = books.get();
  o.services.obs = std::move(books);
  auto a = make(std::move(o));
  auto [stop, cancel] = base::context::withCancel(base::context::background(clk_));
  std::jthread t([&] { EXPECT_TRUE(a->Run(stop)); });
  ASSERT_TRUE(clk_.waitForPending(2));
  cancel();
  // Run does the flushes before it returns, so after the join the record is complete.
  t.join();
  EXPECT_EQ(rec->seen(), (std::vector<std::string>{"confirms", "sent", "changes"}));
}

// A gone record ends the attempts for good, but Run stays alive until it is stopped.
TEST_F(AgentTest, GoneRecordStopsTheAttempts) {
  scripted s;
  s.err = scripted::goneErr();
  auto a = make(s.options());
  // A pending enrolment left from before: the gone record clears it.
  std::ofstream(dir_ / "pending.json") << "{}";
  auto [stop, cancel] = base::context::withCancel(base::context::background(clk_));
  std::jthread t([&] { EXPECT_TRUE(a->Run(stop)); });
  ASSERT_TRUE(cap_->waitFor("enrolment record gone; not retrying"));
  ASSERT_TRUE(until([&] { return !fs::exists(dir_ / "pending.json"); }));
  // Twice the 24 h that follow a plain rejection, so a retry still scheduled would show up.
  clk_.advance(48h);
  EXPECT_EQ(s.attempts, 1);
  EXPECT_TRUE(a->phaseIs("rejected_expired"));
  ASSERT_EQ(rec_->events().size(), 1u);
  cancel();
  t.join();
}

// The budget is counted on the agent's clock: after 799 ms stopWithin still waits, and at 800 ms
// it gives up, logs the wait and returns false.
TEST_F(AgentTest, StopWithinBudget) {
  auto a = make();
  EXPECT_TRUE(a->stopWithin(stopBudget, {[] {}, [] {}}));
  auto release = std::make_shared<base::wakeSignal>();
  bool finished = false;
  std::jthread t(
      [&] { finished = a->stopWithin(stopBudget, {[release] { release->wait(base::context::background()); }}); });
  ASSERT_TRUE(clk_.waitForPending(1));
  clk_.advance(799ms);
  EXPECT_TRUE(cap_->grep("did not finish").empty());
  clk_.advance(1ms);
  t.join();
  EXPECT_FALSE(finished);
  auto w = cap_->grep("agent stop: a step did not finish in time; the process ends anyway");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("waited=800ms"), std::string::npos);
  // Lets the blocked step end, since the agent's destructor joins the thread it runs on and would
  // otherwise hang.
  release->notify();
}

// A step that overran the budget still uses the agent when it ends: the agent is not freed under it.
TEST_F(AgentTest, AStepThatOverrunsEndsBeforeTheAgentGoes) {
  auto a = make();
  Agent* raw = a.get();
  auto release = std::make_shared<base::wakeSignal>();
  std::atomic<bool> stepEnded{false};
  std::jthread t([&] {
    EXPECT_FALSE(raw->stopWithin(stopBudget, {[release, raw, &stepEnded] {
                                   release->wait(base::context::background());
                                   raw->setPhase("stopping", "the last step");
                                   stepEnded = true;
                                 }}));
  });
  ASSERT_TRUE(clk_.waitForPending(1));
  clk_.advance(stopBudget);
  t.join();
  EXPECT_FALSE(stepEnded);
  bool endedBeforeFree = false;
  // The destructor blocks on the step, so it runs on its own thread while this one releases the
  // step; the flag read right after the reset shows which ended first.
  std::jthread freer([&] {
    a.reset();
    endedBeforeFree = stepEnded.load();
  });
  release->notify();
  freer.join();
  EXPECT_TRUE(endedBeforeFree);
}

TEST_F(AgentTest, ClockDifference) {
  auto a = make();
  base::Time date = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct testCase {
    base::duration localMinusDate;
    int64_t skew;
  };
  // The difference is local time minus the centre's. 1.4 s is expected to count as none and 1.6 s
  // as 2, and the sign is kept: -1.5 s gives -2.
  for (auto c : {testCase{1400ms, 0}, testCase{1600ms, 2}, testCase{-3s, -3}, testCase{-1500ms, -2}}) {
    clk_.set(date + c.localMinusDate);
    a->noteServerTime("Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(a->skew.load(), c.skew);
    EXPECT_TRUE(a->skewKnown.load());
  }
  // The last case left a difference of -2, the local clock being behind, and the centre's time is
  // the local one minus it: now plus 2 s.
  EXPECT_EQ(a->serverNow(), clk_.now() + 2s);
  for (const char* form : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHTTPDate(form), date) << form;
  }
  // A value set by hand shows that a missing or unreadable header leaves the known difference
  // alone and does not clear it to 0.
  a->skew = 7;
  a->noteServerTime(std::nullopt);
  a->noteServerTime("yesterday");
  a->noteServerTime("Sun, 06 Nov 1994 08:49:37 GMT trailing");
  EXPECT_EQ(a->skew.load(), 7);
}

TEST_F(AgentTest, NodeState) {
  auto a = make();
  EXPECT_EQ(stateOf(*a), nodeState{});
  a->saveState();
  // The key and the profile version are written even when empty or 0; the other fields are left
  // out then, as the longer file below shows by contrast.
  EXPECT_EQ(readFile(dir_ / "node.json"), "{\n  \"node_key\": \"\",\n  \"profile_version\": 0\n}");
  EXPECT_FALSE(fs::exists(dir_ / "node.json.tmp"));
  {
    base::mutexLock g(a->stateMu);
    a->state = {"nk\"1", "p-1", 4, 9, 1700000000};
  }
  a->saveState();
  EXPECT_EQ(readFile(dir_ / "node.json"),
            "{\n  \"node_key\": \"nk\\\"1\",\n  \"profile_id\": \"p-1\",\n  \"profile_version\": 4,\n"
            "  \"plan_version\": 9,\n  \"plan_signed_at\": 1700000000\n}");
  auto b = make();
  EXPECT_EQ(stateOf(*b), (nodeState{"nk\"1", "p-1", 4, 9, 1700000000}));

  // Cut-off text, a wrong top-level type and a wrong field type are refused; below, an unknown
  // field and a null are accepted.
  for (const char* bad : {"{", "[]", "{\"node_key\": 5}"}) {
    EXPECT_FALSE(decodeNodeState(bad)) << bad;
  }
  auto lenient = decodeNodeState("{\"node_key\":\"k\",\"extra\":[1],\"profile_id\":null}");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->nodeKey, "k");
  std::ofstream(dir_ / "node.json") << "{broken";
  auto c = make();
  EXPECT_EQ(stateOf(*c), nodeState{});
}

TEST_F(AgentTest, StatusFieldsAndEvents) {
  auto a = make();
  EXPECT_TRUE(a->phaseIs(""));  // empty until the first word is set
  a->setPhase("rejected", "why");
  EXPECT_TRUE(a->phaseIs("rejected"));
  EXPECT_FALSE(a->phaseIs("Rejected"));
  a->setPhase("enrolled", "");
  EXPECT_EQ(a->statusFields().phaseDetail, "");
  a->markConnected();
  EXPECT_EQ(a->statusFields().connectedSince, clk_.now());
  a->markDisconnected();
  EXPECT_EQ(a->statusFields().connectedSince, base::Time{});
  a->markSent();
  auto first = a->statusFields().lastSent;
  // With the clock set back an hour, the last-sent time has to stay at the later value.
  clk_.set(clk_.now() - 1h);
  a->markSent();
  EXPECT_EQ(a->statusFields().lastSent, first);

  a->event("warn", "w");
  a->event("error", "e");
  a->event("info", "i");
  auto ev = rec_->events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].id, 101u);
  EXPECT_EQ(ev[1].id, 102u);
  EXPECT_EQ(ev[2].id, 100u);
  EXPECT_EQ(ev[2].source, "KYVHalvarineAgent");

  // A source that cannot be opened stays absent for the life of the agent.
  rec_->refuseOpen = true;
  auto b = make();
  // The first event makes the one attempt to open the source. It fails, so this message and the
  // next one, sent when opening would work again, are both lost and the count stays 3.
  b->event("info", "x");
  rec_->refuseOpen = false;
  b->event("info", "y");
  EXPECT_EQ(rec_->events().size(), 3u);
}

TEST_F(AgentTest, RefreshersRunOnTheirTimers) {
  Agent::Options o;
  auto counter = std::make_unique<testutil::countingPlans>();
  auto& plans = counter->refreshes;
  o.services.plans = std::move(counter);
  auto a = make(std::move(o));
  {
    // The plan refresher's first wait ends with the stop.
    auto [stop, cancel] = base::context::withCancel(base::context::background(clk_));
    std::jthread t([&] { a->planRefresher(stop); });
    ASSERT_TRUE(clk_.waitForPending(1));
    cancel();
    t.join();
    EXPECT_EQ(plans, 0);
  }
  // Enrolled, on the second address, with the first one not answering: the hourly refresh fails
  // (no address in use for it) and the ten-minute check stays where it is.
  store::Device d;
  d.schema = 1;
  d.device_id = "dev-1";
  d.profile_id = "p-1";
  ASSERT_TRUE(store::Store{dir_.string()}.SaveDevice(d));
  {
    base::mutexLock g(a->link.addr.addrMu);
    a->link.addr.addrs = {{"https://127.0.0.1:1", {}, "primary"}, {"https://127.0.0.1:2", {}, "second"}};
    a->link.addr.addrIdx = 1;
  }
  auto [stop, cancel] = base::context::withCancel(base::context::background(clk_));
  std::jthread p([&] { a->planRefresher(stop); });
  std::jthread r([&] { a->profileRefresher(stop); });
  ASSERT_TRUE(clk_.waitForPending(2));
  clk_.advance(10s);
  ASSERT_TRUE(clk_.waitForPending(2));
  EXPECT_EQ(plans, 1);
  for (int i = 0; i < 6; ++i) {
    // The first step is 10 s shorter, since those have passed already. Six steps then end exactly
    // 60 min after the start, while the next plan refresh is due an hour after the first one, at
    // 60 min 10 s, and must not have come yet.
    clk_.advance(10min - (i == 0 ? 10s : 0s));
    ASSERT_TRUE(clk_.waitForPending(2));
  }
  EXPECT_EQ(plans, 1);
  clk_.advance(10s);
  // The hourly profile refresh may still be dialling, and its dial limit is a timer on the same
  // clock: the count of pending timers can be reached before the plan refresher has woken, so the
  // refresh itself is waited for. Likewise the failed refresh may still be on its way to its log line.
  for (int i = 0; i < 6000 && plans < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(plans, 2);
  ASSERT_TRUE(cap_->waitFor("profile refresh failed", std::chrono::seconds(60)));
  EXPECT_EQ(cap_->grep("profile refresh failed").size(), 1u);
  EXPECT_TRUE(cap_->grep("primary KYV address is back").empty());
  EXPECT_TRUE(onFallback(*a));
  cancel();
}

TEST_F(AgentTest, NewFailsWhereItMust) {
  // A reset whose marker cannot be removed (a folder stands in its place, for root too).
  fs::create_directories(dir_ / "reenrol.pending");
  auto a = New(log_, dir_.string(), "v", Agent::Options{&clk_, {}, {}});
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().text().starts_with("new enrolment asked for in agent.conf: the old one cannot be put aside: "))
      << a.error().text();
  fs::remove_all(dir_);

  std::ofstream(dir_.string() + "-file") << "x";
  auto b = New(log_, dir_.string() + "-file/sub", "v", Agent::Options{&clk_, {}, {}});
  EXPECT_FALSE(b);
  fs::remove(dir_.string() + "-file");

  fs::create_directories(dir_);
  // Unusable settings are no reason to fail: New logs them once and still gives an agent, with the
  // folder closed to all but its owner and a masking engine whose rules version is "none".
  std::ofstream(dir_ / "agent.conf") << "port = not-a-number\n";
  auto c = make();
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  auto engine = c->msk.load();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->ReuseKeyVersion(), 0);
  EXPECT_EQ(engine->RulesVersion(), "none");
  EXPECT_EQ(cap_->grep("agent.conf cannot be used").size(), 1u);
}

TEST_F(AgentTest, HardenDataDirStoresAProtectedList) {
  auto root = dir_.string() + "-root";
  fs::create_directories(root);
  platform::setPlatformRoot(root);
  fs::create_directories(dir_);
  ASSERT_TRUE(hardenDataDir(dir_.string()));
  auto win = platform::volumes().toWindows(dir_.string());
  ASSERT_TRUE(win);
  auto sd = platform::fileSecurity(*win);
  ASSERT_TRUE(sd);
  auto sddl = platform::toSDDL(*sd);
  // In this notation P blocks inherited entries, OICI passes an entry on to files and subfolders,
  // GA is full access, SY is LocalSystem and BA the Administrators group.
  EXPECT_NE(sddl.find("D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)"), std::string::npos) << sddl;
  EXPECT_TRUE(sd->owner.has_value());  // the owner stays
  platform::setPlatformRoot("");
  fs::remove_all(root);
}

// A start-up thread that cannot start (the process at its thread limit) ends the run with the
// thread's name and a warning, never the process; the threads already going end with it, or Run
// would not return.
TEST_F(AgentTest, AStartUpThreadThatCannotStartEndsTheRun) {
  auto root = dir_.string() + "-root";
  fs::create_directories(root);
  platform::setPlatformRoot(root);
  devkey::setKeyName("agent-test-threads");
  auto key = devkey::New(dir_.string(), false);
  ASSERT_TRUE(key) << key.error().text();
  for (std::string thread :
       {"status pipe", "settings watch", "server change", "osquery", "plan refresh", "channel", "profile refresh"}) {
    SCOPED_TRACE(thread);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Agent::Options o;
    o.enrolAttempt = [](Agent&, const base::context&) { return base::ok(); };
    o.refuseThread = [thread](std::string_view t) { return t == thread; };
    auto a = make(std::move(o));
    ASSERT_NE(a, nullptr);
    store::Device d;
    d.schema = 1;
    d.device_id = "dev-1";
    d.profile_id = "p-1";
    d.key_ref = key->second;
    auto saved = store::Store{dir_.string()}.SaveDevice(d);
    ASSERT_TRUE(saved) << saved.error().text();
    auto profile =
        store::ParseProfile(R"({"schema":1,"profile_id":"p-1","profile_version":1,"signature":{"value":"unchecked"}})");
    ASSERT_TRUE(profile) << profile.error().text();
    ASSERT_TRUE(store::Store{dir_.string()}.SaveSignedProfile(*profile));
    // This context is never cancelled, so Run can return only because of the refused thread; if a
    // thread already started did not end with it, the test would hang here.
    auto r = a->Run(base::context::background(clk_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the " + thread + " thread did not start: Resource temporarily unavailable");
    auto warned = cap_->grep("agent start-up thread did not start; the run ends");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("level=WARN"), std::string::npos) << warned[0];
    // The log puts a value with a space in quotes: thread=channel, but thread="plan refresh".
    EXPECT_NE(warned[0].find("thread=" + std::string(thread.find(' ') == std::string::npos ? "" : "\"") + thread),
              std::string::npos)
        << warned[0];
    cap_->clear();
  }
  devkey::DeleteCNG();
  platform::setPlatformRoot("");
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvarine::agent
