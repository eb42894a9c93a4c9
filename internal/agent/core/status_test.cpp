/*
 * Checks the status record from its inputs to the printed lines: the sentence on why nothing is
 * sent, the record's building and JSON round trip, the labelled lines, and the pipe with the
 * command that reads it. The first groups of tests call plain functions on hand-made records. The
 * pipe tests run under a temporary platform root, and one of them keeps serveStatus on a second
 * thread while the main thread connects as a client. The last test gathers a record from a real
 * Agent on a fake clock.
 */
#include "internal/agent/core/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/agent.h"
#include "internal/base/json.h"
#include "internal/platform/paths.h"
#include "internal/platform/pipe.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Fills the fields that decide the sentence and the state line and leaves the rest at their
// defaults. The server address and the settings file are fixed because the expected sentences
// quote them.
Status with(std::string phase, std::string detail = "", std::string channel = "", int64_t profile = 0,
            std::string problem = "") {
  Status s;
  s.phase = std::move(phase);
  s.detail = std::move(detail);
  s.server = "https://kyv.example:8443";
  s.channel = std::move(channel);
  s.profile_version = profile;
  s.profile_problem = std::move(problem);
  s.config_file = "/data/agent.conf";
  return s;
}

// The rows also pin which reason wins. A profile problem is told before the missing collection
// list, although the version is 0 in both rows. A channel in use with a profile hides the
// connection error "x", and while enrolling the error "refused" gives no sentence at all.
TEST(WhyNotSending, Rules) {
  struct {
    Status s;
    std::string connErr, want;
  } cases[] = {
      {with("blocked"), "", "The KYV administrator does not accept this server (blocked)"},
      {with("rejected", "wrong tenant"), "",
       "The KYV administrator does not accept this server (rejected): wrong tenant"},
      {with("rejected_expired", "x"), "", "The KYV administrator does not accept this server (rejected_expired): x"},
      {with("pending"), "",
       "Enrolment sent to https://kyv.example:8443; a KYV administrator has to approve this server there"},
      {with("enrolling"), "refused", ""},
      {with("not_enrolled", "the certificate does not match"), "",
       "Cannot enrol with https://kyv.example:8443: the certificate does not match"},
      {with("not_configured"), "",
       "No KYV server is set, so the agent waits and sends nothing. Write the address into /data/agent.conf (server = "
       "\u2026) or run: halvarine-agent set-server <address>"},
      {with("enrolled", "", "websocket", 0, "signature invalid"), "",
       "Connected, but nothing is collected: signature invalid"},
      {with("enrolled", "", "poll"), "",
       "Connected, but KYV has not given this server a collection list yet, so nothing is collected. In KYV: assign a "
       "collection profile to this server (or to its tenant)"},
      {with("enrolled", "", "websocket", 3), "x", ""},
      {with("enrolled"), "timeout", "Cannot reach https://kyv.example:8443: timeout"},
      {with("enrolled"), "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(whyNotSending(c.s, c.connErr), c.want) << c.s.phase;
}

TEST(StatusRecord, BuiltFromItsInputs) {
  statusInputs in;
  in.version = "1.2.3";
  in.dataDir = "/data";
  in.startedAt = base::Time(std::chrono::seconds(1000));
  // 3725 s and 900 ms must give an uptime of 3725: the fraction is cut off, not rounded up.
  in.now = in.startedAt + 3725s + 900ms;
  in.serverOrigin = "https://origin";
  auto s = makeStatus(in);
  // No phase was set in the inputs, so the record falls back to not_enrolled. Without a detail
  // there is no reason to tell, and why stays empty.
  EXPECT_EQ(s.phase, "not_enrolled");
  EXPECT_TRUE(s.why.empty());
  EXPECT_EQ(s.server, "https://origin");
  EXPECT_EQ(s.uptime_s, 3725);
  EXPECT_EQ(stateText(s.phase), "not enrolled");
  auto zero = bj::parse(encodeStatus(s)).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : zero) keys.emplace_back(kv.key());
  // The comparison covers the order as well as the names. Empty strings such as detail, device_id
  // and why are left out, while proxy stays although it is empty, and so do zero numbers and false
  // flags.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "phase", "server", "spool_bytes", "spool_segments",
                                            "profile_version", "reuse_key_version", "osquery_running", "uptime_s",
                                            "proxy", "data_dir", "config_file", "clock_skew_s", "clock_known"}));

  // From here the same inputs are filled further. An address in use takes the place of the server
  // origin that was reported above.
  in.baseURL = "https://in-use";
  in.phase = "enrolled";
  in.channel = "websocket";
  // 1,700,000,000 s after the epoch is 2023-11-14T22:13:20Z; the extra 300 ms must not show in the
  // text.
  in.connectedSince = base::Time(std::chrono::seconds(1'700'000'000)) + 300ms;
  in.monitoringAccounts = {"db/redis-1 (version 1)"};
  in.osquery = statusInputs::osquery_t{"5.1", true, osqueryWarningText("version", "5.2", "5.1")};
  in.profileVersion = 3;
  auto full = makeStatus(in);
  EXPECT_EQ(full.server, "https://in-use");
  EXPECT_EQ(full.connected_since, "2023-11-14T22:13:20Z");
  EXPECT_EQ(full.osquery_warning, "version (expected 5.2, found 5.1)");
  auto back = decodeStatus(encodeStatus(full));
  ASSERT_TRUE(back);
  // Status has no equality operator, so the round trip is judged by encoding both records again: a
  // member lost or changed in decoding makes the texts differ.
  EXPECT_EQ(encodeStatus(*back), encodeStatus(full));
  // A member the reader does not know is skipped, even when it holds an array. A known member of
  // the wrong type, as below, fails the whole decoding.
  auto extra = decodeStatus(R"({"phase":"enrolled","future_member":[1,2]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->phase, "enrolled");
  EXPECT_FALSE(decodeStatus(R"({"spool_bytes":"x"})"));
}

// Returns the first line with this label, from its two leading spaces up to the line break, or an
// empty string when there is none, which the tests use to say that a line must be absent. On a
// last line without a break, find gives npos and substr takes the rest.
std::string line(const std::string& text, const std::string& label) {
  size_t i = text.find("  " + label);
  if (i == std::string::npos) return "";
  return text.substr(i, text.find('\n', i) - i);
}

TEST(StatusLines, EdgeCases) {
  Status s = with("enrolling");
  s.version = "1.0";
  auto t = statusLines(s);
  EXPECT_EQ(t.substr(0, t.find('\n')), "KYV Halvarine Server Agent 1.0");
  EXPECT_EQ(line(t, "state:"), "  state:            enrolling");
  EXPECT_EQ(line(t, "why:"), "");

  s = with("rejected", "wrong tenant");
  // The sentence already ends in "wrong tenant", and the state line for this phase does not repeat
  // it. For not_enrolled below, the detail does stand in brackets on the state line.
  s.why = whyNotSending(s, "");
  EXPECT_EQ(line(statusLines(s), "state:"), "  state:            rejected by the administrator");
  s = with("not_enrolled", "");
  s.detail = "kept";
  EXPECT_EQ(line(statusLines(s), "state:"), "  state:            not enrolled (kept)");
  EXPECT_EQ(line(statusLines(with("quarantined")), "state:"), "  state:            quarantined");

  // A skew of up to 300 s either way prints nothing. 301 s is 5m1s, and -400 s is 6 minutes and 40
  // seconds with the sign kept in front.
  struct {
    int64_t skew;
    std::string want;
  } clocks[] = {
      {300, ""},
      {-300, ""},
      {301,
       "  clock:            differs from the KYV centre by 5m1s \u2014 check the date, time and time zone of this "
       "server"},
      {-400,
       "  clock:            differs from the KYV centre by -6m40s \u2014 check the date, time and time zone of this "
       "server"},
  };
  for (const auto& c : clocks) {
    Status k = with("enrolled");
    k.clock_skew_s = c.skew;
    EXPECT_EQ(line(statusLines(k), "clock:"), c.want) << c.skew;
  }
  Status q = with("enrolled");
  // Sizes are cut down to whole units of 1024 bytes: 1023 gives 0 KB and 2048 gives 2 KB. The line
  // is printed at 0 KB too.
  q.spool_bytes = 1023;
  q.spool_segments = 1;
  EXPECT_EQ(line(statusLines(q), "queued locally:"), "  queued locally:   0 KB in 1 segment(s)");
  q.spool_bytes = 2048;
  EXPECT_EQ(line(statusLines(q), "queued locally:"), "  queued locally:   2 KB in 1 segment(s)");
  EXPECT_EQ(line(statusLines(q), "reuse key:"), "  reuse key:        none");
  q.reuse_key_version = 4;
  // 3605 s is one hour and five seconds; the zero minutes in between are still written.
  q.uptime_s = 3605;
  q.monitoring_accounts = {"a (version 1)", "b (version 2)"};
  auto qt = statusLines(q);
  EXPECT_EQ(line(qt, "reuse key:"), "  reuse key:        4");
  EXPECT_EQ(line(qt, "uptime:"), "  uptime:           1h0m5s");
  EXPECT_EQ(line(qt, "db accounts:"),
            "  db accounts:      a (version 1), b (version 2) (entered in KYV, kept protected here)");
  // A dash takes the place of an empty version, and likewise of the empty device and tenant below.
  EXPECT_EQ(line(qt, "osquery:"), "  osquery:          - stopped");
  EXPECT_EQ(line(qt, "device:"), "  device:           -  tenant -");
  EXPECT_EQ(line(qt, "channel:"), "  channel:          not connected");
}

// The platform root and the peer override belong to the whole process, not to one test. SetUp
// therefore remembers the old root, and TearDown puts it back and drops the override even when a
// failed assertion ended the test early.
class StatusPipe : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"pipetest"};
  void SetUp() override {
    root_ = tmp_.str();
    before_ = platform::platformRoot();
    platform::setPlatformRoot(root_);
    cap_ = std::make_shared<base::captureSink>();
    log_.addSink(cap_);
  }
  void TearDown() override {
    platform::setPeerOverride(std::nullopt);
    platform::setPlatformRoot(before_);
  }
  // Runs the command with both streams going to memory, returns what it printed and hands back the
  // exit code and the error text through the pointers.
  std::string run(const std::vector<std::string>& args, int* code, std::string* errText) {
    char* ob = nullptr;
    char* eb = nullptr;
    size_t on = 0, en = 0;
    FILE* out = open_memstream(&ob, &on);
    FILE* err = open_memstream(&eb, &en);
    *code = runStatus(args, out, err);
    // The buffer pointers and sizes are valid only after the streams are flushed or closed, so
    // both are closed before the strings are built. The buffers belong to the caller and are freed
    // once copied.
    std::fclose(out);
    std::fclose(err);
    std::string o(ob, on), e(eb, en);
    std::free(ob);
    std::free(eb);
    *errText = e;
    return o;
  }
  std::string root_, before_;
  base::logger log_;
  std::shared_ptr<base::captureSink> cap_;
};

TEST_F(StatusPipe, ServesOneRecordPerConnectionToAdministratorsOnly) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root: the pipe admits LocalSystem and Administrators";
  auto [ctx, cancel] = base::context::withCancel(base::context::background());
  // Atomic because the server's thread counts while this thread reads.
  std::atomic<int> calls{0};
  // The context is copied in, but the log and the counter are used by reference, so the thread has
  // to end before they do.
  std::jthread server([&, c = ctx] {
    serveStatus(c, log_, [&] {
      ++calls;
      Status s = with("enrolled", "", "websocket", 2);
      s.version = "9.9";
      return s;
    });
  });
  // Waits for the listener, however long its creation takes on a loaded machine; the limit only
  // keeps a broken test from hanging.
  base::Result<Status> st = base::fail("not yet");
  for (auto giveUp = std::chrono::steady_clock::now() + 60s; !st && std::chrono::steady_clock::now() < giveUp;) {
    st = ReadStatus(base::context::background());
    if (!st) std::this_thread::sleep_for(10ms);  // the listener is being created
  }
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->version, "9.9");
  // A try above may have reached the listener and given up on a loaded machine: count from here.
  const int served = calls.load();

  int code = 0;
  std::string err;
  auto out = run({"-json"}, &code, &err);
  EXPECT_EQ(code, 0);
  // These 20 characters are the opening brace, the line break, two spaces of indent and the
  // version member, which shows both the indented form and the version in first place.
  EXPECT_EQ(out.substr(0, 20), "{\n  \"version\": \"9.9\"");
  EXPECT_TRUE(bj::parse(out).is_object());
  out = run({}, &code, &err);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("  state:            enrolled\n"), std::string::npos);
  EXPECT_EQ(calls.load(), served + 2) << "one record per connection";

  // A caller that is neither LocalSystem nor an administrator.
  platform::setPeerOverride(platform::peerCred{1000, 1000});
  // The -data directory shows up in the settings path of the error text; the pipe's name stays the
  // same.
  out = run({"-data", "/srv/kyv"}, &code, &err);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(err,
            "The agent service does not answer: open \\\\.\\pipe\\halvarine-agent: Access is denied.\n"
            "It is not running, or this command was not started as an administrator (Linux, macOS: sudo).\n"
            "Settings file: /srv/kyv/agent.conf\n"
            "For a full check run: halvarine-agent diagnose\n");
  platform::setPeerOverride(std::nullopt);

  EXPECT_EQ(calls.load(), served + 2) << "nothing for a refused caller";

  // A second server cannot take the name while the first one listens. Its look at whether the
  // name is alive is a connection of its own, which the first server may answer: the count ends
  // above.
  serveStatus(base::context::background(), log_, [] { return Status{}; });
  // The context of this second call does not end, so the call comes back only because the name is
  // taken, and it leaves one warning behind.
  EXPECT_EQ(cap_->grep("status endpoint not available").size(), 1u);

  // The server runs until its context ends, so the cancel has to come before the join, or the join
  // would wait forever. After it nobody listens and a read must fail.
  cancel();
  server.join();
  auto after = ReadStatus(base::context::background());
  EXPECT_FALSE(after);
}

// No server is started here. Wrong flags and -h end with 2 and write to the error stream, while a
// well-formed call that finds no service ends with 1.
TEST_F(StatusPipe, CommandErrors) {
  int code = 0;
  std::string err;
  run({"-nope"}, &code, &err);
  EXPECT_EQ(code, 2);
  EXPECT_NE(err.find("flag provided but not defined: -nope"), std::string::npos);
  run({"-h"}, &code, &err);
  EXPECT_EQ(code, 2);
  EXPECT_NE(err.find("print JSON"), std::string::npos);
  run({}, &code, &err);  // nobody listens
  EXPECT_EQ(code, 1);
  // Compares just the fixed 35-character start, since what follows is the text of the connection
  // error.
  EXPECT_EQ(err.substr(0, 35), "The agent service does not answer: ");
}

TEST_F(StatusPipe, RecordOfAnAgent) {
  base::fakeClock clk;
  Agent::Options o;
  o.clock = &clk;
  auto a = New(log_, root_, "1.0", std::move(o));
  ASSERT_TRUE(a) << a.error().text();
  {
    // Each lock is held for its own block only, so neither is still held when statusOf gathers the
    // record from the same agent.
    base::mutexLock g((*a)->link.addr.addrMu);
    (*a)->link.addr.base = "https://kyv.example:8443";
  }
  {
    base::mutexLock g((*a)->link.devMu);
    (*a)->link.device = store::Device{};
    (*a)->link.device->device_id = "dev-9";
  }
  clk.advance(65s);
  // The callback supplies a channel and a reuse key version that this agent, which has not
  // connected, does not have itself.
  auto s = statusOf(**a, [](statusInputs& in) {
    in.channel = "websocket";
    in.reuseKeyVersion = 2;
  });
  // A stored device does not change the phase: the id is reported while the phase is still
  // not_enrolled.
  EXPECT_EQ(s.phase, "not_enrolled");
  EXPECT_EQ(s.server, "https://kyv.example:8443");
  EXPECT_EQ(s.device_id, "dev-9");
  EXPECT_EQ(s.uptime_s, 65);
  EXPECT_EQ(s.reuse_key_version, 2);
  EXPECT_EQ(s.config_file, root_ + "/agent.conf");
  (*a)->setPhase("enrolled", "");
  // This call passes no callback, so the channel set for the first record is not carried over.
  EXPECT_EQ(statusOf(**a).why, "");  // no channel, no connection error
}

}  // namespace
}  // namespace halvarine::agent
