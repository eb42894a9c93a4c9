// Registration, polls and the goodbye against the test centre, with its fault switches.
// g++ 12 reports a boost::optional inside Beast's HTTP parser as maybe uninitialized once this
// file's inlining reaches it; the parser sets it before use.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "internal/agent/link/poll.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <set>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/fake_services_testutil.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/core/state.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/channel.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolled_testutil.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/register.h"
#include "internal/agent/spool/observation.h"
#include "internal/devkey/devkey.h"
#include "internal/enroll/centre_testutil.h"
#include "internal/enroll/randfail_testutil.h"
#include "internal/agent/link/message.h"
#include "internal/httpx/pinned.h"
#include "internal/platform/paths.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Lower-case hex in groups of 8-4-4-4-12, version 4, variant 10.
bool isUUID4(const std::string& u) {
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (u[i] == '-')) return false;
    if (!dash && !std::isxdigit(uint8_t(u[i]))) return false;
    if (!dash && std::isupper(uint8_t(u[i]))) return false;
  }
  return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
}

std::string obsLine(const std::string& id, size_t pad = 0) {
  bj::object o{{"schema", "kyv.observation.v2"}, {"obs_id", id}};
  if (pad) o["pad"] = std::string(pad, 'p');
  return bj::serialize(o);
}

// An enrolled agent on a clock of its own (started at the real time, so the centre's time checks
// pass) with a spool, against a centre of two listeners.
class PollTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"poll"};
  void SetUp() override {
    ASSERT_TRUE(c.ok());
    dir = tmp_.path();
    fs::create_directories(dir / "platform");
    platform::setPlatformRoot((dir / "platform").string());
    devkey::setKeyName("poll-test");
    data = (dir / "data").string();
    fs::create_directories(data);
    log.addSink(cap);
    Agent::Options o;
    o.clock = &clock;
    auto books = std::make_unique<testutil::recordingObs>();
    obs = books.get();
    o.services.obs = std::move(books);
    auto made = New(log, data, "1.0.0", std::move(o));
    ASSERT_TRUE(made) << made.error().text();
    a = std::move(*made);
    ASSERT_TRUE(testutil::enrolAt(*a, c.origin, ctx));
    auto sp = NewBuffer((dir / "data" / "spool").string(), 0, clock);
    ASSERT_TRUE(sp);
    a->chan.spool = std::move(*sp);
  }
  void TearDown() override {
    a.reset();
    devkey::DeleteCNG();
    platform::setPlatformRoot("");
  }

  std::string nodeKey() {
    base::mutexLock g(a->stateMu);
    return a->state.nodeKey;
  }
  // Registered; the collection profile the answer names is left to its own test, so that the
  // polls of the other tests carry only what they look at.
  void registered() {
    auto st = registerNode(*a, ctx);
    ASSERT_TRUE(st) << st.error().text();
    a->chan.registeredProfile = 0;
  }
  Buffer& spool() { return *a->chan.spool; }
  void segment(const std::vector<std::string>& lines) {
    for (const auto& l : lines) ASSERT_TRUE(spool().Append("obs", l));
    ASSERT_TRUE(spool().CloseKind("obs"));
  }
  bool ctl(const std::string& op, const bj::object& args = {}) { return !c.ctl(op, args).is_null(); }
  // Events of a kind recorded from the mark on; mark() moves the mark to now.
  bj::array events(const std::string& kind) { return c.record(kind, since); }
  void mark() {
    auto all = c.record("");
    since = all.empty() ? since : all.back().as_object().at("seq").as_int64() + 1;
  }
  std::vector<std::string> obsIDs() {
    std::vector<std::string> out;
    for (auto& e : events("observation")) out.emplace_back(e.as_object().at("obs_id").as_string());
    return out;
  }
  std::vector<std::string> messageKinds() {
    std::vector<std::string> out;
    for (auto& e : events("message"))
      if (e.at("t") != "observation") out.emplace_back(e.as_object().at("t").as_string());
    return out;
  }

  halvarine::testutil::testCentre c{{"--listeners", "2"}};
  base::fakeClock clock{base::clockSource::real().now()};
  fs::path dir;
  std::string data;
  base::logger log;
  std::shared_ptr<base::captureSink> cap = std::make_shared<base::captureSink>();
  std::unique_ptr<Agent> a;
  testutil::recordingObs* obs = nullptr;
  base::context ctx = base::context::background();
  int64_t since = 0;
};

TEST_F(PollTest, registration) {
  struct testCase {
    std::string name;
    std::function<void()> fault;
    std::string wantErr;  // "" ok; "blocked"; "transport"; else the exact text
    std::string logged;   // the node key as logged
  };
  std::vector<testCase> cases = {
      {"answered", [] {}, "", ""},
      {"blocked", [&] { ASSERT_TRUE(ctl("block")); }, "blocked", ""},
      {"403 without the blocked code is an ordinary failure",
       [&] {
         ASSERT_TRUE(ctl("fail", {{"path_prefix", "/agent/v1/register"}, {"status", 403}, {"body", " refused \n"}}));
       },
       "register: HTTP 403 refused", ""},
      {"503",
       [&] {
         ASSERT_TRUE(ctl("fail", {{"path_prefix", "/agent/v1/register"}, {"status", 503}, {"body", "busy"}}));
       },
       "register: HTTP 503 busy", ""},
      {"401",
       [&] {
         ASSERT_TRUE(ctl("fail", {{"path_prefix", "/agent/v1/register"}, {"status", 401}, {"body", "who"}}));
       },
       "register: HTTP 401 who", ""},
      {"an error page is cut to 512 bytes",
       [&] {
         ASSERT_TRUE(ctl("fail", {{"path_prefix", "/agent/v1/register"},
                                  {"status", 502},
                                  {"body", " " + std::string(600, 'e') + std::string(300'000, 'x')}}));
       },
       "register: HTTP 502 " + std::string(512, 'e') + "\u2026", ""},
      {"200 that is not JSON",
       [&] {
         ASSERT_TRUE(ctl("fail", {{"path_prefix", "/agent/v1/register"}, {"status", 200}, {"body", "<html>"}}));
       },
       "register: no node_key in response", ""},
      {"200 with an empty node key",
       [&] {
         ASSERT_TRUE(ctl("fail", {{"path_prefix", "/agent/v1/register"},
                                  {"status", 200},
                                  {"body", R"({"node_key":"","profile_version":2})"},
                                  {"content_type", "application/json"}}));
       },
       "register: no node_key in response", ""},
      {"a short node key is logged whole",
       [&] {
         ASSERT_TRUE(ctl("fail", {{"path_prefix", "/agent/v1/register"},
                                  {"status", 200},
                                  {"body", R"({"node_key":"abc","profile_version":2})"},
                                  {"content_type", "application/json"}}));
       },
       "", "abc\u2026"},
      {"unreachable",
       [&] {
         ASSERT_TRUE(ctl("stop_listener", {{"i", 0}}));
       },
       "transport", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      base::mutexLock g(a->stateMu);
      a->state.nodeKey.clear();
    }
    cap->clear();
    k.fault();
    auto st = registerNode(*a, ctx);
    if (k.wantErr.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      std::string nk = nodeKey();
      ASSERT_FALSE(nk.empty());
      auto saved = decodeNodeState(testutil::readFile(fs::path(data) / "node.json"));
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->nodeKey, nk);
      auto lines = cap->grep("registered on the agent channel");
      ASSERT_EQ(lines.size(), 1u);
      std::string shown = k.logged.empty() ? nk.substr(0, 8) + "\u2026" : k.logged;
      EXPECT_NE(lines[0].find("node_key=" + shown), std::string::npos) << lines[0];
      if (k.logged.empty()) {
        EXPECT_EQ(lines[0].find(nk), std::string::npos) << "the whole key is not logged";
      }
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(nodeKey().empty());
      if (k.wantErr == "blocked") {
        EXPECT_TRUE(st.error().is(errDeviceBlocked())) << st.error().text();
      } else if (k.wantErr == "transport") {
        EXPECT_TRUE(st.error().is(httpx::errTransport())) << st.error().text();
      } else {
        EXPECT_EQ(st.error().text(), k.wantErr);
        EXPECT_FALSE(st.error().is(errDeviceBlocked()));
      }
    }
    ASSERT_TRUE(ctl("clear_faults"));
    ASSERT_TRUE(ctl("unblock"));
    ASSERT_TRUE(ctl("start_listener", {{"i", 0}}));
    useAddress(*a, 0);
  }
  // What the centre saw of the registration that it answered.
  auto regs = c.record("register");
  ASSERT_FALSE(regs.empty());
  auto& first = regs.front().as_object();
  EXPECT_TRUE(first.at("accepted").as_bool()) << bj::serialize(first);
  EXPECT_TRUE(first.at("core_canonical").as_bool());
  EXPECT_EQ(first.at("content_type").as_string(), "application/json");
}

TEST_F(PollTest, SegmentsGoOutAndAreDeletedWhenAcknowledged) {
  registered();
  auto& ch = a->chan;

  // Nothing to send: the greeting and an empty list all the same; health is due at first only.
  ch.lastHealth = clock.now();
  mark();
  auto r = pollOnce(*a, ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  auto polls = events("poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].at("count").as_int64(), 0);
  EXPECT_TRUE(polls[0].at("hello").is_object());
  auto reqs = events("request");
  ASSERT_EQ(reqs.size(), 1u);
  auto sent = bj::parse(reqs[0].at("body").as_string()).as_object();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.at("messages"), bj::array());
  EXPECT_EQ(sent.at("hello").at("platform"), "windows");
  auto& headers = reqs[0].at("headers").as_object();
  EXPECT_EQ(headers.at("X-KYV-Node").as_string(), nodeKey());
  EXPECT_EQ(headers.at("Content-Type"), "application/json");
  EXPECT_TRUE(ch.pollRecovered);
  clock.advance(301s);
  mark();
  ASSERT_TRUE(pollOnce(*a, ctx));
  ASSERT_TRUE(pollOnce(*a, ctx));
  EXPECT_EQ(messageKinds(), std::vector<std::string>{"health"});

  // A segment over the byte budget goes alone; the flag says one more waits.
  std::vector<std::string> big;
  for (int i = 0; i < 2; i++) big.push_back(obsLine("big-" + std::to_string(i), i == 0 ? 1'000'000 : 1'500'000));
  segment(big);
  segment({obsLine("small-0"), obsLine("small-1")});
  mark();
  r = pollOnce(*a, ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(obsIDs(), (std::vector<std::string>{"big-0", "big-1"}));
  EXPECT_EQ(spool().Stats().segments, 1);
  mark();
  r = pollOnce(*a, ctx);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "nothing remains";
  EXPECT_EQ(obsIDs(), (std::vector<std::string>{"small-0", "small-1"}));
  EXPECT_EQ(spool().Stats().segments, 0);
  EXPECT_EQ(a->statusFields().lastSent, clock.now());

  // An open segment is closed by the poll, however young.
  ASSERT_TRUE(spool().Append("obs", obsLine("young")));
  mark();
  ASSERT_TRUE(pollOnce(*a, ctx));
  EXPECT_EQ(obsIDs(), std::vector<std::string>{"young"});
  EXPECT_EQ(spool().Stats().segments, 0);
  for (auto& e : events("observation")) EXPECT_EQ(e.at("via").as_string(), "poll");
}

TEST_F(PollTest, AcknowledgementOutcomes) {
  registered();
  auto& ch = a->chan;
  ch.lastHealth = clock.now();

  // An error other than "invalid" keeps the whole segment; the next poll sends every line again
  // with new message ids.
  segment({obsLine("e-0"), obsLine("e-1")});
  ASSERT_TRUE(ctl("ack_errors", {{"errors", bj::array{"", "busy"}}}));
  mark();
  auto r = pollOnce(*a, ctx);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(spool().Stats().segments, 1);
  auto firstIDs = events("observation");
  mark();
  ASSERT_TRUE(pollOnce(*a, ctx));
  auto again = events("observation");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(obsIDs(), (std::vector<std::string>{"e-0", "e-1"}));
  EXPECT_NE(again[0].at("id"), firstIDs[0].at("id"));
  EXPECT_EQ(spool().Stats().segments, 0);

  // "invalid" gives that line up; the segment is still deleted. The other line, confirmed, was
  // delivered: it is not counted lost.
  segment({R"({"schema":"something.else"})", obsLine("v-0")});
  cap->clear();
  int64_t lostBefore = spool().Stats().dropped;
  (void)spool().TakeDrops();
  mark();
  ASSERT_TRUE(pollOnce(*a, ctx));
  EXPECT_EQ(cap->grep("message rejected as invalid by the collector; dropped").size(), 1u);
  EXPECT_EQ(spool().Stats().segments, 0);
  auto answered = events("observation");
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0].at("ack_error").as_string(), "invalid");
  EXPECT_EQ(answered[1].at("obs_id").as_string(), "v-0");
  EXPECT_EQ(answered[1].at("ack_error").as_string(), "") << "confirmed";
  EXPECT_EQ(spool().Stats().dropped, lostBefore) << "a confirmed line is delivered, not lost";
  EXPECT_EQ(spool().TakeDrops().size(), 0u) << "nothing owed to the loss ledger";

  // No acknowledgement: the segment waits and the flag stays down although it waits; the late
  // acknowledgements of that poll name ids no later segment holds.
  segment({obsLine("h-0"), obsLine("h-1")});
  ASSERT_TRUE(ctl("hold_acks", {{"on", true}}));
  mark();
  r = pollOnce(*a, ctx);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(spool().Stats().segments, 1);
  auto heldIDs = events("observation");
  ASSERT_TRUE(ctl("release_acks"));
  mark();
  ASSERT_TRUE(ctl("need_full", {{"sources", bj::array{"src-1"}}}));
  ASSERT_TRUE(pollOnce(*a, ctx));
  EXPECT_EQ(spool().Stats().segments, 0);
  EXPECT_EQ(obsIDs(), (std::vector<std::string>{"h-0", "h-1"}));
  for (size_t i = 0; i < 2; i++) EXPECT_NE(events("observation")[i].at("id"), heldIDs[i].at("id"));
  EXPECT_TRUE(testutil::until([&] { return obs->full() == std::vector<std::string>{"src-1"}; }));
}

TEST_F(PollTest, FailuresKeepWhatTheyMust) {
  registered();
  auto& ch = a->chan;
  segment({obsLine("f-0")});
  auto outboxMsg = [](const std::string& body) {
    message m;
    m.T = "task_ack";
    m.TS = 1;
    m.Body = body;
    return m;
  };

  // No answer: the outbox messages go back in their order; the segment stays; health was built
  // and is not built again within 300 s.
  ch.outbox.enqueue(outboxMsg(R"({"n":1})"));
  ch.outbox.enqueue(outboxMsg(R"({"n":2})"));
  ASSERT_TRUE(ctl("stop_listener", {{"i", 0}}));
  auto r = pollOnce(*a, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(httpx::errTransport())) << r.error().text();
  ASSERT_EQ(ch.outbox.size(), 2u);
  EXPECT_EQ(spool().Stats().segments, 1);
  ASSERT_TRUE(ctl("start_listener", {{"i", 0}}));
  clock.advance(299s);
  mark();
  r = pollOnce(*a, ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(messageKinds(), (std::vector<std::string>{"task_ack", "task_ack"}));
  bj::array acks;
  for (auto& e : events("message"))
    if (e.at("t") == "task_ack") acks.push_back(e);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(bj::serialize(acks[0].at("msg").at("body")), R"({"n":1})");
  EXPECT_EQ(bj::serialize(acks[1].at("msg").at("body")), R"({"n":2})");
  EXPECT_EQ(ch.outbox.size(), 0u);
  EXPECT_EQ(spool().Stats().segments, 0);

  // Answers other than 200: the outbox messages taken are lost, the segments stay.
  struct testCase {
    std::string name;
    bj::object fault;
    std::string op;
    std::string wantText;  // "" : errNodeInvalid
  };
  std::vector<testCase> cases = {
      {"503",
       {{"path_prefix", "/agent/v1/poll"}, {"status", 503}, {"body", "  busy \n"}},
       "fail",
       "poll: HTTP 503 busy"},
      {"an error page is cut to 512 bytes",
       {{"path_prefix", "/agent/v1/poll"}, {"status", 500}, {"body", std::string(300'000, 'p')}},
       "fail",
       "poll: HTTP 500 " + std::string(512, 'p') + "\u2026"},
      {"200 not decodable", {{"path_prefix", "/agent/v1/poll"}, {"status", 200}, {"body", "[1,2"}}, "fail", "?"},
      {"401", {}, "invalidate_node", ""},
  };
  segment({obsLine("f-1")});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ch.outbox.enqueue(outboxMsg(R"({"n":3})"));
    ASSERT_TRUE(ctl(k.op, k.fault));
    r = pollOnce(*a, ctx);
    ASSERT_FALSE(r);
    if (k.wantText.empty()) {
      EXPECT_TRUE(r.error().is(errNodeInvalid())) << r.error().text();
    } else if (k.wantText != "?") {
      EXPECT_EQ(r.error().text(), k.wantText);
    }
    EXPECT_FALSE(r.error().is(httpx::errTransport()));
    EXPECT_EQ(ch.outbox.size(), 0u);
    EXPECT_EQ(spool().Stats().segments, 1);
    ASSERT_TRUE(ctl("clear_faults"));
  }
}

// A polling agent gets no welcome and maybe no notice: the version its registration names is
// fetched by the next poll when it is newer than the one applied, and only then.
TEST_F(PollTest, TheRegisteredProfileVersionIsFetchedWhenNewer) {
  a->chan.lastHealth = clock.now();
  ASSERT_TRUE(ctl("set_collection_profile", {{"notify", false}}));
  ASSERT_TRUE(registerNode(*a, ctx));
  mark();
  ASSERT_TRUE(pollOnce(*a, ctx));
  int64_t applied;
  {
    base::mutexLock g(a->stateMu);
    applied = a->state.profileVersion;
  }
  EXPECT_GT(applied, 0);
  ASSERT_TRUE(a->link.profile.load());
  EXPECT_EQ(a->link.profile.load()->version, applied);
  EXPECT_EQ(messageKinds(), std::vector<std::string>{"profile_ack"});
  // The same version named again is not fetched again.
  ASSERT_TRUE(registerNode(*a, ctx));
  mark();
  ASSERT_TRUE(pollOnce(*a, ctx));
  EXPECT_TRUE(messageKinds().empty());
  size_t fetches = 0;
  for (auto& e : events("request"))
    if (std::string_view(e.at("path").as_string()).starts_with("/agent/v1/profile/")) fetches++;
  EXPECT_EQ(fetches, 0u);
}

TEST_F(PollTest, ProfileNoticeIsAcknowledgedByASecondRequest) {
  registered();
  auto& ch = a->chan;
  ch.lastHealth = clock.now();
  ASSERT_TRUE(ctl("set_collection_profile", {{"notify", false}}));
  ASSERT_TRUE(ctl("notify_profile"));
  mark();
  ASSERT_TRUE(pollOnce(*a, ctx));
  EXPECT_EQ(messageKinds(), std::vector<std::string>{"profile_ack"});
  EXPECT_EQ(events("poll").size(), 2u);
  EXPECT_FALSE(ch.pendingAck);

  // An acknowledgement left over from a poll whose second request got no answer goes out after
  // the next poll answered 200, not before.
  message left;
  left.T = "profile_ack";
  left.Body = ackBody(7, "rejected", "fetch: timeout");
  ch.pendingAck = left;
  ASSERT_TRUE(ctl("stop_listener", {{"i", 0}}));
  EXPECT_FALSE(pollOnce(*a, ctx));
  EXPECT_TRUE(ch.pendingAck);
  ASSERT_TRUE(ctl("start_listener", {{"i", 0}}));
  mark();
  ASSERT_TRUE(pollOnce(*a, ctx));
  EXPECT_FALSE(ch.pendingAck);
  auto msgs = events("message");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].at("msg").at("body").at("version").as_int64(), 7);
}

TEST_F(PollTest, Goodbye) {
  registered();
  // The first address refuses with 503, the second answers.
  ASSERT_TRUE(ctl("fail", {{"path_prefix", "/agent/v1/poll"}, {"status", 503}, {"body", "later"}, {"times", 1}}));
  auto st = Goodbye(log, data, "uninstall", 30s);
  ASSERT_TRUE(st) << st.error().text();
  auto lines = cap->grep("goodbye sent");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("server=" + c.addresses[1]), std::string::npos) << lines[0];
  auto byes = c.record("goodbye");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_TRUE(byes[0].at("accepted").as_bool()) << bj::serialize(byes[0]);
  auto& msg = byes[0].at("msg").as_object();
  EXPECT_EQ(bj::serialize(msg.at("body")), R"({"reason":"uninstall","version":"0.1.1117"})");
  EXPECT_TRUE(isUUID4(std::string(msg.at("id").as_string()))) << msg.at("id");

  // Every address refuses: the last failure.
  ASSERT_TRUE(ctl("fail", {{"path_prefix", "/agent/v1/poll"}, {"status", 503}, {"body", " later "}}));
  st = Goodbye(log, data, "uninstall", 30s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "HTTP 503 later");
  ASSERT_TRUE(ctl("fail", {{"path_prefix", "/agent/v1/poll"}, {"status", 503}, {"body", std::string(9000, 'g')}}));
  st = Goodbye(log, data, "uninstall", 30s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "HTTP 503 " + std::string(512, 'g') + "\u2026");
  ASSERT_TRUE(ctl("stop_listener", {{"i", 0}}));
  ASSERT_TRUE(ctl("stop_listener", {{"i", 1}}));
  st = Goodbye(log, data, "uninstall", 30s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(httpx::errTransport())) << st.error().text();

  // The device profile is gone.
  ASSERT_TRUE(ctl("start_listener", {{"i", 0}}));
  auto profileFile = fs::path(data) / "profiles" / (c.profileID + ".json");
  fs::remove(profileFile);
  st = Goodbye(log, data, "uninstall", 30s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signed profile missing (profile " + c.profileID + ")");

  // Nothing to say goodbye to.
  {
    base::mutexLock g(a->stateMu);
    a->state.nodeKey.clear();
  }
  a->saveState();
  st = Goodbye(log, data, "uninstall", 30s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not enrolled: nothing to say goodbye to");
  st = Goodbye(log, (dir / "empty").string(), "uninstall", 30s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not enrolled: nothing to say goodbye to");
}

TEST(NewUUID, VersionFourText) {
  // OpenSSL's random source working and failing: every id is whole and none repeats.
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing random source" : "random source");
    std::optional<halvarine::testutil::failingRandom> fail;
    if (failing) fail.emplace();
    std::set<std::string> seen, ids;
    for (int i = 0; i < 64; i++) {
      auto u = newUUID();
      EXPECT_TRUE(isUUID4(u)) << u;
      seen.insert(u);
      auto id = newID();
      EXPECT_EQ(id.size(), 36u) << id;
      ids.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(ids.size(), 64u);
  }
}

}  // namespace
}  // namespace halvarine::agent

namespace halvarine::agent {
namespace {

// The loop with the real session and poll: refused upgrades end in polling, which delivers the spool,
// a poll answered 200 brings the session back once the centre takes upgrades again, and a centre
// that falls silent is left after the idle limit for a new session.
TEST_F(PollTest, RefusedUpgradesSwitchToPollingAndBackAndSilenceReconnects) {
  registered();
  segment({obsLine("via-poll")});
  ASSERT_TRUE(ctl("set_fault", {{"ws_refuse_status", 503}}));
  a->chan.seam.jitter = [] { return base::duration(0); };
  auto sessionEnds = [&] { return cap->grep("websocket session ended").size(); };

  auto [lctx, cancel] = base::context::withCancel(ctx);
  std::thread loop([&, lctx = lctx] { runChannel(*a, lctx); });
  for (size_t i = 1; i <= 3; i++) {
    ASSERT_TRUE(testutil::until([&] { return sessionEnds() >= i; })) << "refused upgrade " << i;
    ASSERT_TRUE(clock.waitForPending(1));
    clock.advance(60s);
  }
  ASSERT_TRUE(testutil::until([&] {
    auto ids = obsIDs();
    return std::find(ids.begin(), ids.end(), "via-poll") != ids.end();
  })) << "the fourth pass polls and delivers the spool";
  EXPECT_EQ(events("message").at(0).at("via"), "poll");

  // The poll answered 200 gives the session another try, counted from one again.
  ASSERT_TRUE(testutil::until([&] { return sessionEnds() >= 4; }));
  EXPECT_NE(cap->grep("websocket session ended").back().find("failures=1"), std::string::npos)
      << cap->grep("websocket session ended").back();
  ASSERT_TRUE(ctl("clear_faults"));
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(60s);
  ASSERT_TRUE(cap->waitFor("websocket connected"));

  // A centre that falls silent: the idle limit ends the session and the loop opens another.
  size_t ends = sessionEnds();
  ASSERT_TRUE(ctl("set_fault", {{"ws_silent_after_welcome", true}}));
  clock.advance(45s);
  ASSERT_TRUE(cap->waitFor("websocket peer silent; session closed"));
  ASSERT_TRUE(testutil::until([&] { return sessionEnds() > ends; }));
  EXPECT_NE(cap->grep("websocket session ended").back().find("read idle timeout"), std::string::npos)
      << cap->grep("websocket session ended").back();
  ASSERT_TRUE(clock.waitForPending(1));
  clock.advance(60s);
  EXPECT_TRUE(testutil::until([&] { return cap->grep("websocket connected").size() >= 2; }));

  cancel();
  loop.join();
}

}  // namespace
}  // namespace halvarine::agent
