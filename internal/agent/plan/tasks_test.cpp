#include "internal/agent/plan/tasks.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/fake_services_testutil.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/link/message.h"
#include "internal/agent/plan/grants.h"
#include "internal/agent/spool/agentobs.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"
#include "internal/platform/events.h"
#include "internal/platform/fs_testutil.h"
#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/c05/edkey_testutil.h"

namespace halvarine::agent {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using edKey = halvarine::testutil::edKey;
using testutil::until;

using platform::testutil::onDriveC;

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.addSink(cap_);
    platform::installEventRecorder(events_);
    auto r = New(log_, tmp_.path().string(), "0.1.1117", Agent::Options{&clk_, {}, {}});
    ASSERT_TRUE(r) << r.error().text();
    a_ = std::move(*r);
    {
      base::mutexLock g(a_->stateMu);
      a_->state.nodeKey = "node-1";
    }
    runner_ = std::make_unique<taskRunner>(*a_, &grants_);
    store::SignedProfile p;
    p.keys.task = store::KeyRef{"key-a", keyA_.pub()};
    runner_->setTaskKeys(p);
  }
  void TearDown() override {
    if (runner_) runner_->stop();
    platform::installEventRecorder(nullptr);
  }
  // The event-log warnings written, their texts in order.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& e : events_->events())
      if (e.type == platform::eventType::warning && !e.strings.empty()) out.push_back(e.strings[0]);
    return out;
  }
  bool warned(const std::string& text) {
    auto w = warnings();
    return std::find(w.begin(), w.end(), text) != w.end();
  }

  void grant(std::vector<std::string> tasks, bool raw) {
    grant::Grant g;
    g.publisher = "kyv";
    g.tasks = std::move(tasks);
    g.raw_fetch = raw;
    g.osquery_tables.named = true;
    g.osquery_tables.byTable["processes"] = grant::starList{true, {}};
    grants_.grants.store(std::make_shared<const grant::Set>(std::map<std::string, grant::Grant>{{"kyv", g}}));
  }
  void setTenant(const std::string& t) {
    base::mutexLock g(a_->link.devMu);
    store::Device d;
    d.tenant_id = t;
    a_->link.device = d;
  }

  std::string expiry(base::duration d) { return base::rfc3339(clk_.now() + d); }
  std::string core(const std::string& id, const std::string& type, const std::string& args = "{}",
                   const std::string& extra = "") {
    bj::object o;
    return R"({"task_id":)" + bj::serialize(bj::value(id)) + R"(,"tenant_id":"t-1","node_key":"node-1","type":)" +
           bj::serialize(bj::value(type)) + R"(,"args":)" + args + R"(,"expires_at":")" + expiry(1h) + "\"" + extra +
           "}";
  }
  std::string wire(const std::string& core, const edKey& key, const std::string& keyId = "key-a",
                   const std::string& alg = "Ed25519") {
    auto input = c05::DocumentInput(kTaskSigTag, core);
    EXPECT_TRUE(input);
    bj::object sig{{"alg", alg}, {"key_id", keyId}, {"value", key.sign(*input)}};
    return R"({"core":)" + core + R"(,"signature":)" + bj::serialize(sig) + "}";
  }
  // The acknowledgements on the outbox, in order.
  std::vector<bj::object> acks() {
    std::vector<bj::object> out;
    while (auto m = a_->chan.outbox.tryPop()) {
      EXPECT_EQ(m->T, "task_ack");
      out.push_back(bj::parse(m->Body).as_object());
    }
    return out;
  }
  std::vector<bj::object> taskObs() {
    std::vector<bj::object> out;
    for (auto& s : a_->chan.spool->NextN(1000, 0, nullptr).segs) {
      for (auto& l : s.Lines) out.push_back(bj::parse(l).as_object());
      fs::remove(s.Path);
    }
    return out;
  }
  // Runs one task to its end on this thread and gives its observation.
  bj::object run(const std::string& coreText) {
    auto c = decodeTaskCore(coreText);
    EXPECT_TRUE(c);
    runner_->runTask(base::context::background(clk_), *c);
    auto obs = taskObs();
    EXPECT_EQ(obs.size(), 1u);
    return obs.empty() ? bj::object{} : obs[0];
  }
  fs::path file(const std::string& name, const std::string& content) {
    auto p = tmp_.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  halvarine::testutil::tempDir tmp_{"tasks-test"};
  base::fakeClock clk_;
  base::logger log_{clk_};
  std::shared_ptr<base::captureSink> cap_ = std::make_shared<base::captureSink>();
  std::shared_ptr<platform::eventRecorder> events_ = std::make_shared<platform::eventRecorder>();
  std::unique_ptr<Agent> a_;
  grantState grants_{2};
  std::unique_ptr<taskRunner> runner_;
  edKey keyA_, keyB_;
};

TEST_F(TasksTest, VerificationRefusesEachFaultWithItsCode) {
  setTenant("t-1");
  auto good = core("t-ok", "diagnose");
  struct testCase {
    std::string name, text, reason;
  };
  std::string expired = R"({"task_id":"t-exp","tenant_id":"t-1","node_key":"node-1","type":"diagnose","expires_at":")" +
                        expiry(-1s) + "\"}";
  const std::string forged = "x\\x0alevel=error msg=forged";
  std::vector<testCase> cases = {
      {"no task id", wire(R"({"type":"diagnose"})", keyA_), "KYV-E-TASK-SCHEMA: core unreadable"},
      {"no core", R"({"signature":{}})", "KYV-E-TASK-SCHEMA: core unreadable"},
      {"not json", "{", "KYV-E-TASK-SCHEMA: core unreadable"},
      {"algorithm", wire(good, keyA_, "key-a", "RS256"), "KYV-E-TASK-SIGNATURE: alg RS256"},
      {"unknown key", wire(good, keyA_, "key-z"), "KYV-E-TASK-SIGNATURE: unknown key id key-z"},
      {"other signer", wire(good, keyB_), "KYV-E-TASK-SIGNATURE: signature does not verify"},
      {"another node",
       wire(R"({"task_id":"t-n","tenant_id":"t-1","node_key":"node-2","type":"diagnose","expires_at":")" + expiry(1h) +
                "\"}",
            keyA_),
       "KYV-E-TASK-TARGET: task is for another node"},
      {"another tenant",
       wire(R"({"task_id":"t-t","tenant_id":"t-2","node_key":"node-1","type":"diagnose","expires_at":")" + expiry(1h) +
                "\"}",
            keyA_),
       "KYV-E-TASK-TENANT: task is for another tenant"},
      {"expired", wire(expired, keyA_), "KYV-E-TASK-EXPIRED: expires_at " + expiry(-1s)},
      {"unknown type", wire(core("t-u", "format_disk"), keyA_), "KYV-E-TASK-TYPE: format_disk"},
      // A type this build does not run is refused as unknown, as its capabilities say.
      {"type not run here", wire(core("t-r", "read"), keyA_), "KYV-E-TASK-TYPE: read"},
      // The echoed field is bounded and its control characters escaped.
      {"forged line", wire(core("t-f", "x\nlevel=error msg=forged" + std::string(300, 'y')), keyA_),
       "KYV-E-TASK-TYPE: " + forged + std::string(128 - forged.size(), 'y') + "…"},
  };
  for (const auto& c : cases) {
    runner_->onTask(base::context::background(clk_), c.text);
    auto got = acks();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].at("result"), "rejected") << c.name;
    EXPECT_EQ(got[0].at("reason").as_string(), c.reason) << c.name;
  }
  // A task is still valid at the instant of its expiry.
  std::string atExpiry =
      R"({"task_id":"t-edge","tenant_id":"t-1","node_key":"node-1","type":"diagnose","expires_at":")" + expiry(0s) +
      "\"}";
  runner_->onTask(base::context::background(clk_), wire(atExpiry, keyA_));
  auto got = acks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("result"), "accepted");
  EXPECT_FALSE(got[0].contains("reason"));
  // Each refusal is a warning in the log and in the event log, naming the task and the reason.
  EXPECT_EQ(cap_->grep("task rejected").size(), cases.size());
  EXPECT_EQ(cap_->grep(R"(task rejected" task_id=t-t reason="KYV-E-TASK-TENANT: task is for another tenant")").size(),
            1u);
  EXPECT_EQ(warnings().size(), cases.size());
  EXPECT_TRUE(warned("Task t-t rejected: KYV-E-TASK-TENANT: task is for another tenant")) << warnings().size();
  EXPECT_TRUE(warned("Task  rejected: KYV-E-TASK-SCHEMA: core unreadable"));
}

TEST_F(TasksTest, TheSignatureCoversTheCoreAsWrittenAndTheNextKeyWinsASharedId) {
  // Escapes and spacing as the centre wrote them: re-encoding the core would not verify.
  std::string odd = R"({ "task_id" : "t-raw", "tenant_id":"t-1", "node_key":"node-1", "type":"diagnose",
                         "args": {"lines": 10, "path": "\u0043:\/x"}, "expires_at":")" +
                    expiry(1h) + "\"}";
  auto v = runner_->verifyTask(*decodeTaskWire(wire(odd, keyA_)));
  EXPECT_EQ(v.reason, "");
  ASSERT_TRUE(v.core);
  EXPECT_EQ(v.core->task_id, "t-raw");

  // The channel message keeps the raw task text, also inside a poll answer's messages.
  std::string w = wire(odd, keyA_);
  auto m = decodeMessage(R"({"t":"task","task":)" + w + "}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Task, w);
  auto poll = decodeMessage(R"({"messages":[{"t":"ack","id":"x"},{"t":"task","task":)" + w + "}]}");
  ASSERT_TRUE(poll);
  ASSERT_EQ(poll->Messages.size(), 2u);
  EXPECT_EQ(poll->Messages[1].Task, w);
  EXPECT_EQ(runner_->verifyTask(*decodeTaskWire(poll->Messages[1].Task)).reason, "");

  store::SignedProfile p;
  p.keys.task = store::KeyRef{"shared", keyA_.pub()};
  p.keys.task_next = store::KeyRef{"shared", keyB_.pub()};
  runner_->setTaskKeys(p);
  auto c = core("t-k", "diagnose");
  EXPECT_EQ(runner_->verifyTask(*decodeTaskWire(wire(c, keyA_, "shared"))).reason,
            "KYV-E-TASK-SIGNATURE: signature does not verify");
  EXPECT_EQ(runner_->verifyTask(*decodeTaskWire(wire(c, keyB_, "shared"))).reason, "");
  // Keys that are not 32 bytes of padded base64 are skipped.
  p.keys.task = store::KeyRef{"short", base::base64Std("abc")};
  p.keys.task_next = store::KeyRef{"", keyB_.pub()};
  runner_->setTaskKeys(p);
  EXPECT_TRUE(runner_->taskKeys().empty());
}

TEST_F(TasksTest, ReplayAndCancelBooksHoldAcrossARestart) {
  auto ctx = base::context::background(clk_);
  auto t1 = wire(core("t-1", "diagnose"), keyA_);
  runner_->onTask(ctx, t1);
  runner_->onTask(ctx, t1);
  auto got = acks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("result"), "accepted");
  EXPECT_EQ(got[1].at("reason"), "KYV-E-TASK-REPLAY: task_id already seen");
  runner_->stop();

  // Cancelled before it arrived: refused for a day, and not claimed.
  runner_->cancelTask("t-2");
  auto t2 = wire(core("t-2", "diagnose"), keyA_);
  runner_->onTask(ctx, t2);
  got = acks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("reason"), "KYV-E-TASK-CANCELLED: the task was cancelled before it arrived");
  EXPECT_TRUE(cap_->grep("Task t-2 rejected").empty());

  // A new runner over the same data folder: the books are read back from disk.
  runner_ = std::make_unique<taskRunner>(*a_, &grants_);
  store::SignedProfile p;
  p.keys.task = store::KeyRef{"key-a", keyA_.pub()};
  runner_->setTaskKeys(p);
  runner_->onTask(ctx, t1);
  runner_->onTask(ctx, t2);
  got = acks();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("reason"), "KYV-E-TASK-REPLAY: task_id already seen");
  EXPECT_EQ(got[1].at("reason"), "KYV-E-TASK-CANCELLED: the task was cancelled before it arrived");
  auto replay = bj::parse(testutil::readFile(tmp_.path() / "tasks" / "replay.json")).as_object();
  EXPECT_EQ(replay.size(), 1u);
  EXPECT_TRUE(replay.contains("t-1"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "tasks" / "replay.json.tmp"));
  EXPECT_EQ(fs::status(tmp_.path() / "tasks").permissions() & fs::perms::all, fs::perms::owner_all);

  // A day later the cancel note has run out; the task, still valid, is then taken.
  clk_.advance(86'401s);
  auto t3 =
      R"({"task_id":"t-2","tenant_id":"t-1","node_key":"node-1","type":"diagnose","expires_at":")" + expiry(1h) + "\"}";
  runner_->onTask(ctx, wire(t3, keyA_));
  got = acks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("result"), "accepted");
}

// The replay book is never read cut (an unexpired task would run again) nor written larger than
// it can be read, and a task id has a bound.
TEST_F(TasksTest, TheReplayBookIsReadWholeOrTasksAreRefused) {
  auto ctx = base::context::background(clk_);
  auto reason = [&](const std::string& text) {
    runner_->onTask(ctx, text);
    auto got = acks();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? std::string() : std::string(got[0].contains("reason") ? got[0].at("reason").as_string() : "");
  };
  auto replay = tmp_.path() / "tasks" / "replay.json";
  fs::create_directories(replay.parent_path());

  EXPECT_EQ(reason(wire(core(std::string(257, 'i'), "diagnose"), keyA_)),
            "KYV-E-TASK-SCHEMA: task_id is longer than 256 bytes");
  EXPECT_EQ(reason(wire(core(std::string(256, 'i'), "diagnose"), keyA_)), "");

  // Larger than may be read: t-old, claimed in it, is not run again, and nothing else runs.
  runner_ = std::make_unique<taskRunner>(*a_, &grants_);
  store::SignedProfile p;
  p.keys.task = store::KeyRef{"key-a", keyA_.pub()};
  runner_->setTaskKeys(p);
  int64_t later = base::unixSeconds(clk_.now() + 1h);
  std::ofstream(replay) << R"({"t-old":)" << later << R"(,"pad":")" << std::string(kTaskBookMax, 'p') << R"("})";
  const std::string unreadable =
      "KYV-E-TASK-REPLAY: the replay book tasks\\replay.json cannot be read; tasks are refused until it is repaired "
      "or removed";
  EXPECT_EQ(reason(wire(core("t-old", "diagnose"), keyA_)), unreadable);
  EXPECT_EQ(reason(wire(core("t-new", "diagnose"), keyA_)), unreadable);
  EXPECT_EQ(cap_->grep("replay book unreadable; tasks are refused until it is repaired or removed").size(), 1u);
  EXPECT_TRUE(warned("Task t-new rejected: " + unreadable));
  // Repaired: taken again.
  std::ofstream(replay, std::ios::trunc) << R"({"t-old":)" << later << "}";
  EXPECT_EQ(reason(wire(core("t-old", "diagnose"), keyA_)), "KYV-E-TASK-REPLAY: task_id already seen");
  EXPECT_EQ(reason(wire(core("t-new", "diagnose"), keyA_)), "");

  // A book that one more id would make too large to read is not written: the task is refused.
  runner_ = std::make_unique<taskRunner>(*a_, &grants_);
  runner_->setTaskKeys(p);
  std::ofstream(replay, std::ios::trunc) << R"({")" << std::string(kTaskBookMax - 20, 'k') << R"(":)" << later << "}";
  auto size = fs::file_size(replay);
  EXPECT_EQ(reason(wire(core("t-full", "diagnose"), keyA_)),
            "KYV-E-TASK-REPLAY: the replay book is full; the task can come again once earlier tasks expired");
  EXPECT_EQ(fs::file_size(replay), size);

  // Likewise a cancel note that would make the cancel book too large to read back: the notes on
  // disk stay, and the log says this one is not kept.
  auto cancelled = tmp_.path() / "tasks" / "cancelled.json";
  std::ofstream(cancelled) << R"({")" << std::string(kTaskBookMax - 20, 'c') << R"(":)" << later << "}";
  size = fs::file_size(cancelled);
  runner_->cancelTask("t-late");
  EXPECT_EQ(fs::file_size(cancelled), size);
  EXPECT_EQ(cap_->grep(R"(cancel book full; the cancel note is not kept" task_id=t-late)").size(), 1u);
  runner_->stop();
}

// A task whose arguments nest deeper than the message parser goes: the session reads on, and the
// task alone is refused, named by its id.
TEST_F(TasksTest, ATaskNestedTooDeepIsRefusedAlone) {
  std::string deep = std::string(3000, '[') + std::string(3000, ']');
  std::string c = R"({"task_id":"t-deep","tenant_id":"t-1","node_key":"node-1","type":"diagnose","args":)" + deep +
                  R"(,"expires_at":")" + expiry(1h) + "\"}";
  std::string w = R"({"core":)" + c + R"(,"signature":{"alg":"Ed25519","key_id":"key-a","value":"AAAA"}})";
  auto m = decodeMessage(R"({"t":"task","id":"m-1","task":)" + w + "}");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->T, "task");
  EXPECT_EQ(m->ID, "m-1");
  EXPECT_EQ(m->Task, w);
  auto poll = decodeMessage(R"({"messages":[{"t":"ack","id":"x"},{"t":"task","task":)" + w +
                            R"(},{"t":"task_cancel","task_id":"t-9"}]})");
  ASSERT_TRUE(poll) << poll.error().text();
  ASSERT_EQ(poll->Messages.size(), 3u);
  EXPECT_EQ(poll->Messages[0].T, "ack");
  EXPECT_EQ(poll->Messages[1].Task, w);
  EXPECT_EQ(poll->Messages[2].TaskID, "t-9");
  runner_->onTask(base::context::background(clk_), m->Task);
  auto got = acks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (bj::object{{"task_id", "t-deep"},
                                {"result", "rejected"},
                                {"reason", "KYV-E-TASK-SCHEMA: core nested deeper than 256 levels"}}));
  // What is not JSON stays refused.
  EXPECT_FALSE(decodeMessage(R"({"t":"task","task":)" + deep.substr(1) + "}"));
}

TEST_F(TasksTest, DiagnoseRunsWithoutGrantsAndGatedTypesAreRefused) {
  auto obs = run(core("t-d", "diagnose"));
  EXPECT_EQ(obs.at("status"), "ok");
  EXPECT_EQ(obs.at("source").at("kind"), "task");
  EXPECT_EQ(obs.at("source").at("task_id"), "t-d");
  EXPECT_EQ(obs.at("source").at("task_kind"), "diagnose");
  EXPECT_EQ(obs.at("confirmed_at"), obs.at("collected_at"));
  EXPECT_TRUE(obs.at("data").at("report").is_string());
  EXPECT_TRUE(obs.at("data").at("took_ms").is_int64());

  auto f = file("a.log", "one\n");
  struct testCase {
    std::string type, args, reason, error;
  };
  std::vector<testCase> cases = {
      {"tail_log", "", "permission_boundary", "tail_log is outside the kyv grant"},
      {"fetch_file", R"({"path":"C:\\x"})", "permission_boundary", "fetch_file is outside the kyv grant"},
      {"live_query", R"({"sql":"select 1"})", "permission_boundary", "live_query is outside the kyv grant"},
      {"live_query", R"({"sql":"  "})", "invalid_value", "sql required"},
      {"fetch_file", R"({})", "invalid_value", "path required"},
  };
  cases[0].args = bj::serialize(bj::object{{"path", onDriveC(f)}});
  for (const auto& c : cases) {
    auto o = run(core("t-" + c.type, c.type, c.args));
    EXPECT_EQ(o.at("status"), "error") << c.type << c.args;
    EXPECT_EQ(o.at("reason_code").as_string(), c.reason) << c.type << c.args;
    ASSERT_TRUE(o.contains("errors"));
    EXPECT_EQ(o.at("errors").at(0).as_string(), c.error);
  }
  // With the grant, a query passes the gate and, without osquery in the build, meets none.
  grant({"live_query"}, false);
  a_->osq = std::make_unique<nullOsqueryServices>();
  auto q = run(core("t-q", "live_query", R"({"sql":"select name from processes"})"));
  EXPECT_EQ(q.at("reason_code"), "not_installed");
  EXPECT_EQ(q.at("errors").at(0), "osquery is not running");
  auto outside = run(core("t-q2", "live_query", R"({"sql":"delete from processes"})"));
  EXPECT_EQ(outside.at("reason_code"), "permission_boundary");
  EXPECT_TRUE(outside.at("errors").at(0).as_string().starts_with("sql refused: ")) << bj::serialize(outside);
}

TEST_F(TasksTest, LiveQueryAsksTheSupervisorWithinItsLimit) {
  grant({"live_query"}, false);
  auto own = std::make_unique<testutil::recordingOsquery>();
  auto* osq = own.get();
  a_->osq = std::move(own);
  // The task's limit while the supervisor allows it, else the smaller of the supervisor's and 10 s.
  struct {
    int64_t timeoutS;
    base::duration supervisor, want;
  } limits[] = {{0, 60s, 10s}, {0, 5s, 5s}, {30, 60s, 30s}, {30, 20s, 10s}, {-4, 60s, 10s}};
  int n = 0;
  for (const auto& c : limits) {
    osq->limit = c.supervisor;
    auto o = run(core("t-l" + std::to_string(++n), "live_query",
                      R"({"sql":"select name from processes","timeout_s":)" + std::to_string(c.timeoutS) + "}"));
    EXPECT_NE(o.at("status"), "error") << bj::serialize(o);
    base::mutexLock g(osq->mu);
    ASSERT_FALSE(osq->queryLimits.empty());
    EXPECT_EQ(osq->queryLimits.back(), c.want) << c.timeoutS << " " << c.supervisor.count();
  }

  struct {
    const char* name;
    std::function<base::Result<std::vector<osqRow>>()> answer;
    const char* status;
    const char* reason;
    int64_t rowCount;
    size_t kept;
  } cases[] = {
      {"rows",
       [] {
         return std::vector<osqRow>{{{"name", "svchost.exe"}, {"pid", "4"}}};
       },
       "ok", "", 1, 1},
      {"cut",
       [] {
         return std::vector<osqRow>(10'001, osqRow{{"name", "x"}});
       },
       "partial", "quota_exceeded", 10'001, 10'000},
      {"timeout",
       []() -> base::Result<std::vector<osqRow>> {
         return base::fail(base::Error("osquery query timed out: no answer within 10s; osqueryd restarted to stop it",
                                       errQueryTimedOut()));
       },
       "error", "timeout", -1, 0},
      {"failed",
       []() -> base::Result<std::vector<osqRow>> {
         return base::fail(base::Error("osquery query failed: no such table: nope", errQueryFailed()));
       },
       "error", "source_unreadable", -1, 0},
  };
  for (const auto& c : cases) {
    osq->answer = [&](const base::context&, const std::string&, base::duration) { return c.answer(); };
    auto o = run(core(std::string("t-") + c.name, "live_query", R"({"sql":"select name from processes"})"));
    EXPECT_EQ(o.at("status"), c.status) << c.name << bj::serialize(o);
    if (*c.reason) {
      EXPECT_EQ(o.at("reason_code"), c.reason) << c.name;
    }
    const auto& d = o.at("data").as_object();
    if (c.rowCount < 0) {
      EXPECT_FALSE(d.contains("rows")) << c.name;
      continue;
    }
    EXPECT_EQ(d.at("row_count").as_int64(), c.rowCount) << c.name;
    EXPECT_EQ(d.at("rows").as_array().size(), c.kept) << c.name;
    EXPECT_EQ(d.contains("truncated"), c.kept < size_t(c.rowCount)) << c.name;
  }
}

TEST_F(TasksTest, TailGivesTheLastLinesMasked) {
  grant({"tail_log"}, false);
  std::string many;
  for (int i = 0; i < 300; ++i) many += "line " + std::to_string(i) + "\r\n";
  struct testCase {
    std::string name, content;
    int64_t lines;
    std::vector<std::string> want;  // empty: only the count is checked
    int64_t count;
  };
  std::vector<testCase> cases = {
      {"crlf", "a\r\nb\r\nc\r\n", 2, {"b", "c"}, 2},
      {"no line feed", "\xEF\xBB\xBFonly", 5, {"only"}, 1},
      {"zero lines", many, 0, {}, 200},
      {"too many lines", many, 9000, {}, 200},
      {"invalid utf-8", "x\xff\xfey\n", 1, {"x\xEF\xBF\xBDy"}, 1},
      {"empty", "", 3, {}, 0},
  };
  for (const auto& c : cases) {
    auto f = file("tail.log", c.content);
    auto o =
        run(core("t-tail-" + c.name, "tail_log", bj::serialize(bj::object{{"path", onDriveC(f)}, {"lines", c.lines}})));
    EXPECT_EQ(o.at("status"), "ok") << c.name << bj::serialize(o);
    const auto& d = o.at("data").as_object();
    EXPECT_EQ(d.at("line_count").as_int64(), c.count) << c.name;
    EXPECT_EQ(d.at("size").as_int64(), int64_t(c.content.size())) << c.name;
    if (!c.want.empty()) {
      std::vector<std::string> got;
      for (auto& l : d.at("lines").as_array()) got.emplace_back(l.as_string());
      EXPECT_EQ(got, c.want) << c.name;
    }
    if (c.count == 200) {
      EXPECT_EQ(d.at("lines").as_array().back(), "line 299") << c.name;
    }
    EXPECT_EQ(o.at("subject").at("path").as_string(), onDriveC(f)) << c.name;
  }
  // A secret in a tailed line leaves masked.
  auto f = file("app.log", "start\npassword=Tr0ub4dor&3xyz\n");
  auto o = run(core("t-tail-secret", "tail_log", bj::serialize(bj::object{{"path", onDriveC(f)}})));
  std::string text = bj::serialize(o.at("data"));
  EXPECT_EQ(text.find("Tr0ub4dor"), std::string::npos) << text;
  EXPECT_FALSE(o.at("masked").as_array().empty());
}

std::string utf16le(const std::string& ascii) {
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST_F(TasksTest, FetchRefusesKeysRawAndFilesOverTheLimit) {
  grant({"fetch_file"}, true);
  std::string pem =
      "-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEA\n-----END PRIVATE KEY-----\n";
  std::string pfx("\x30\x82\x0a\x1e\x02\x01\x03\x30\x82\x09\xe4", 11);
  pfx += std::string(64, 'z');
  std::string jks("\xfe\xed\xfe\xed\x00\x00\x00\x02", 8);
  auto raw = [](const std::string& by) { return R"(,"raw":true,"requested_by":")" + by + "\""; };
  std::string settings;
  for (int i = 0; i < 60; ++i) settings += "setting" + std::to_string(i) + " = value\n";
  struct testCase {
    std::string name, file, content, args, extra, reason, error;
  };
  std::vector<testCase> cases = {
      {"pem raw", "server.key", pem, "", raw("ops@example"), "permission_boundary",
       "a private key or key store file is never fetched unmasked; the masked fetch gives its summary"},
      // Named as nothing in particular: refused by its content.
      {"pfx raw", "backup.dat", pfx, "", raw("ops@example"), "permission_boundary",
       "a private key or key store file is never fetched unmasked; the masked fetch gives its summary"},
      {"jks raw", "store.bin", jks, "", raw("ops@example"), "permission_boundary",
       "a private key or key store file is never fetched unmasked; the masked fetch gives its summary"},
      {"raw without requester", "a.txt", "hello", "", R"(,"raw":true)", "invalid_value",
       "raw fetch needs requested_by"},
      {"over the limit", "big.txt", std::string(100, 'x'), R"(,"max_bytes":10)", "", "quota_exceeded",
       "file is 100 bytes, limit 10"},
      {"a folder", "", "", "", "", "invalid_value", "path is a directory"},
      {"missing", "nothing-here", "", "", "", "not_found", ""},
      // No centre to upload to: the transport failure names no cause.
      {"no centre", "plain.txt", "hello world\n", "", "", "source_unreadable", "upload failed"},
      // The limit asked for is bounded by the agent's own (the file is sparse: nothing is read).
      {"above the agent's limit", "huge.bin", "", R"(,"max_bytes":104857600)", "", "quota_exceeded",
       "file is 62914560 bytes, limit 52428800"},
      {"binary, masked", "blob.bin",
       std::string("\x7f"
                   "ELF\0\0\0\0\xc3\x28",
                   10) +
           std::string(200, '\x01'),
       "", "", "masked", "binary file: only a raw fetch returns it"},
      // A key saved as UTF-16 text, its block after a page of settings.
      {"utf-16 key raw", "notes.txt", utf16le(settings + pem), "", raw("ops@example"), "permission_boundary",
       "a private key or key store file is never fetched unmasked; the masked fetch gives its summary"},
  };
  for (const auto& c : cases) {
    fs::path p = c.file.empty() ? tmp_.path() : (c.name == "missing" ? tmp_.path() / c.file : file(c.file, c.content));
    if (c.file == "huge.bin") fs::resize_file(p, 60 << 20);
    std::string args = R"({"path":)" + bj::serialize(bj::value(onDriveC(p))) + c.args + "}";
    auto o = run(core("t-f-" + c.name, "fetch_file", args, c.extra));
    EXPECT_EQ(o.at("status"), "error") << c.name;
    EXPECT_EQ(o.at("reason_code").as_string(), c.reason) << c.name << bj::serialize(o);
    if (!c.error.empty()) {
      EXPECT_EQ(o.at("errors").at(0).as_string(), c.error) << c.name;
    }
    EXPECT_FALSE(o.contains("raw")) << c.name;
    if (c.name == "over the limit") {
      EXPECT_EQ(o.at("data").at("size"), 100);
      EXPECT_TRUE(o.at("data").as_object().contains("took_ms"));
    }
  }
  EXPECT_TRUE(cap_->grep("UNMASKED FETCH").empty());
  EXPECT_TRUE(warnings().empty());

  // A raw fetch of any other file is logged and written to the event log before its upload.
  auto plain = file("plain.txt", "hello world\n");
  auto u = run(core("t-f-unmasked", "fetch_file", R"({"path":)" + bj::serialize(bj::value(onDriveC(plain))) + "}",
                    raw("ops@example")));
  EXPECT_EQ(u.at("errors").at(0), "upload failed");
  EXPECT_EQ(cap_->grep(R"(msg="UNMASKED FETCH" task_id=t-f-unmasked)").size(), 1u);
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{"Unmasked fetch of " + onDriveC(plain) + " requested by ops@example"}));

  // A file stamped after 2262 (past the span of a 64-bit count of nanoseconds) keeps its date.
  timespec stamps[2] = {{10'000'000'000, 0}, {10'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, plain.c_str(), stamps, 0), 0);
  auto late = run(core("t-f-2286", "fetch_file", R"({"path":)" + bj::serialize(bj::value(onDriveC(plain))) + "}"));
  EXPECT_EQ(late.at("data").at("mtime"), "2286-11-20T17:46:40Z") << bj::serialize(late);

  // A masked fetch of a key file reports its summary and uploads nothing.
  auto key = file("id.pem", pem);
  auto o = run(core("t-f-masked-key", "fetch_file", R"({"path":)" + bj::serialize(bj::value(onDriveC(key))) + "}"));
  EXPECT_EQ(o.at("status"), "ok") << bj::serialize(o);
  EXPECT_EQ(o.at("files").at(0).at("file_class"), "summary");
  EXPECT_FALSE(o.at("data").as_object().contains("file_ref"));
  EXPECT_EQ(bj::serialize(o).find("MIIBVQ"), std::string::npos);
}

// A text the engine masks with its generic finders is masked a piece at a time as it is read; the
// answer is the one the whole file masked at once gives, wherever the pieces end.
TEST_F(TasksTest, AFetchMaskedPieceByPieceIsTheWholeFileMasked) {
  std::string log;
  for (int i = 0; i < 400; ++i) {
    log += "10.0.0." + std::to_string(i % 250) +
           " - - [02/Nov/2026:10:00:00 +0000] \"GET /api/orders?page=" + std::to_string(i) +
           (i % 7 == 0 ? "&password=Zq" + std::to_string(i) + "x!Fw8pLm" : "") + " HTTP/1.1\" 200 512\r\n";
    if (i == 100) log += "auth=Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJlc2ln\n";
    if (i == 150)
      log +=
          "dump: -----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf\n"
          "9Cnzj4p4WGeKLs1Pt8QuKUpRKfFLfRYC9AIKjbJTWit+CqvjWYzvQwECAwEAAQ\n-----END RSA PRIVATE KEY-----\n";
    if (i == 200) log += std::string(3000, 'L') + " user=app password=L0ngLine-Secret-77\n";
    if (i == 300) log += "bad bytes \xff\xfe here password=Inv4lid-Bytes-Secret\n";
  }
  auto p = file("access.log", log);
  obsHub* hub = obsHubOf(*a_);
  ASSERT_NE(hub, nullptr);
  auto wholeB = hub->beginObs("task");
  auto whole = wholeB.fileContent(0, onDriveC(p), std::string_view(log), "", false);
  ASSERT_FALSE(whole.err);
  EXPECT_EQ(whole.content.find("Zq7x!Fw8pLm"), std::string::npos);
  EXPECT_EQ(whole.content.find("MIIBOgIBAAJBAKj34"), std::string::npos);
  for (size_t piece : {size_t(64), size_t(1000), size_t(4096), size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    auto b = hub->beginObs("task");
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto got = taskRunner::maskPieces(b, fd, onDriveC(p), "", int64_t(log.size()), 1 << 20, piece);
    ::close(fd);
    EXPECT_FALSE(got.tooBig || got.binary || got.readErr);
    EXPECT_EQ(got.bytes, int64_t(log.size()));
    EXPECT_EQ(got.text, whole.content);
    EXPECT_EQ(got.encoding, whole.encoding);
    EXPECT_EQ(got.coverage, whole.coverage);
    EXPECT_EQ(got.fileClass, whole.fileClass);
    EXPECT_EQ(b.o.Summaries().size(), wholeB.o.Summaries().size());
  }
  // Past the limit, and bytes that are not text with a zero byte among them.
  auto b = hub->beginObs("task");
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(taskRunner::maskPieces(b, fd, onDriveC(p), "", int64_t(log.size()), 1000, 64).tooBig);
  ::close(fd);
  auto bin = file("blob.log", "text\n" + std::string(5000, 'x') + std::string("\n\xff\0\n", 4));
  fd = ::open(bin.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(taskRunner::maskPieces(b, fd, onDriveC(bin), "", 5008, 1 << 20, 64).binary);
  ::close(fd);
}

TEST_F(TasksTest, TheUploadRefusesAPathThatWouldSplitTheHeader) {
  auto r = runner_->uploadFile(base::context::background(clk_), "t/1", "x", std::string(64, 'a'), "C:\\a\r\nX-Evil: 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(taskReason(r.error()), "invalid_value");
}

TEST_F(TasksTest, KeyStoresAreKnownByContentAndReasonsByCause) {
  struct testCase {
    std::string name, data;
    bool key;
  };
  std::vector<testCase> cases = {
      {"openssh", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n", true},
      {"rsa in text", "config\n-----BEGIN RSA PRIVATE KEY-----\nMII=\n", true},
      {"certificate", "-----BEGIN CERTIFICATE-----\nMII=\n", false},
      {"jceks", std::string("\xce\xce\xce\xce\0\0\0\2", 8), true},
      {"bks", std::string("\0\0\0\2\0\0\0\x14", 8) + std::string(20, 's'), true},
      {"text", "hello world", false},
      {"der certificate", std::string("\x30\x82\x01\x0a\x30\x82\x00\xf0", 8) + std::string(8, 'c'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyStoreContent(c.data), c.key) << c.name;

  EXPECT_EQ(taskReason(taskError("quota_exceeded", "x")), "quota_exceeded");
  EXPECT_EQ(taskReason(base::wrap("open", taskError("invalid_value", "y"))), "invalid_value");
  EXPECT_EQ(taskReason(base::Error::path("open", "C:\\x", ENOENT)), "not_found");
  EXPECT_EQ(taskReason(base::Error::path("open", "C:\\x", EACCES)), "access_denied");
  EXPECT_EQ(taskReason(base::wrap("query", base::errDeadlineExceeded())), "timeout");
  EXPECT_EQ(taskReason(base::wrap("live query", errQueryTimedOut())), "timeout");
  EXPECT_EQ(taskReason(base::Error("osquery query timed out")), "source_unreadable") << "by identity, not by text";
  EXPECT_EQ(taskReason(base::Error("boom")), "source_unreadable");

  recordBudget b;
  EXPECT_TRUE(b.fits(nullptr, bj::value(std::string(1'000'000, 'a')), -1));
  EXPECT_FALSE(b.fits(nullptr, bj::value(std::string(600'000, 'a')), -1));
}

// A loopback port that takes connections and never answers them: a diagnose task's connection
// test to it hangs in the TLS handshake until the task's context ends.
class silentPort {
 public:
  silentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    port_ = ntohs(a.sin_port);
  }
  ~silentPort() {
    for (int c : conns_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Takes the next connection and waits for the first bytes of its handshake.
  bool takeHello() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    conns_.push_back(c);
    pollfd q{c, POLLIN, 0};
    char buf[512];
    return ::poll(&q, 1, 60'000) == 1 && ::recv(c, buf, sizeof buf, 0) > 0;
  }

 private:
  int fd_ = -1, port_ = 0;
  bool ok_ = false;
  std::vector<int> conns_;
};

TEST_F(TasksTest, AThirdTaskWaitsForAPlaceAndStartsWhenOneEnds) {
  grant({"tail_log"}, false);
  silentPort centre;
  ASSERT_TRUE(centre.ok());
  std::ofstream(configPath(tmp_.path().string())) << "server = 127.0.0.1\nport = " << centre.port() << "\n";
  auto bg = base::context::background(clk_);
  auto c1 = decodeTaskCore(core("t-1", "diagnose"));
  auto c2 = decodeTaskCore(core("t-2", "diagnose"));
  ASSERT_TRUE(c1 && c2);
  std::jthread r1([&] { runner_->runTask(bg, *c1); });
  std::jthread r2([&] { runner_->runTask(bg, *c2); });
  // Both hold a place while their connection tests wait for the silent centre.
  ASSERT_TRUE(centre.takeHello());
  ASSERT_TRUE(centre.takeHello());

  auto tailArgs = bj::serialize(bj::object{{"path", onDriveC(file("w.log", "a\nb\n"))}});
  // A third whose context ends while it waits never starts.
  auto [gone, end] = base::context::withCancel(bg);
  end();
  auto c3 = decodeTaskCore(core("t-3", "tail_log", tailArgs));
  runner_->runTask(gone, *c3);
  auto first = taskObs();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("source").at("task_id"), "t-3");
  EXPECT_EQ(first[0].at("status"), "error");
  EXPECT_EQ(first[0].at("reason_code"), "incomplete");
  EXPECT_EQ(first[0].at("errors"), (bj::array{"cancelled before start"}));

  // Another waits, and runs once the first task ends.
  size_t timers = clk_.pending();
  auto c4 = decodeTaskCore(core("t-4", "tail_log", tailArgs));
  std::jthread r4([&] { runner_->runTask(bg, *c4); });
  ASSERT_TRUE(clk_.waitForPending(timers + 1));  // its deadline is set: it is in its run
  runner_->cancelTask("t-1");
  r1.join();
  r4.join();
  auto next = taskObs();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].at("source").at("task_id"), "t-1");
  EXPECT_EQ(next[0].at("errors"), (bj::array{"cancelled"}));
  EXPECT_EQ(next[1].at("source").at("task_id"), "t-4");
  EXPECT_EQ(next[1].at("status"), "ok") << bj::serialize(next[1]);
  EXPECT_EQ(next[1].at("data").at("lines"), (bj::array{"a", "b"}));
  runner_->cancelTask("t-2");
}

// The threads of this process.
int64_t threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoll(line.substr(8));
  return -1;
}

// Two diagnose tasks whose connection tests hang on a silent centre hold both places, so every
// task after them waits in the queue.
class TaskQueueTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    grant({"tail_log"}, false);
    ASSERT_TRUE(centre_.ok());
    std::ofstream(configPath(tmp_.path().string())) << "server = 127.0.0.1\nport = " << centre_.port() << "\n";
    for (const char* id : {"busy-1", "busy-2"}) runner_->onTask(bg_, wire(core(id, "diagnose"), keyA_));
    ASSERT_TRUE(centre_.takeHello());
    ASSERT_TRUE(centre_.takeHello());
    tail_ = bj::serialize(bj::object{{"path", onDriveC(file("w.log", "a\nb\n"))}});
  }
  std::string tail(const std::string& id) { return wire(core(id, "tail_log", tail_), keyA_); }
  // Ends the two tasks that hold the places.
  void release() {
    runner_->cancelTask("busy-1");
    runner_->cancelTask("busy-2");
  }
  std::map<std::string, bj::object> answers() {
    std::map<std::string, bj::object> out;
    for (auto& o : taskObs()) out[std::string(o.at("source").at("task_id").as_string())] = o;
    return out;
  }

  silentPort centre_;
  base::context bg_ = base::context::background(clk_);
  std::string tail_;
};

// A cancel that comes right after its task (the next message on the channel) always reaches it:
// the task is entered in the running book before onTask returns.
TEST_F(TaskQueueTest, ACancelRightAfterItsTaskIsNeverLost) {
  for (int i = 0; i < 30; ++i) {
    std::string id = "c-" + std::to_string(i);
    runner_->onTask(bg_, tail(id));
    runner_->cancelTask(id);
  }
  // Answered at once, while both places are still held.
  auto got = answers();
  ASSERT_EQ(got.size(), 30u);
  for (auto& [id, o] : got) {
    EXPECT_EQ(o.at("status"), "error") << id;
    EXPECT_EQ(o.at("reason_code"), "incomplete") << id;
    EXPECT_EQ(o.at("errors"), (bj::array{"cancelled before start"})) << id;
  }
  release();
  runner_->stop();
  EXPECT_EQ(answers().size(), 2u) << "only the two that held the places";
}

TEST_F(TaskQueueTest, AFloodOfTasksWaitsInAQueueNotInThreads) {
  int64_t before = threadCount();
  for (int i = 0; i < 300; ++i) runner_->onTask(bg_, tail("f-" + std::to_string(i)));
  EXPECT_LE(threadCount(), before) << "a waiting task holds no thread";
  EXPECT_EQ(cap_->grep("task accepted").size(), 302u);
  // One that expires while it waits is answered at its expiry.
  runner_->onTask(bg_, wire(R"({"task_id":"f-short","tenant_id":"t-1","node_key":"node-1","type":"tail_log","args":)" +
                                tail_ + R"(,"expires_at":")" + expiry(2s) + "\"}",
                            keyA_));
  clk_.advance(3s);  // short of the connection tests' own time-outs
  auto early = answers();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early.at("f-short").at("errors"), (bj::array{"cancelled before start"}));
  // Once the places are free the queue runs, oldest first.
  release();
  ASSERT_TRUE(until([&] { return cap_->grep("task finished").size() == 302; }));
  auto got = answers();
  EXPECT_EQ(got.size(), 302u);
  for (int i = 0; i < 300; ++i) {
    auto& o = got["f-" + std::to_string(i)];
    EXPECT_EQ(o.at("status"), "ok") << i << bj::serialize(o);
  }
  auto finished = cap_->grep("task finished");
  auto at = [&](const std::string& id) {
    return std::find_if(finished.begin(), finished.end(),
                        [&](const std::string& l) { return l.find("task_id=" + id + " ") != std::string::npos; }) -
           finished.begin();
  };
  EXPECT_LT(at("f-0"), at("f-299"));
}

TEST_F(TasksTest, TheDiagnoseReportStaysWholeOverAHugeLog) {
  // Eight megabytes of log, lines of 10,000 bytes, the last one a warning.
  fs::create_directories(tmp_.path() / "logs");
  {
    std::ofstream log(tmp_.path() / "logs" / "agent.log", std::ios::binary);
    for (int i = 0; i < 800; ++i)
      log << "time=2026-11-02T10:00:00.000Z level=" << (i == 799 ? "WARN" : "INFO") << " msg=line n=" << i
          << " pad=" << std::string(10'000, 'p') << "\n";
  }
  auto obs = run(core("t-big", "diagnose"));
  EXPECT_EQ(obs.at("status"), "ok");
  EXPECT_EQ(obs.at("coverage").at("complete"), true);
  std::string report(obs.at("data").at("report").as_string());
  EXPECT_LT(report.size(), size_t(64 * 1024));
  EXPECT_NE(report.find("-- warnings, errors and connection changes (last 1) --"), std::string::npos);
  EXPECT_NE(report.find("-- last 40 lines --"), std::string::npos);
  // Each shown line cut to its first 600 bytes, the newest last.
  auto last = report.rfind("msg=line n=799");
  ASSERT_NE(last, std::string::npos);
  auto eol = report.find('\n', last);
  std::string line = report.substr(report.rfind('\n', last) + 1, eol - report.rfind('\n', last) - 1);
  EXPECT_EQ(line.size(), 2 + 600 + std::string(" …").size()) << line.substr(0, 80);
  EXPECT_TRUE(line.ends_with("p …"));
}

TEST(TailLines, FollowAFileBeingAppendedTo) {
  halvarine::testutil::tempDir tmp{"tail-append"};
  auto p = tmp.path() / "grow.log";
  std::ofstream(p, std::ios::binary) << "a\r\nb\r\n";
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int w = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(w, 0);
  auto append = [&](const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); };
  struct step {
    std::string appended;
    int n;
    std::vector<std::string> want;
  };
  std::vector<step> steps = {
      {"", 2, {"a", "b"}},
      {"c\r\nhal", 2, {"c", "hal"}},  // a writer in the middle of a line
      {"f done\r\n", 3, {"b", "c", "half done"}},
      {"\r\n\r\n", 2, {"c", "half done"}},  // empty lines at the end are no lines
      {"\r\nafter a blank\n", 2, {"", "after a blank"}},
  };
  int64_t size = 6;
  for (const auto& s : steps) {
    append(s.appended);
    size += int64_t(s.appended.size());
    auto r = tailLinesOf(fd, s.n, 786'432);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->lines, s.want) << s.appended;
    EXPECT_EQ(r->size, size) << s.appended;
  }
  // Grown past the cap: the last lines still come, the first of them possibly cut.
  std::string block;
  for (int i = 0; i < 20'000; ++i) block += "row " + std::to_string(i) + " " + std::string(60, 'r') + "\r\n";
  append(block);
  auto r = tailLinesOf(fd, 5000, 786'432);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->lines.empty());
  EXPECT_EQ(r->lines.back(), "row 19999 " + std::string(60, 'r'));
  EXPECT_LE(r->lines.size(), size_t(5000));
  size_t bytes = 0;
  for (const auto& l : r->lines) bytes += l.size() + 2;
  EXPECT_LE(bytes, size_t(786'432) + 2);
  ::close(w);
  ::close(fd);
}

}  // namespace
}  // namespace halvarine::agent
