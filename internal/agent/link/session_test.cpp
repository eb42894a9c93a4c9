#include "internal/agent/link/session.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/fake_services_testutil.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/channel.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolled_testutil.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/register.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/devkey/devkey.h"
#include "internal/enroll/centre_testutil.h"
#include "internal/httpx/pinned.h"
#include "internal/platform/paths.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

std::string obsLine(int i, size_t pad = 64) {
  bj::object o{
      {"schema", "kyv.observation.v2"}, {"obs_id", "obs-" + std::to_string(i)}, {"pad", std::string(pad, 'p')}};
  return bj::serialize(o);
}

// The fake clock with the deadlines of its waiting timers in view, so that a test moves time on
// only once the agent has armed the timer it means to reach: the agent's threads then never fall
// behind the clock, however slowly they run.
class watchedClock final : public base::clockSource {
 public:
  explicit watchedClock(base::Time start) : fake_(start) {}
  base::Time now() override { return fake_.now(); }
  std::shared_ptr<base::timerHandle> after(base::duration d, std::function<void()> fn) override {
    // The clock does not move between reading the present and setting the timer, so the deadline
    // noted is the timer's own. Callbacks that set timers run inside advance(), on its thread.
    std::lock_guard still(moving_);
    auto due = std::make_shared<const base::Time>(fake_.now() + d);
    {
      base::mutexLock g(mu_);
      waiting_.push_back(due);
    }
    cv_.notify_all();
    auto inner = fake_.after(d, [this, due, fn = std::move(fn)] {
      forget(due);
      fn();
    });
    return std::make_shared<timer>(*this, due, std::move(inner));
  }
  void advance(base::duration d) {
    std::lock_guard still(moving_);
    fake_.advance(d);
  }
  // Moves the clock on to `t` (nothing when it is there already).
  void advanceTo(base::Time t) {
    std::lock_guard still(moving_);
    if (auto now = fake_.now(); t > now) fake_.advance(t - now);
  }
  // The deadlines of the waiting timers, from now on (what a failed wait saw).
  std::string waitingText() {
    base::mutexLock g(mu_);
    std::string out;
    base::Time now = fake_.now();
    for (const auto& w : waiting_) out += base::goDuration(*w - now) + " ";
    return out;
  }
  // Waits until a timer due at `at` is waiting. The limit only keeps a broken test from hanging.
  bool waitForTimerAt(base::Time at) {
    base::mutexLock lk(mu_);
    return cv_.wait_for(lk.native(), 60s, [&]() REQUIRES(mu_) {
      return std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& w) { return *w == at; });
    });
  }

 private:
  struct timer final : base::timerHandle {
    timer(watchedClock& c, std::shared_ptr<const base::Time> d, std::shared_ptr<base::timerHandle> i)
        : clock(c), due(std::move(d)), inner(std::move(i)) {}
    bool stop() override {
      clock.forget(due);
      return inner->stop();
    }
    watchedClock& clock;
    std::shared_ptr<const base::Time> due;
    std::shared_ptr<base::timerHandle> inner;
  };
  void forget(const std::shared_ptr<const base::Time>& due) {
    {
      base::mutexLock g(mu_);
      std::erase(waiting_, due);
    }
    cv_.notify_all();
  }
  base::fakeClock fake_;
  std::recursive_mutex moving_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const base::Time>> waiting_ GUARDED_BY(mu_);
};

// An agent on a fake clock set to the present (the centre checks the hello's time), with its spool.
class AgentOnFakeClock : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"session"};
  void SetUp() override {
    dir = tmp_.path();
    fs::create_directories(dir / "platform");
    platform::setPlatformRoot((dir / "platform").string());
    devkey::setKeyName("session-test");
    fs::create_directories(dir / "data");
    log.addSink(cap);
    Agent::Options o;
    o.clock = &clock;
    auto books = std::make_unique<testutil::recordingObs>();
    obs = books.get();
    o.services.obs = std::move(books);
    auto made = New(log, (dir / "data").string(), "1.0.0", std::move(o));
    ASSERT_TRUE(made) << made.error().text();
    a = std::move(*made);
    auto sp = NewBuffer((dir / "spool").string(), 64, clock);
    ASSERT_TRUE(sp) << sp.error().text();
    a->chan.spool = std::move(*sp);
  }
  void TearDown() override {
    a.reset();
    devkey::DeleteCNG();
    platform::setPlatformRoot("");
  }
  void appendClosed(int from, int n, size_t pad = 64) {
    auto& sp = *a->chan.spool;
    for (int i = from; i < from + n; ++i) ASSERT_TRUE(sp.Append("obs", obsLine(i, pad)));
    ASSERT_TRUE(sp.CloseKind("obs"));
  }

  fs::path dir;
  watchedClock clock{base::clockSource::real().now()};
  base::logger log;
  std::shared_ptr<base::captureSink> cap = std::make_shared<base::captureSink>();
  std::unique_ptr<Agent> a;
  testutil::recordingObs* obs = nullptr;
  base::context ctx = base::context::background(clock);
};

// ---- the sender over a send function of the test's own ------------------------------------------

class Sender : public AgentOnFakeClock {
 protected:
  void TearDown() override {
    stop();
    AgentOnFakeClock::TearDown();
  }
  void start(sendFn send) {
    fn = std::move(send);
    done = std::async(std::launch::async, [this] {
      return runSender(
          *a, sctx, [this](const message& m) { return record(m); }, acks, 10s, 300s);
    });
  }
  base::Status record(const message& m) {
    {
      base::mutexLock g(mu);
      sent.push_back(m);
    }
    return fn ? fn(m) : base::ok();
  }
  std::vector<message> sentOf(std::string_view t) {
    base::mutexLock g(mu);
    std::vector<message> out;
    for (auto& m : sent)
      if (m.T == t) out.push_back(m);
    return out;
  }
  // Advances in steps of the spool tick until pred holds.
  bool advanceUntil(const std::function<bool()>& pred, int steps) {
    for (int i = 0; i < steps && !pred(); ++i) advance(2s);
    return pred();
  }
  // The sender has dealt with the present when it waits for its next spool tick, 2 s on (every
  // other deadline of these tests lies further).
  void caughtUp() {
    ASSERT_TRUE(clock.waitForTimerAt(clock.now() + 2s))
        << "the sender waits for its next tick; waiting: " << clock.waitingText();
  }
  // Time moves a spool tick at a time, so that the sender never measures a wait from a present
  // that has passed meanwhile.
  void advance(base::duration d) {
    for (base::duration moved{0}; moved < d; moved += 2s) {
      caughtUp();
      clock.advance(std::min<base::duration>(2s, d - moved));
    }
    caughtUp();
  }
  void stop() {
    cancel();
    if (done.valid()) done.wait();
  }

  std::pair<base::context, base::cancelFn> cs = base::context::withCancel(ctx);
  base::context& sctx = cs.first;
  base::cancelFn& cancel = cs.second;
  ackQueue acks{256};
  sendFn fn;
  base::Mutex mu;
  std::vector<message> sent GUARDED_BY(mu);
  std::future<base::Status> done;
};

TEST_F(Sender, AckTimeoutSendsAgainFromTheOldestLine) {
  appendClosed(0, 3);
  start({});
  advance(2s);
  ASSERT_TRUE(testutil::until([&] { return sentOf("observation").size() == 3; }));
  auto first = sentOf("observation");
  // No acknowledgement: 30 s after the oldest was sent the window gives up, and the next spool tick
  // sends the whole segment again, oldest line first, under new ids.
  advance(30s);
  ASSERT_TRUE(testutil::until([&] { return cap->grep("ack timeout; observations kept in the spool").size() == 1; }));
  EXPECT_EQ(sentOf("observation").size(), 3u) << "no fill on the timer";
  advance(2s);
  ASSERT_TRUE(testutil::until([&] { return sentOf("observation").size() == 6; }));
  auto all = sentOf("observation");
  EXPECT_EQ(all[3].Body, first[0].Body);
  EXPECT_NE(all[3].ID, first[0].ID);
  // Acknowledged, the segment is deleted.
  for (size_t i = 3; i < 6; ++i) {
    message ack;
    ack.T = "ack";
    ack.ID = all[i].ID;
    ASSERT_TRUE(acks.tryPush(ack));
  }
  ASSERT_TRUE(testutil::until([&] { return a->chan.spool->Stats().segments == 0; }));
}

// A segment closed while the sender waits goes out at once; the clock never reaches the tick.
TEST_F(Sender, SegmentClosedWhileWaitingGoesOutBeforeTheTick) {
  base::Time from = clock.now();
  start({});
  caughtUp();
  appendClosed(0, 2);
  ASSERT_TRUE(testutil::until([&] { return sentOf("observation").size() == 2; }));
  caughtUp();
  ASSERT_TRUE(a->chan.spool->appendClosed("obs", obsLine(2, 64)));
  ASSERT_TRUE(testutil::until([&] { return sentOf("observation").size() == 3; }));
  EXPECT_EQ(clock.now(), from);
  for (const auto& m : sentOf("observation")) {
    message ack;
    ack.T = "ack";
    ack.ID = m.ID;
    ASSERT_TRUE(acks.tryPush(ack));
  }
  ASSERT_TRUE(testutil::until([&] { return a->chan.spool->Stats().segments == 0; }));
}

TEST_F(Sender, FailedOutboxMessageIsPutBackOrDroppedWhenFull) {
  struct testCase {
    size_t othersDuringSend;  // messages other producers put in while the write is under way
    size_t outboxAfter;
    bool dropped;
  };
  for (const testCase& c : {testCase{1, 2, false}, testCase{kOutboxSize, kOutboxSize, true}}) {
    SCOPED_TRACE(c.othersDuringSend);
    cap->clear();
    auto& ob = a->chan.outbox;
    while (ob.tryPop()) {
    }
    message m;
    m.T = "plan_ack";
    m.Body = R"({"version":1})";
    ob.enqueue(m);
    {
      base::mutexLock g(mu);
      sent.clear();
    }
    cs = base::context::withCancel(ctx);
    start([&](const message& x) -> base::Status {
      if (x.T != "plan_ack" || x.Body != m.Body) return base::ok();
      message other;
      other.T = "task_ack";
      for (size_t i = 0; i < c.othersDuringSend; ++i) ob.enqueue(other);
      return base::fail("write: broken pipe");
    });
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "write: broken pipe");
    EXPECT_EQ(ob.size(), c.outboxAfter);
    EXPECT_EQ(cap->grep("outbox full; message dropped").size(), c.dropped ? 1u : 0u);
    if (!c.dropped) {
      EXPECT_EQ(ob.tryPop()->T, "task_ack");
      EXPECT_EQ(ob.tryPop()->Body, m.Body) << "put back at the end";
    }
  }
}

TEST_F(Sender, HealthCapabilitiesAndMetricsOnTheirIntervals) {
  base::Time from = clock.now();
  start({});
  advance(10s);
  EXPECT_TRUE(sentOf("metrics").empty()) << "no primed sampler, no document, no message";
  primeMetrics(*a);
  advance(10s);
  ASSERT_TRUE(testutil::until([&] { return sentOf("metrics").size() == 1; }));
  EXPECT_TRUE(bj::parse(sentOf("metrics")[0].Body).as_object().contains("agent"));
  EXPECT_TRUE(sentOf("health").empty());
  ASSERT_TRUE(advanceUntil([&] { return sentOf("health").size() == 1; }, 150));
  auto h = sentOf("health")[0];
  EXPECT_EQ(h.TS, base::unixSeconds(from + 300s));
  EXPECT_TRUE(bj::parse(h.Body).is_object());
  EXPECT_EQ(obs->resyncsSeen(), std::vector<base::duration>{1h});
  EXPECT_EQ(sentOf("capabilities").size(), 1u) << "first health of a session states the capabilities";
}

// ---- whole sessions against the test centre ------------------------------------------------------

class Session : public AgentOnFakeClock {
 protected:
  void SetUp() override {
    AgentOnFakeClock::SetUp();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(testutil::enrolAt(*a, c.origin, ctx));
    registerNode();
  }
  void TearDown() override {
    cancel();
    if (done.valid()) done.wait();
    AgentOnFakeClock::TearDown();
  }
  void registerNode() {
    auto r = agent::registerNode(*a, ctx);
    ASSERT_TRUE(r) << r.error().text();
    base::mutexLock g(a->stateMu);
    nodeKey = a->state.nodeKey;
  }
  void fault(bj::object f) { ASSERT_FALSE(c.ctl("set_fault", f).is_null()) << c.lastError; }
  void start(wsTimings t = {}) {
    done = std::async(std::launch::async, [this, t] { return runWS(*a, sctx, t); });
  }
  bool live() {
    return testutil::until([&] {
      base::mutexLock g(a->chan.wsMu);
      return a->chan.wsLive != nullptr;
    });
  }
  // A look at whether the session has ended, for checks that it has not.
  bool ended() { return done.wait_for(20ms) == std::future_status::ready; }
  // Waits for the end of the session. The limit only keeps a broken test from hanging.
  bool endsNow() { return done.wait_for(60s) == std::future_status::ready; }
  // A centre event of this node's session, waited for at most `s` seconds (null: none).
  bj::value event(const std::string& kind, bj::object match, double s = 5) {
    return c.ctl("wait_event", {{"kind", kind}, {"since", 0}, {"timeout", s}, {"match", match}});
  }

  halvarine::testutil::testCentre c;
  std::string nodeKey;
  std::pair<base::context, base::cancelFn> cs = base::context::withCancel(ctx);
  base::context& sctx = cs.first;
  base::cancelFn& cancel = cs.second;
  std::future<base::Status> done;
};

TEST_F(Session, DeliversTheSpoolAndClosesWithBye) {
  appendClosed(0, 40, 1024);
  appendClosed(40, 3, 100 * 1024);
  start();
  ASSERT_TRUE(live());
  EXPECT_EQ(a->statusFields().lastError, "");
  ASSERT_TRUE(cap->waitFor("websocket connected"));
  auto hello = event("hello", {{"accepted", true}, {"node_key", nodeKey}});
  ASSERT_TRUE(hello.is_object()) << "the centre verified the signed hello";
  auto open = event("ws_open", {});
  ASSERT_TRUE(open.is_object());
  EXPECT_EQ(open.at("protocol"), "kyv.agent.v1");
  EXPECT_EQ(open.at("compress"), bj::value(15)) << bj::serialize(open);
  EXPECT_EQ(std::string(open.at("extensions").as_string()).find("no_context_takeover"), std::string::npos);
  for (auto& [k, v] : open.at("headers").as_object()) {
    std::string name = base::asciiLower(std::string(k));
    EXPECT_TRUE(name == "host" || name == "upgrade" || name == "connection" || name.starts_with("sec-websocket-"))
        << "header of the agent's own: " << name;
  }

  message extra;
  extra.T = "plan_ack";
  extra.Body = R"({"version":1,"result":"applied"})";
  a->chan.outbox.enqueue(extra);
  ASSERT_TRUE(event("message", {{"t", "plan_ack"}}).is_object()) << "the outbox is drained";

  clock.advance(2s);
  ASSERT_TRUE(testutil::until([&] { return a->chan.spool->Stats().segments == 0; }))
      << "acknowledged segments are deleted";
  auto seen = c.ctl("unique_observations");
  ASSERT_TRUE(seen.is_array());
  EXPECT_EQ(seen.as_array().size(), 43u);
  EXPECT_GT(a->chan.bytesOut.load(), 40 * 1024 + 3 * 100 * 1024);

  cancel();
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().text();
  auto closed = event("ws_close", {});
  ASSERT_TRUE(closed.is_object());
  EXPECT_EQ(closed.at("code"), bj::value(1000));
  base::mutexLock g(a->chan.wsMu);
  EXPECT_EQ(a->chan.wsLive, nullptr);
}

// Segments closed while the session is live go out and are deleted as their acknowledgements come,
// without a spool tick: the clock never moves.
TEST_F(Session, SegmentsClosedDuringTheSessionGoOutAtOnce) {
  base::Time from = clock.now();
  start();
  ASSERT_TRUE(live());
  ASSERT_TRUE(cap->waitFor("websocket connected"));
  auto& sp = *a->chan.spool;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(sp.appendClosed("obs", obsLine(i, 512)));
  ASSERT_TRUE(testutil::until([&] { return sp.Stats().segments == 0; })) << "acknowledged segments are deleted";
  auto seen = c.ctl("unique_observations");
  ASSERT_TRUE(seen.is_array());
  EXPECT_EQ(seen.as_array().size(), 40u);
  EXPECT_EQ(clock.now(), from);
  cancel();
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().text();
}

TEST_F(Session, EndsOfTheGreeting) {
  struct testCase {
    std::string name;
    bj::object faults;
    std::string ctl;  // an operation run before the session
    std::function<void(const base::Status&)> check;
  };
  auto isErr = [](const base::Error& target) {
    return [target](const base::Status& r) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(target)) << r.error().text();
    };
  };
  std::vector<testCase> cases = {
      {"refused upgrade",
       {{"ws_refuse_status", 503}},
       "",
       [](const base::Status& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(r.error().text().starts_with("dial: HTTP 503: ")) << r.error().text();
         EXPECT_FALSE(r.error().is(httpx::errTransport())) << "an answer: no move of address";
       }},
      {"unknown node key", {}, "invalidate_node", isErr(errNodeInvalid())},
      {"closed with 1000",
       {{"ws_close_code", 1000}},
       "",
       [](const base::Status& r) { EXPECT_TRUE(r) << r.error().text(); }},
      {"closed with 4000",
       {{"ws_close_code", 4000}},
       "",
       [](const base::Status& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().text(), "websocket: close 4000: closed by fault switch");
       }},
      {"over 4 MiB",
       {{"ws_oversize", true}},
       "",
       [](const base::Status& r) {
         ASSERT_FALSE(r);
         EXPECT_FALSE(r.error().is(errReadIdle()));
       }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(c.ctl("clear_faults").is_null());
    if (!k.faults.empty()) fault(k.faults);
    if (!k.ctl.empty()) {
      ASSERT_FALSE(c.ctl(k.ctl).is_null());
    }
    auto r = runWS(*a, ctx);
    k.check(r);
    if (k.ctl == "invalidate_node") registerNode();
  }

  // No HTTP answer at all: a transport error.
  ASSERT_FALSE(c.ctl("clear_faults").is_null());
  ASSERT_FALSE(c.ctl("stop_listener", {{"i", 0}}).is_null());
  auto r = runWS(*a, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(httpx::errTransport())) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("dial: transport: ")) << r.error().text();

  // An upgrade the centre takes and never answers: past the dial limit it is a failure of the
  // address (a transport error, so the loop moves on), named as such, never an HTTP status.
  ASSERT_FALSE(c.ctl("start_listener", {{"i", 0}}).is_null());
  ASSERT_FALSE(c.ctl("hang", {{"path_prefix", "/agent/v1/ws"}}).is_null());
  wsTimings quick;
  quick.dial = std::chrono::seconds(1);
  r = runWS(*a, base::context::background(), quick);  // the dial limit on the real clock
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(httpx::errTransport())) << r.error().text();
  EXPECT_EQ(r.error().text().find("HTTP"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("did not finish the WebSocket upgrade within 1s"), std::string::npos)
      << r.error().text();
}

TEST_F(Session, WelcomeIsAwaitedTwentySeconds) {
  fault({{"ws_silent", true}});
  base::Time from = clock.now();
  start();
  ASSERT_TRUE(event("hello", {{"accepted", false}}).is_object());
  ASSERT_TRUE(clock.waitForTimerAt(from + 20s)) << "the welcome is awaited 20 s from the hello";
  clock.advance(19s);
  EXPECT_FALSE(ended());
  clock.advance(1s);
  ASSERT_TRUE(endsNow());
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("welcome: ")) << r.error().text();
}

// The session becomes live when the welcome is read, and the idle timer starts there; the idle
// timer has to be armed before the clock moves, or the test would measure from a later moment.
TEST_F(Session, SilentPeerEndsWithTheIdleError) {
  fault({{"ws_silent_after_welcome", true}, {"welcome_profile", false}});
  start();
  ASSERT_TRUE(live());
  base::Time from = clock.now();
  ASSERT_TRUE(clock.waitForTimerAt(from + 45s)) << "the idle timer starts with the session";
  ASSERT_TRUE(clock.waitForTimerAt(from + 20s)) << "the first ping is set";
  // The agent's own pings, written into the silence, do not keep the session alive.
  for (auto ping : {20s, 40s}) {
    clock.advanceTo(from + ping);
    ASSERT_TRUE(clock.waitForTimerAt(from + ping + 20s)) << "the ping at " << ping.count() << " s was written";
  }
  clock.advanceTo(from + 44s);
  EXPECT_FALSE(ended());
  clock.advance(1s);
  ASSERT_TRUE(endsNow());
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errReadIdle()));
  EXPECT_EQ(r.error().text(), "read idle timeout 45s");
  EXPECT_EQ(a->statusFields().lastError, "KYV-E-AGENT-CHANNEL-IDLE: read idle timeout 45s");
  auto warn = cap->grep("websocket peer silent; session closed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("code=KYV-E-AGENT-CHANNEL-IDLE"), std::string::npos);
  EXPECT_NE(warn[0].find("idle=45s"), std::string::npos);
}

TEST_F(Session, AnswersToPingsAndUnknownKindsKeepItAlive) {
  fault({{"welcome_profile", false}});
  start();
  ASSERT_TRUE(live());
  // The first ping goes out 20 s after the session became live, not at its start.
  base::Time from = clock.now();
  ASSERT_TRUE(clock.waitForTimerAt(from + 45s)) << "the idle timer starts with the session";
  ASSERT_TRUE(clock.waitForTimerAt(from + 20s)) << "the first ping is set 20 s after the session became live";
  clock.advance(19s);
  EXPECT_TRUE(event("message", {{"t", "ping"}}, 0.05).is_null()) << "no ping before 20 s";
  clock.advance(1s);
  ASSERT_TRUE(event("message", {{"t", "ping"}}).is_object());
  // The centre's "pong" is a kind the agent does not know: it only restarts the idle timer, and
  // the session is still live after more than three idle limits.
  for (base::Time ping = from + 20s; ping <= from + 140s; ping += 20s) {
    clock.advanceTo(ping);
    ASSERT_TRUE(clock.waitForTimerAt(ping + 45s)) << "the pong restarted the idle timer";
    ASSERT_TRUE(clock.waitForTimerAt(ping + 20s)) << "the next ping is set";
  }
  clock.advanceTo(from + 150s);
  EXPECT_FALSE(ended()) << "still live after more than three idle limits";
  ASSERT_FALSE(c.ctl("send", {{"msg", {{"t", "no_such_kind"}}}}).is_null());
  ASSERT_FALSE(c.ctl("send_error", {{"code", "KYV-E-X"}, {"message", "hm"}, {"node_invalid", false}}).is_null());
  ASSERT_TRUE(cap->waitFor("server error"));
  EXPECT_FALSE(ended());
  ASSERT_FALSE(c.ctl("send_ping").is_null());
  ASSERT_TRUE(event("message", {{"t", "pong"}}).is_object()) << "a centre's ping is answered";

  ASSERT_FALSE(
      c.ctl("send_error", {{"code", "KYV-E-NODE-INVALID"}, {"message", "gone"}, {"node_invalid", true}}).is_null());
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNodeInvalid()));
}

TEST_F(Session, ProfileFetchOnlyForAnotherVersion) {
  int64_t v = c.state().at("collection_profile_version").to_number<int64_t>();
  struct testCase {
    bool welcomeProfile;
    int64_t have;
    bool fetch;
  };
  for (const testCase& k : {testCase{false, 0, false}, testCase{true, v, false}, testCase{true, 0, true}}) {
    SCOPED_TRACE(k.have);
    ASSERT_FALSE(c.ctl("clear_faults").is_null());
    fault({{"welcome_profile", k.welcomeProfile}});
    {
      base::mutexLock g(a->stateMu);
      a->state.profileVersion = k.have;
    }
    cs = base::context::withCancel(ctx);
    start();
    ASSERT_TRUE(live());
    bj::value fetched = event("collection_fetch", {}, k.fetch ? 5 : 0.3);
    EXPECT_EQ(fetched.is_object(), k.fetch);
    if (k.fetch) {
      EXPECT_TRUE(event("message", {{"t", "profile_ack"}}).is_object());
    }
    cancel();
    EXPECT_TRUE(done.get());
  }
}

TEST_F(Session, DropChannelClosesTheLiveSessionOnly) {
  dropChannel(*a);  // no session: nothing happens
  start();
  ASSERT_TRUE(live());
  dropChannel(*a);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("1001"), std::string::npos) << r.error().text();
  auto closed = event("ws_close", {});
  ASSERT_TRUE(closed.is_object());
  EXPECT_EQ(closed.at("code"), bj::value(1001));
}

// ---- the outcome of a session ---------------------------------------------------------------------

TEST_F(AgentOnFakeClock, SessionOutcome) {
  base::Error pingerFailed("write tcp: broken pipe");
  struct testCase {
    base::Error first;
    bool idle;
    std::optional<base::Error> is;  // none: no error
    std::string lastError;
  };
  std::vector<testCase> cases = {
      {pingerFailed, true, errReadIdle(), "KYV-E-AGENT-CHANNEL-IDLE: read idle timeout 45s"},
      {errNodeInvalid(), true, errNodeInvalid(), ""},
      {base::Error("websocket: close 1000 (normal): bye", errNormalClose()), false, std::nullopt, ""},
      {pingerFailed, false, pingerFailed, ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.first.text());
    a->setLastError("");
    auto r = sessionOutcome(*a, k.first, k.idle, 45s);
    if (!k.is) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*k.is)) << r.error().text();
    }
    EXPECT_EQ(a->statusFields().lastError, k.lastError);
  }
}

}  // namespace
}  // namespace halvarine::agent
