// The channel loop on a fake clock against scripted registrations, sessions and polls: which comes
// next, and after how long.
#include "internal/agent/link/register.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>
#include <filesystem>
#include <thread>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/channel.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolment.h"
#include "internal/httpx/pinned.h"
#include "internal/platform/events.h"
#include "internal/platform/paths.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Fixed random part: a back-off step of 1 s becomes 1300 ms wherever the loop adds jitter.
// Expected times that end in whole seconds of wait show the paths that add none.
constexpr ms kJitter{300};

// One scripted call: what the loop must call, and what it answers.
struct scriptStep {
  std::string kind;       // "register", "ws", "poll"
  std::string err;        // "" ok; "transport", "node_invalid", "blocked", or any other text
  bool again = false;     // poll: more segments wait
  bool recovered = true;  // poll: answered 200 (sets pollRecovered)
  ms lasts{0};            // ws: how long the session runs on the fake clock
};

// One call the loop really made. The time counts from the start of the case, and the address is
// the one in use when the call began, so comparing whole lists also checks the moves between
// addresses.
struct scriptedCall {
  std::string kind;
  ms at;
  std::string baseURL;
  bool operator==(const scriptedCall&) const = default;
};

// Turns a script word into the error the loop tells apart. Text outside the three known words
// becomes a plain error, which the loop takes as an ordinary failure without changing address.
base::Error errorOf(const std::string& e) {
  if (e == "transport") return httpx::transportError(base::Error("connection refused"));
  if (e == "node_invalid") return errNodeInvalid();
  if (e == "blocked") return errDeviceBlocked();
  return base::Error(e);
}

// Builds the smallest profile the tests need by way of the real parser. The list must not be
// empty, since its first entry is also the main base_url, and the parse result is dereferenced
// unchecked.
store::SignedProfile profileWith(const std::vector<std::string>& bases) {
  bj::array addrs;
  for (const auto& b : bases) addrs.push_back(bj::object{{"base_url", b}, {"label", b}});
  bj::object doc{
      {"profile_id", "p"},
      {"signature", bj::object{{"value", "x"}}},
      {"posture_api",
       bj::object{{"base_url", bases[0]}, {"pins", bj::array{bj::object{{"spki", "AAAA"}}}}, {"addresses", addrs}}}};
  return *store::ParseProfile(bj::serialize(doc));
}

// Runs the real channel loop with its three outgoing calls replaced by functions that take their
// answers from a script. The loop has its own thread, while the test thread moves the fake clock.
// What the loop did is read back as a list of calls, each with its time and address.
class LoopTest : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after the logger, the clock and the agent that
  // were given paths or references into this fixture.
  halvarine::testutil::tempDir tmp_{"loop"};
  void SetUp() override {
    dir = tmp_.path();
    fs::create_directories(dir / "platform");
    // The platform root and the event recorder are process-wide, so they are set before the agent
    // is built and put back in TearDown.
    platform::setPlatformRoot((dir / "platform").string());
    rec = std::make_shared<platform::eventRecorder>();
    platform::installEventRecorder(rec);
    log.addSink(cap);
    Agent::Options o;
    o.clock = &clock;
    auto sup = std::make_unique<pausedOsquery>();
    // The raw pointer is kept because ownership moves into the options on the next line. It may be
    // used only while the agent lives.
    osq = sup.get();
    o.services.osq = std::move(sup);
    auto made = New(log, dir.string(), "1.2.3", std::move(o));
    ASSERT_TRUE(made) << made.error().text();
    a = std::move(*made);
    setChannelSetting("");
    // A single address: a transport failure here has nowhere to move and counts like any other
    // failure. The address test loads two.
    loadAddresses(*a, profileWith({"https://k1"}));
    start = clock.now();
    auto& ch = a->chan;
    // A constant in place of the random part makes each expected time exact.
    ch.seam.jitter = [] { return base::duration(kJitter); };
    ch.seam.registerFn = [this](const base::context&) -> base::Status {
      auto s = next("register");
      if (s.err.empty()) {
        size_t n = 0;
        {
          // The number of calls so far makes the node key differ from one registration to the next
          // in a run: a registration that is the first call gives "nk-1". The lock is released
          // before the state lock is taken, so this function never holds both.
          base::mutexLock g(mu);
          n = calls.size();
        }
        base::mutexLock g(a->stateMu);
        a->state.nodeKey = "nk-" + std::to_string(n);
      }
      return result(s);
    };
    ch.seam.runWSFn = [this](const base::context&) {
      auto s = next("ws");
      // A session that lasts moves the clock from the loop's own thread, so the loop sees the time
      // pass between the start and the end of the call.
      if (s.lasts > ms(0)) clock.advance(s.lasts);
      return result(s);
    };
    ch.seam.pollFn = [this](const base::context&) -> base::Result<bool> {
      auto s = next("poll");
      // A failed poll returns before pollRecovered is touched. Only a successful one can send the
      // loop back to sessions.
      if (!s.err.empty()) return std::unexpected(errorOf(s.err));
      if (s.recovered) a->chan.pollRecovered = true;
      return s.again;
    };
  }
  void TearDown() override {
    // The agent goes first, while the recorder and the platform root it was built with are still
    // in place.
    a.reset();
    platform::installEventRecorder(nullptr);
    platform::setPlatformRoot("");
  }

  // Replaces the whole configuration, so settings other than these two return to their defaults. A
  // pollS of 0 leaves the choice to the profile or to the 60 s default.
  void setChannelSetting(const std::string& channel, int pollS = 0) {
    Config c;
    c.Channel = channel;
    c.PollIntervalSec = pollS;
    a->replaceCfg(std::make_shared<const Config>(c));
  }
  void setNodeKey(const std::string& nk) {
    base::mutexLock g(a->stateMu);
    a->state.nodeKey = nk;
  }

  // The next scripted step; past the end of the script the loop is stopped.
  scriptStep next(const std::string& kind) {
    base::mutexLock g(mu);
    // Recorded before the script is looked at, so the call that finds the script empty is in the
    // list too. runLoop takes that one off again.
    calls.push_back({kind, std::chrono::duration_cast<ms>(clock.now() - start), baseURL(*a)});
    if (script.empty()) {
      // Ends the loop from inside its own call. The error text "stopped" keeps the caller from
      // acting as if the call had succeeded, such as storing a node key.
      cancel();
      return {kind, "stopped"};
    }
    scriptStep s = script.front();
    script.pop_front();
    // A wrong call is noted and still answered with the scripted step, so the loop runs on to the
    // end of the script and the test fails with a message instead of hanging.
    if (s.kind != kind) mismatches.push_back(kind + " called where the script has " + s.kind);
    return s;
  }
  base::Status result(const scriptStep& s) {
    if (s.err.empty()) return base::ok();
    return std::unexpected(errorOf(s.err));
  }

  // Runs the loop over the script on the fake clock, moving time on in 100 ms steps whenever the
  // loop waits, until the loop stops after the script's end.
  std::vector<scriptedCall> runLoop(std::vector<scriptStep> steps) {
    {
      base::mutexLock g(mu);
      script.assign(steps.begin(), steps.end());
      calls.clear();
    }
    // The context uses the fake clock, so the loop's waits end only when this thread moves time
    // on. The cancel function is stored before the thread starts, because next() calls it from
    // there.
    auto [ctx, c] = base::context::withCancel(base::context::background(clock));
    cancel = c;
    std::atomic<bool> ended{false};
    std::jthread loop([&, ctx = ctx] {
      runChannel(*a, ctx);
      ended = true;
    });
    // A limit in real time: a loop that never stops fails the check below after 10 s and is then
    // cancelled, so the join can return.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // Time moves only while something waits on the clock, so the work between two waits takes no
      // fake time. The expected times are multiples of 100 ms, so a step of that size lands on
      // each of them exactly.
      if (clock.pending() > 0)
        clock.advance(100ms);
      else
        std::this_thread::yield();
    }
    EXPECT_TRUE(ended.load()) << "the loop did not end after its script";
    cancel();
    loop.join();
    base::mutexLock g(mu);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(mismatches.empty()) << mismatches.front();
    auto out = calls;
    out.pop_back();  // the call past the script's end
    return out;
  }

  static std::vector<std::string> kinds(const std::vector<scriptedCall>& cs) {
    std::vector<std::string> out;
    for (auto& c : cs) out.push_back(c.kind);
    return out;
  }
  static std::vector<ms> times(const std::vector<scriptedCall>& cs) {
    std::vector<ms> out;
    for (auto& c : cs) out.push_back(c.at);
    return out;
  }
  // Counts the recorded events whose first string is exactly this text; events without strings are
  // passed over.
  size_t events(const std::string& text) {
    size_t n = 0;
    for (auto& e : rec->events())
      if (!e.strings.empty() && e.strings[0] == text) n++;
    return n;
  }

  fs::path dir;
  base::fakeClock clock;
  base::Time start;
  base::logger log;
  std::shared_ptr<base::captureSink> cap = std::make_shared<base::captureSink>();
  std::shared_ptr<platform::eventRecorder> rec;
  std::unique_ptr<Agent> a;
  // The supervisor as the blocked device sees it: stopped and paused.
  struct pausedOsquery final : osqueryServices {
    // Atomic because the loop's thread changes them while the test thread reads them, in one test
    // while the loop is still waiting.
    std::atomic<int> stops{0};
    std::atomic<bool> paused{false};
    // Says it is in the build, so the agent treats it as a supervisor it can stop and pause,
    // though it never runs and its queries fail.
    bool inBuild() const override { return true; }
    void Run(const base::context&) override {}
    void Stop() override { stops++; }
    void SetConfig(const std::string&) override {}
    std::string Version() override { return ""; }
    bool Running() override { return false; }
    int Pid() override { return 0; }
    std::optional<boost::json::object> Warning() override { return std::nullopt; }
    void setPaused(bool p) override { paused = p; }
    void SetExtraSchedule(const std::map<std::string, osqScheduleEntry>&) override {}
    void RunNow(const std::vector<std::string>&) override {}
    base::Result<std::vector<osqRow>> runQuery(const base::context&, const std::string&, base::duration) override {
      return base::fail("osqueryd is not running");
    }
    base::duration queryTimeout() override { return std::chrono::seconds(60); }
  };
  pausedOsquery* osq = nullptr;

  // Shared between the test thread, which fills the script and reads the results, and the loop's
  // thread, which works through both in next().
  base::Mutex mu;
  std::deque<scriptStep> script GUARDED_BY(mu);
  std::vector<scriptedCall> calls GUARDED_BY(mu);
  std::vector<std::string> mismatches GUARDED_BY(mu);
  // Does nothing until runLoop puts in the cancel function of the current run.
  base::cancelFn cancel = [] {};
};

// Which call follows which, and the waits between them (each failed registration and session
// waits the back-off plus the 300 ms random part).
TEST_F(LoopTest, SequencesAndWaits) {
  // An empty nodeKey means the device is not registered yet. The times in "at" count from the
  // start of the case, one for each entry in kinds.
  struct testCase {
    std::string name;
    std::string nodeKey;
    std::string channel;
    std::vector<scriptStep> steps;
    std::vector<std::string> kinds;
    std::vector<ms> at;
  };
  // How the times add up: failures wait 1, 2, 4, 8, 16, 32 and then 60 s, each plus 300 ms, so
  // 32500 + 32300 = 64800 and 64800 + 60300 = 125100. A clean close or a refused node key waits
  // the same steps without the 300 ms, as in 3600 + 4000 = 7600. Polls wait the plain 60 s
  // interval.
  std::vector<testCase> cases = {
      {"no node key: registration comes first", "", "", {{"register"}, {"ws"}}, {"register", "ws"}, {0ms, 0ms}},
      {"a stored node key: no registration", "nk", "", {{"ws"}}, {"ws"}, {0ms}},
      {"failed registrations back off, doubling",
       "",
       "",
       {{"register", "HTTP 500"},
        {"register", "HTTP 500"},
        {"register", "register: no node_key in response"},
        {"register"}},
       {"register", "register", "register", "register"},
       {0ms, 1300ms, 3600ms, 7900ms}},
      {"the back-off stops doubling at 60 s",
       "",
       "",
       {{"register", "HTTP 500"},
        {"register", "HTTP 500"},
        {"register", "HTTP 500"},
        {"register", "HTTP 500"},
        {"register", "HTTP 500"},
        {"register", "HTTP 500"},
        {"register", "HTTP 500"},
        {"register", "HTTP 500"},
        {"register"}},
       {"register", "register", "register", "register", "register", "register", "register", "register", "register"},
       {0ms, 1300ms, 3600ms, 7900ms, 16200ms, 32500ms, 64800ms, 125100ms, 185400ms}},
      {"a session closed cleanly at once waits the back-off reached, and the back-off grows",
       "nk",
       "",
       {{"ws", "reset"}, {"ws", "reset"}, {"ws"}, {"ws", "reset"}, {"ws"}},
       {"ws", "ws", "ws", "ws", "ws"},
       {0ms, 1300ms, 3600ms, 7600ms, 15900ms}},
      {"a session that lasted starts the series again, after the first step",
       "nk",
       "",
       {{"ws", "reset"}, {"ws", "reset"}, {"ws", "", false, true, 60s}, {"ws", "reset"}, {"ws"}},
       {"ws", "ws", "ws", "ws", "ws"},
       {0ms, 1300ms, 3600ms, 64600ms, 65900ms}},
      {"three failed sessions poll; a poll answered 200 goes back to sessions at the back-off reached",
       "nk",
       "",
       {{"ws", "x"}, {"ws", "x"}, {"ws", "x"}, {"poll"}, {"ws", "x"}, {"ws"}},
       {"ws", "ws", "ws", "poll", "ws", "ws"},
       {0ms, 1300ms, 3600ms, 7900ms, 7900ms, 16200ms}},
      {"an invalid node key in a session registers after the back-off and counts from 0 again",
       "nk",
       "",
       {{"ws", "x"}, {"ws", "x"}, {"ws", "node_invalid"}, {"register"}, {"ws", "x"}, {"ws", "x"}},
       {"ws", "ws", "ws", "register", "ws", "ws"},
       {0ms, 1300ms, 3600ms, 7600ms, 7600ms, 15900ms}},
      {"a centre that keeps refusing the node key is asked at the back-off's pace",
       "nk",
       "",
       {{"ws", "node_invalid"},
        {"register"},
        {"ws", "node_invalid"},
        {"register"},
        {"ws", "node_invalid"},
        {"register"}},
       {"ws", "register", "ws", "register", "ws", "register"},
       {0ms, 1000ms, 1000ms, 3000ms, 3000ms, 7000ms}},
      {"channel poll: never a session, polls again at once while segments wait",
       "nk",
       "poll",
       {{"poll", "", true}, {"poll"}, {"poll", "transport"}, {"poll", "HTTP 503"}, {"poll"}},
       {"poll", "poll", "poll", "poll", "poll"},
       {0ms, 0ms, 60s, 120s, 180s}},
      {"a poll answered 401 registers in the next pass, after the back-off",
       "nk",
       "poll",
       {{"poll", "node_invalid"}, {"register"}, {"poll"}},
       {"poll", "register", "poll"},
       {0ms, 1000ms, 1000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, the empty key included, because a scripted registration in an earlier
    // case leaves its key in the agent they share.
    setNodeKey(c.nodeKey);
    setChannelSetting(c.channel);
    clock.advance(1h);
    // Taken after the clock has moved on, so that the times of each case count from 0.
    start = clock.now();
    auto calls = runLoop(c.steps);
    EXPECT_EQ(kinds(calls), c.kinds);
    EXPECT_EQ(times(calls), c.at);
  }
}

// The count returns to 1 after the successful poll, although the back-off does not start again
// there.
TEST_F(LoopTest, SessionFailuresAreLoggedWithTheirCount) {
  setNodeKey("nk");
  runLoop({{"ws", "x"}, {"ws", "x"}, {"ws", "x"}, {"poll"}, {"ws", "x"}});
  auto lines = cap->grep("websocket session ended");
  // Four lines for four scripted failures: the session that is cut off by the cancelled context
  // past the end of the script is not logged.
  ASSERT_EQ(lines.size(), 4u);
  for (auto [i, want] : {std::pair{0, "failures=1"}, {1, "failures=2"}, {2, "failures=3"}, {3, "failures=1"}})
    EXPECT_NE(lines[size_t(i)].find(want), std::string::npos) << lines[size_t(i)];
}

TEST_F(LoopTest, PollIntervalFromProfileThenSettings) {
  struct testCase {
    int64_t profileS;
    int settingS;
    base::duration want;
  };
  // A profile value above 0 wins over the setting, and whichever is chosen must be at least 5 s or
  // the default of 60 s applies. A profile value of 3 with a setting of 30 therefore gives 60 s,
  // not 30 s, while a setting of exactly 5 is kept.
  for (auto c : std::vector<testCase>{{0, 0, 60s},
                                      {0, 30, 30s},
                                      {0, 4, 60s},
                                      {20, 30, 20s},
                                      {3, 30, 60s},
                                      {0, 5, 5s},
                                      // a centre's number no duration holds is bounded before it becomes one
                                      {INT64_MAX, 30, std::chrono::seconds(base::kLongestPeerSeconds)}}) {
    // A fresh document is stored for each case, so no interval is left over from the case before.
    auto p = std::make_shared<profileDoc>();
    p->kyv.poll_interval_s = c.profileS;
    a->link.profile.store(p);
    setChannelSetting("poll", c.settingS);
    EXPECT_EQ(pollInterval(*a), c.want) << c.profileS << " " << c.settingS;
  }
}

// Two addresses: a transport failure moves to the second at once and does not count; a transport
// failure there returns to the first and waits.
TEST_F(LoopTest, TransportFailuresMoveAddressesFirst) {
  loadAddresses(*a, profileWith({"https://k1", "https://k2"}));
  struct testCase {
    std::string name, nodeKey, channel;
    std::vector<scriptStep> steps;
    std::vector<scriptedCall> want;
  };
  // In the first case the two transport failures at 0 ms count as one failed session. The plain
  // failures at 1300 and 3600 ms are the second and third, so the poll follows at 7900 ms.
  std::vector<testCase> cases = {
      {"sessions",
       "nk",
       "",
       {{"ws", "transport"}, {"ws", "transport"}, {"ws", "x"}, {"ws", "x"}, {"poll"}},
       {{"ws", 0ms, "https://k1"},
        {"ws", 0ms, "https://k2"},
        {"ws", 1300ms, "https://k1"},
        {"ws", 3600ms, "https://k1"},
        {"poll", 7900ms, "https://k1"}}},
      {"registration",
       "",
       "",
       {{"register", "transport"}, {"register", "transport"}, {"register"}, {"ws"}},
       {{"register", 0ms, "https://k1"},
        {"register", 0ms, "https://k2"},
        {"register", 1300ms, "https://k1"},
        {"ws", 1300ms, "https://k1"}}},
      {"polls",
       "nk",
       "poll",
       {{"poll", "transport"}, {"poll", "transport"}, {"poll"}},
       {{"poll", 0ms, "https://k1"}, {"poll", 0ms, "https://k2"}, {"poll", 60s, "https://k1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address in use belongs to the agent, which the cases share; this brings each of them
    // back to the first address before it starts.
    useAddress(*a, 0);
    addressReached(*a);
    setNodeKey(c.nodeKey);
    setChannelSetting(c.channel);
    clock.advance(1h);
    start = clock.now();
    EXPECT_EQ(runLoop(c.steps), c.want);
  }
}

// The wait after a refusal is a flat 600 s, with neither doubling nor jitter. The registration
// that succeeds at 1200 s goes on to a session at once.
TEST_F(LoopTest, BlockedDeviceWaitsAndResumesOnce) {
  // Gives the agent a phase to return to: the check near the end expects "enrolled" again after
  // the block.
  a->setPhase("enrolled", "");
  const std::string blocked =
      "KYV refuses this server: blocked by the administrator. Collection stops until it is unblocked.";
  const std::string resumed = "KYV accepts this server again; collection resumes";
  auto calls = runLoop({{"register", "blocked"}, {"register", "blocked"}, {"register"}, {"ws"}});
  EXPECT_EQ(kinds(calls), (std::vector<std::string>{"register", "register", "register", "ws"}));
  EXPECT_EQ(times(calls), (std::vector<ms>{0ms, 600s, 1200s, 1200s}));
  EXPECT_EQ(events(blocked), 1u) << "a second block while blocked writes no event";
  EXPECT_EQ(events(resumed), 1u);
  // The supervisor is stopped on each refusal, even though the event is written only for the
  // first.
  EXPECT_EQ(osq->stops, 2);
  EXPECT_FALSE(osq->paused.load());
  EXPECT_TRUE(a->phaseIs("enrolled"));
  EXPECT_EQ(cap->grep("device blocked by the administrator; asking again in 10 min").size(), 2u);
  // A block has its own log line and must not also appear as an ordinary failed registration.
  EXPECT_TRUE(cap->grep("register failed").empty());
}

TEST_F(LoopTest, BlockedStateWhileWaiting) {
  a->setPhase("enrolled", "");
  auto [ctx, c] = base::context::withCancel(base::context::background(clock));
  std::atomic<int> attempts{0};
  // Takes the place of the scripted registration, so this test uses neither the script nor runLoop
  // and counts the attempts itself.
  a->chan.seam.registerFn = [&](const base::context&) -> base::Status {
    attempts++;
    return std::unexpected(errDeviceBlocked());
  };
  std::jthread loop([&, ctx = ctx] { runChannel(*a, ctx); });
  // Returns once the loop is waiting on the clock, which is after it has dealt with the refusal,
  // so the state read below is settled.
  ASSERT_TRUE(clock.waitForPending(1));
  EXPECT_TRUE(osq->paused.load());
  auto f = a->statusFields();
  EXPECT_EQ(f.phase, "blocked");
  EXPECT_EQ(f.phaseDetail, "refused by the KYV server");
  // The end of the context ends the wait at once, without another attempt.
  c();
  // The clock never moves in this test, so the loop can get here only through the cancelled
  // context, not because the 10 minutes ran out.
  loop.join();
  EXPECT_EQ(attempts.load(), 1) << "no attempt after the end of the context";
  EXPECT_EQ(osq->stops, 1);
}

}  // namespace
}  // namespace halvarine::agent
