// Read and watch tasks over a real agent and real config files, on the fake clock: the readings a
// task's item makes, the refusals, the period and end of a watch, its record across a restart, the
// limit on live watches and a cancellation.
#include "internal/agent/plan/taskread.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/spine_testutil.h"
#include "internal/agent/plan/agentplans.h"
#include "internal/agent/plan/planservices.h"
#include "internal/agent/plan/tasks.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"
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

// The plan service's kind dispatch, with a switch that makes a reading emit nothing.
class taskDispatch final : public itemRunners {
 public:
  explicit taskDispatch(agentPlans& p) : p_(p) {}
  void runItemKind(const base::context&, const planItem& item, const grant::Set& set) override {
    ++runs;
    if (!silent && item.kind == "config") p_.runConfig(item, set);
  }
  bool periodic(std::string_view) const override { return true; }
  std::atomic<int> runs{0};
  std::atomic<bool> silent{false};

 private:
  agentPlans& p_;
};

class TaskReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.addSink(cap_);
    // Without the directory sensors, so that a read of an "ldap" item is one of a kind not built.
    agentServices services;
    services.events = std::make_unique<nullEventServices>();
    auto r = New(log_, tmp_.path().string(), "0.1.0", Agent::Options{&clk_, std::move(services), {}});
    ASSERT_TRUE(r) << r.error().text();
    a_ = std::move(*r);
    {
      base::mutexLock g(a_->stateMu);
      a_->state.nodeKey = "node-1";
    }
    plans_ = dynamic_cast<agentPlans*>(a_->plans.get());
    ASSERT_NE(plans_, nullptr);
    dispatch_ = std::make_unique<taskDispatch>(*plans_);
    grantTasks({"read", "watch"});
    ASSERT_TRUE(tmp_.write("conf/app.ini", "[db]\nuser=app\npassword=Pl4nted-Watch-Secret\n"));
    base_ = clk_.pending();
    restart();
  }
  void TearDown() override { runner_.reset(); }

  // A new runner over the same agent and data folder, as after a restart of the agent.
  void restart() {
    runner_.reset();
    runner_ = std::make_unique<taskRunner>(*a_, &plans_->grants, dispatch_.get());
    store::SignedProfile p;
    p.keys.task = store::KeyRef{"key-a", keyA_.pub()};
    runner_->setTaskKeys(p);
  }
  void grantTasks(std::vector<std::string> tasks) {
    grant::Grant g;
    g.publisher = "kyv";
    g.watch_kinds = {"config", "file_watch", "registry"};
    g.source_kinds = {"file"};
    g.tasks = std::move(tasks);
    plans_->grants.grants.store(std::make_shared<const grant::Set>(std::map<std::string, grant::Grant>{{"kyv", g}}));
  }

  std::string confPath() { return onDriveC(tmp_.path() / "conf" / "app.ini"); }
  bj::object item(const std::string& kind = "config") {
    bj::object src{
        {"kind", "file"}, {"paths", bj::array{bj::value(confPath())}}, {"read", "masked_content"}, {"format", "ini"}};
    // The id and publisher the centre writes are replaced by the task's own.
    return bj::object{{"id", "centre-item"}, {"publisher", "other"}, {"kind", kind}, {"source", std::move(src)}};
  }
  std::string args(bj::object it, std::optional<int64_t> every = std::nullopt) {
    bj::object o{{"item", std::move(it)}};
    if (every) o.emplace("every_s", *every);
    return bj::serialize(o);
  }
  std::string core(const std::string& id, const std::string& type, const std::string& args,
                   base::duration expiresIn = 1h) {
    return R"({"task_id":)" + bj::serialize(bj::value(id)) + R"(,"tenant_id":"t-1","node_key":"node-1","type":)" +
           bj::serialize(bj::value(type)) + R"(,"args":)" + args + R"(,"expires_at":")" +
           base::rfc3339(clk_.now() + expiresIn) + "\"}";
  }
  std::string wire(const std::string& core, const edKey& key, const std::string& keyId = "key-a") {
    auto input = c05::DocumentInput(kTaskSigTag, core);
    EXPECT_TRUE(input);
    bj::object sig{{"alg", "Ed25519"}, {"key_id", keyId}, {"value", key.sign(*input)}};
    return R"({"core":)" + core + R"(,"signature":)" + bj::serialize(sig) + "}";
  }
  void watch(const std::string& id, std::optional<int64_t> every, base::duration expiresIn = 1h) {
    runner_->onTask(base::context::background(clk_), wire(core(id, "watch", args(item(), every), expiresIn), keyA_));
  }

  // Takes what was spooled since the last call: item readings and task reports apart.
  void collect() {
    for (auto& s : a_->chan.spool->NextN(1000, 0, nullptr).segs) {
      for (auto& l : s.Lines) {
        auto o = bj::parse(l).as_object();
        EXPECT_EQ(s.Kind, "task") << l;
        (o.at("source").at("kind") == "task" ? reports_ : readings_).push_back(std::move(o));
      }
      fs::remove(s.Path);
    }
  }
  size_t readingsOf(const std::string& id) {
    collect();
    return size_t(std::count_if(readings_.begin(), readings_.end(),
                                [&](const bj::object& o) { return o.at("source").at("task_id") == bj::value(id); }));
  }
  std::optional<bj::object> reportOf(const std::string& id) {
    collect();
    for (auto& r : reports_)
      if (r.at("source").at("task_id") == bj::value(id)) return r;
    return std::nullopt;
  }
  bj::object waitReport(const std::string& id) {
    std::optional<bj::object> r;
    EXPECT_TRUE(until([&] { return (r = reportOf(id)).has_value(); })) << id;
    return r.value_or(bj::object{});
  }
  // The stored record of a watch: runs and remaining_s; none when it is not stored.
  std::optional<std::pair<int64_t, int64_t>> record(const std::string& id) {
    auto text = tmp_.read("tasks/watch.json");
    if (text.empty()) return std::nullopt;
    auto book = bj::parse(text).as_object();
    auto* r = book.if_contains(id);
    if (!r) return std::nullopt;
    return std::pair{r->at("runs").as_int64(), r->at("remaining_s").as_int64()};
  }
  // Waits until the watch loops sleep on n timers.
  void sleeping(size_t n) { ASSERT_TRUE(clk_.waitForPending(base_ + n)); }

  halvarine::testutil::tempDir tmp_{"taskread-test"};
  base::fakeClock clk_;
  base::logger log_{clk_};
  std::shared_ptr<base::captureSink> cap_ = std::make_shared<base::captureSink>();
  std::unique_ptr<Agent> a_;
  agentPlans* plans_ = nullptr;
  std::unique_ptr<taskDispatch> dispatch_;
  std::unique_ptr<taskRunner> runner_;
  edKey keyA_, keyB_;
  size_t base_ = 0;
  std::vector<bj::object> readings_, reports_;
};

TEST_F(TaskReadTest, TheReadKindsAreThoseOfTheBuildAndReadAndWatchAreOfferedOnlyWithThem) {
  EXPECT_EQ(taskReadKinds({"config", "osquery", "file_watch", "registry", "metrics"}),
            (std::vector<std::string>{"config", "registry"}));
  EXPECT_TRUE(taskReadKinds({"osquery", "eventlog", "file_watch"}).empty());
  auto offered = plans_->taskTypes();
  EXPECT_NE(std::find(offered.begin(), offered.end(), "read"), offered.end());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "watch"), offered.end());
  // Without the plan runner nothing can make the reading: neither type is offered or run.
  nullPlanServices none(*a_);
  for (const auto& t : none.taskTypes()) EXPECT_TRUE(t != "read" && t != "watch") << t;
  taskRunner bare(*a_, &plans_->grants);
  EXPECT_EQ(bare.types().size(), offered.size() - 2);
}

TEST_F(TaskReadTest, AReadAnswersWithTheItemsObservationOrWithItsRefusal) {
  struct testCase {
    std::string name, args;
    std::vector<std::string> tasks = {"read", "watch"};
    bool silent = false;
    std::string reason, error;  // empty reason: the item's observation answers
  };
  bj::object registrySource = item();
  registrySource["source"].as_object()["kind"] = "registry";
  bj::object noPaths = item();
  noPaths["source"].as_object()["paths"] = bj::array{};
  std::vector<testCase> cases = {
      {"config", args(item())},
      {"reader without result", args(item()), {"read"}, true, "incomplete", "the reader gave no result"},
      {"kind no task reads",
       args(item("file_watch")),
       {"read"},
       false,
       "capability_missing",
       R"(a read task cannot make a "file_watch" read)"},
      {"kind not in this build",
       args(item("ldap")),
       {"read"},
       false,
       "capability_missing",
       R"(a read task cannot make a "ldap" read)"},
      {"type outside the grant",
       args(item()),
       {"watch"},
       false,
       "permission_boundary",
       "read is outside the grant's tasks"},
      {"source outside the grant",
       args(registrySource),
       {"read"},
       false,
       "permission_boundary",
       "config/registry outside the grant of kyv"},
      {"item refused by admission", args(noPaths), {"read"}, false, "invalid_value", "source has no paths"},
  };
  int n = 0;
  for (const auto& c : cases) {
    grantTasks(c.tasks);
    dispatch_->silent = c.silent;
    std::string id = "r-" + std::to_string(++n);
    auto tc = decodeTaskCore(core(id, "read", c.args));
    ASSERT_TRUE(tc) << c.name;
    runner_->runTask(base::context::background(clk_), *tc);
    collect();
    if (c.reason.empty()) {
      ASSERT_EQ(readings_.size(), 1u) << c.name;
      EXPECT_TRUE(reports_.empty()) << c.name;  // the reading is the answer
      auto& o = readings_[0];
      std::string text = bj::serialize(o);
      EXPECT_EQ(o.at("plan_item"), bj::value("task/" + id)) << text;
      EXPECT_EQ(o.at("source").at("kind"), "config") << text;
      EXPECT_EQ(o.at("source").at("task_id"), bj::value(id)) << text;
      EXPECT_EQ(o.at("source").at("task_kind"), "read") << text;
      EXPECT_EQ(o.at("status"), "ok") << text;
      EXPECT_FALSE(o.contains("plan_version") || o.contains("seq") || o.contains("digest")) << text;
      ASSERT_EQ(o.at("files").as_array().size(), 1u) << text;
      std::string content(o.at("files").at(0).at("content").as_string());
      EXPECT_NE(content.find("user=app"), std::string::npos) << text;
      EXPECT_EQ(text.find("Pl4nted-Watch-Secret"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(readings_.empty()) << c.name;
      ASSERT_EQ(reports_.size(), 1u) << c.name;
      auto& o = reports_[0];
      EXPECT_EQ(o.at("status"), "error") << c.name;
      EXPECT_EQ(o.at("reason_code"), bj::value(c.reason)) << c.name;
      EXPECT_EQ(o.at("errors"), (bj::array{bj::value(c.error)})) << c.name;
      EXPECT_TRUE(o.at("data").as_object().contains("took_ms")) << c.name;
    }
    readings_.clear();
    reports_.clear();
  }
  // Arguments that do not decode.
  auto tc = decodeTaskCore(core("r-bad", "read", "[1]"));
  ASSERT_TRUE(tc);
  runner_->runTask(base::context::background(clk_), *tc);
  auto r = reportOf("r-bad");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("reason_code"), "invalid_value");
  EXPECT_EQ(r->at("errors").at(0).as_string().find("args: "), 0u) << bj::serialize(*r);
}

TEST_F(TaskReadTest, AReadTakesAReadSlot) {
  auto ctx = base::context::background(clk_);
  auto& gate = plans_->grants.gate;
  int slots = int(gate.stats().at("slots").as_int64());
  std::vector<readGate::entry> held;
  for (int i = 0; i < slots; ++i) held.push_back(gate.enter(ctx));
  // While every slot is taken the reading does not begin; the task's expiry ends its wait.
  auto tc = decodeTaskCore(core("r-slot", "read", args(item()), 30s));
  ASSERT_TRUE(tc);
  std::thread t([&] { runner_->runTask(ctx, *tc); });
  sleeping(1);  // the task's deadline
  clk_.advance(31s);
  t.join();
  EXPECT_EQ(dispatch_->runs, 0);
  auto r = reportOf("r-slot");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("reason_code"), "incomplete");
  for (auto& h : held) h.release();

  int64_t reads = gate.stats().at("reads").as_int64();
  auto next = decodeTaskCore(core("r-next", "read", args(item())));
  ASSERT_TRUE(next);
  runner_->runTask(ctx, *next);
  EXPECT_EQ(dispatch_->runs, 1);
  EXPECT_EQ(readingsOf("r-next"), 1u);
  EXPECT_EQ(gate.stats().at("reads").as_int64(), reads + 1);
}

TEST_F(TaskReadTest, AWatchOfTwentyFiveSecondsAtTenReadsFourTimesThenEndsExpired) {
  watch("w-1", 10, 25s);
  sleeping(1);
  EXPECT_EQ(readingsOf("w-1"), 1u);
  EXPECT_EQ(record("w-1"), (std::pair<int64_t, int64_t>{1, 25}));
  // Readings at 0, 10, 20 and, with less than a period left, 25 seconds.
  struct scriptStep {
    base::duration before, at;
    size_t readings;
    std::pair<int64_t, int64_t> record;
  };
  for (const scriptStep& s : {scriptStep{9s, 1s, 2, {2, 15}}, scriptStep{9s, 1s, 3, {3, 5}}}) {
    clk_.advance(s.before);
    EXPECT_EQ(clk_.pending(), base_ + 1);  // not yet due
    clk_.advance(s.at);
    sleeping(1);
    EXPECT_EQ(readingsOf("w-1"), s.readings);
    EXPECT_EQ(record("w-1"), s.record);
  }
  clk_.advance(4s);
  EXPECT_EQ(clk_.pending(), base_ + 1);
  clk_.advance(1s);
  auto end = waitReport("w-1");
  EXPECT_EQ(readingsOf("w-1"), 4u);
  EXPECT_EQ(end.at("status"), "ok") << bj::serialize(end);
  EXPECT_EQ(end.at("data"), (bj::object{{"ended", "expired"}, {"runs", 4}})) << bj::serialize(end);
  EXPECT_EQ(end.at("source").at("task_kind"), "watch");
  EXPECT_FALSE(end.contains("reason_code"));
  EXPECT_TRUE(until([&] { return !record("w-1") && !cap_->grep("watch ended").empty(); }));
  for (auto& r : readings_) {
    EXPECT_EQ(r.at("plan_item"), "task/w-1");
    EXPECT_EQ(r.at("source").at("task_kind"), "watch");
  }
}

TEST_F(TaskReadTest, TheWatchPeriodIsEverySecondsAtLeastTenAndSixtyWhenLeftOut) {
  struct testCase {
    std::optional<int64_t> every;
    base::duration period;
  };
  int n = 0;
  for (const testCase& c : {testCase{std::nullopt, 60s}, testCase{5, 10s}, testCase{120, 120s}}) {
    std::string id = "p-" + std::to_string(++n);
    watch(id, c.every);
    sleeping(1);
    clk_.advance(c.period - 1s);
    EXPECT_EQ(clk_.pending(), base_ + 1) << id;
    EXPECT_EQ(readingsOf(id), 1u) << id;
    clk_.advance(1s);
    ASSERT_TRUE(until([&] { return readingsOf(id) == 2; })) << id;
    runner_->cancelTask(id);
    EXPECT_EQ(waitReport(id).at("data").at("ended"), "cancelled") << id;
    ASSERT_TRUE(until([&] { return clk_.pending() == base_; })) << id;
  }
}

TEST_F(TaskReadTest, AWatchGoesOnAfterARestartWithItsTimeAndRuns) {
  watch("w-r", 10, 25s);
  sleeping(1);
  clk_.advance(10s);
  sleeping(1);
  ASSERT_EQ(record("w-r"), (std::pair<int64_t, int64_t>{2, 15}));
  // The agent stops: no end report, and the record stays.
  restart();
  EXPECT_FALSE(reportOf("w-r"));
  EXPECT_EQ(record("w-r"), (std::pair<int64_t, int64_t>{2, 15}));
  EXPECT_EQ(clk_.pending(), base_);
  clk_.advance(3s);  // down for a while; the task's expiry still bounds the watch

  // Two restores at once (the start-up and an installed profile) start the watch once, and its
  // first reading after the restart comes at once.
  auto ctx = base::context::background(clk_);
  std::thread other([&] { runner_->restoreWatches(ctx); });
  runner_->restoreWatches(ctx);
  other.join();
  sleeping(1);
  EXPECT_EQ(readingsOf("w-r"), 3u);
  EXPECT_EQ(record("w-r"), (std::pair<int64_t, int64_t>{3, 12}));
  EXPECT_EQ(cap_->grep("watch started").size(), 2u);
  runner_->restoreWatches(ctx);  // already running: left alone
  EXPECT_EQ(clk_.pending(), base_ + 1);
  clk_.advance(10s);
  sleeping(1);
  EXPECT_EQ(record("w-r"), (std::pair<int64_t, int64_t>{4, 2}));
  clk_.advance(2s);
  auto end = waitReport("w-r");
  EXPECT_EQ(end.at("data"), (bj::object{{"ended", "expired"}, {"runs", 5}})) << bj::serialize(end);
  EXPECT_EQ(readingsOf("w-r"), 5u);
}

TEST_F(TaskReadTest, StoredWatchesResumeWithTheirCapOrEndWhenTheyNoLongerVerify) {
  auto rec = [](const std::string& wire, int64_t remaining, int64_t runs) {
    return R"({"task":)" + wire + R"(,"remaining_s":)" + std::to_string(remaining) + R"(,"runs":)" +
           std::to_string(runs) + "}";
  };
  std::string unreadable = R"({"core":{"type":"watch"},"signature":{"alg":"Ed25519","key_id":"key-a","value":""}})";
  std::string book = "{\"w-cap\":" + rec(wire(core("w-cap", "watch", args(item(), 10)), keyA_), 15, 2) +
                     ",\"w-gone\":" + rec(wire(core("w-gone", "watch", args(item(), 10)), keyB_, "key-b"), 40, 7) +
                     ",\"w-bad\":" + rec(unreadable, 5, 1) + "}";
  ASSERT_TRUE(tmp_.write("tasks/watch.json", book));
  runner_->restoreWatches(base::context::background(clk_));

  // Signed with a key no longer listed: ended as expired with its runs, and not continued.
  auto gone = reportOf("w-gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("status"), "ok");
  EXPECT_EQ(gone->at("data"), (bj::object{{"ended", "expired"}, {"runs", 7}})) << bj::serialize(*gone);
  EXPECT_FALSE(cap_->grep("KYV-E-TASK-SIGNATURE: unknown key id key-b").empty());
  EXPECT_FALSE(record("w-gone"));
  EXPECT_FALSE(record("w-bad"));
  EXPECT_EQ(reports_.size(), 1u);

  // The stored time left caps the watch, though its task runs for an hour more.
  sleeping(1);
  EXPECT_EQ(record("w-cap"), (std::pair<int64_t, int64_t>{3, 15}));
  clk_.advance(10s);
  sleeping(1);
  clk_.advance(5s);
  auto end = waitReport("w-cap");
  EXPECT_EQ(end.at("data"), (bj::object{{"ended", "expired"}, {"runs", 5}})) << bj::serialize(end);
  // The record goes after the end report.
  EXPECT_TRUE(until([&] { return tmp_.read("tasks/watch.json") == "{}"; }));
}

TEST_F(TaskReadTest, ANinthWatchIsRefusedAndACancelledWatchEndsAtOnce) {
  for (int i = 1; i <= kMostWatches; ++i) watch("w-" + std::to_string(i), 3600);
  sleeping(size_t(kMostWatches));
  watch("w-9", 3600);
  auto refused = reportOf("w-9");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("status"), "error");
  EXPECT_EQ(refused->at("reason_code"), "quota_exceeded");
  EXPECT_EQ(refused->at("errors"), (bj::array{"too many watches are running on this agent"}));
  EXPECT_EQ(refused->at("data"), (bj::object{{"ended", "refused"}, {"runs", 0}}));
  EXPECT_EQ(readingsOf("w-9"), 0u);
  // It was accepted before the limit refused it.
  size_t accepted = 0;
  while (auto m = a_->chan.outbox.tryPop())
    if (bj::parse(m->Body).at("result") == "accepted") ++accepted;
  EXPECT_EQ(accepted, size_t(kMostWatches) + 1);

  runner_->cancelTask("w-3");
  auto end = waitReport("w-3");
  EXPECT_EQ(end.at("status"), "error");
  EXPECT_EQ(end.at("reason_code"), "incomplete");
  EXPECT_EQ(end.at("errors"), (bj::array{"cancelled"}));
  EXPECT_EQ(end.at("data"), (bj::object{{"ended", "cancelled"}, {"runs", 1}}));
  EXPECT_TRUE(until([&] { return !record("w-3"); }));
  EXPECT_TRUE(record("w-4"));
}

// A restore that read a watch's record just before the watch ended leaves it ended: it is not
// started again, and no second end report follows.
TEST_F(TaskReadTest, ARestoreDoesNotStartAWatchThatEndedSinceItReadTheBook) {
  watch("w-e", 3600);
  sleeping(1);
  auto book = decodeWatchBook(tmp_.read("tasks/watch.json"));
  ASSERT_TRUE(book.contains("w-e"));
  runner_->cancelTask("w-e");
  waitReport("w-e");
  // Its loop has left the running book.
  ASSERT_TRUE(until([&] {
    if (!runner_->enterRunning("w-e", [] {})) return false;
    runner_->leaveRunning("w-e");
    return true;
  }));
  runner_->restoreWatches(base::context::background(clk_), book);
  EXPECT_FALSE(record("w-e"));
  EXPECT_EQ(cap_->grep("watch started").size(), 1u);
  runner_->stop();
  collect();
  EXPECT_EQ(std::count_if(reports_.begin(), reports_.end(),
                          [](const bj::object& o) { return o.at("source").at("task_id") == "w-e"; }),
            1);
}

// A task's item is read under "task/<id>": once the task ended its revision numbers leave the
// book, which would otherwise grow with every task for ever.
TEST_F(TaskReadTest, ATasksRevisionNumbersGoWithIt) {
  auto rc = decodeTaskCore(core("r-rev", "read", args(item())));
  ASSERT_TRUE(rc);
  runner_->runTask(base::context::background(clk_), *rc);
  EXPECT_EQ(readingsOf("r-rev"), 1u);
  watch("w-rev", 10, 15s);
  sleeping(1);
  EXPECT_NE(tmp_.read("revisions.journal").find("task/w-rev"), std::string::npos);
  clk_.advance(15s);
  waitReport("w-rev");
  EXPECT_TRUE(until([&] {
    return (tmp_.read("revisions.json") + tmp_.read("revisions.journal")).find("task/") == std::string::npos;
  })) << tmp_.read("revisions.json");
}

TEST_F(TaskReadTest, TheWatchBookKeepsTheSignedCoreByteForByte) {
  std::string odd = R"({ "task_id" : "w-raw", "type":"watch", "args": {"path": "\u0043:\/x"}, "n": 1.50})";
  watchRecord r{*decodeTaskWire(R"({"core":)" + odd + R"(,"signature":{"alg":"Ed25519","key_id":"k","value":"v"}})"),
                42, 3};
  auto text = encodeWatchBook({{"w-raw", r}});
  auto back = decodeWatchBook(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back["w-raw"].task.core, odd);
  EXPECT_EQ(back["w-raw"].task.signature.key_id, "k");
  EXPECT_EQ(back["w-raw"].remaining_s, 42);
  EXPECT_EQ(back["w-raw"].runs, 3);
  // A book that does not read is empty; a record that does not read is left out.
  EXPECT_TRUE(decodeWatchBook("{").empty());
  EXPECT_EQ(decodeWatchBook(R"({"a":{"task":[],"runs":1},"b":{"task":)" + encodeTaskWire(r.task) +
                            R"(,"runs":"x"},"c":{"task":)" + encodeTaskWire(r.task) + "}}")
                .size(),
            1u);
  // The time left: to the expiry, below the cap when there is one, never negative.
  base::Time now = clk_.now();
  EXPECT_EQ(watchRemaining(now + 30s, base::duration(-1), now), 30s);
  EXPECT_EQ(watchRemaining(now + 30s, 12s, now), 12s);
  EXPECT_EQ(watchRemaining(now + 30s, 0s, now), 0s);
  EXPECT_EQ(watchRemaining(now - 5s, 12s, now), 0s);
}

}  // namespace
}  // namespace halvarine::agent
