// The plan signature header and the plan runner's keep/restart/stop decisions, the shared stop
// deadline and the stamp that refuses a given-up worker's output.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/agent/plan/agentplans.h"
#include "internal/agent/plan/runner.h"
#include "internal/agent/link/profilesig.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/c05/edkey_testutil.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;

std::string sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string unpadded(std::string b64) {
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

struct sigCase {
  const char* name;
  std::string header;  // empty: made by the test's key from the fields below
  std::string signedAt = "1000", expiresAt = "2000";
  std::string keyID;  // empty: the key's own
  std::string signNode = "nk-1", signBody = "{\"version\":1}";
  int64_t now = 1500;
  bool padSig = false, shortSig = false;
  std::string wantErr;  // empty: verifies
};

TEST(PlanSignature, HeaderFormsAndFailures) {
  testutil::edKey key;
  std::string id = ed25519KeyID(key.raw());
  std::map<std::string, std::string> keys{{id, key.raw()}};
  const std::string body = "{\"version\":1}";
  std::vector<sigCase> cases = {
      {.name = "valid"},
      {.name = "absent", .header = "-", .wantErr = "plan signature: missing or not v1"},
      {.name = "four fields", .header = "v1.a.1.2", .wantErr = "plan signature: missing or not v1"},
      {.name = "six fields", .header = "v1.a.1.2.x.y", .wantErr = "plan signature: missing or not v1"},
      {.name = "v2", .header = "v2.a.1.2.x", .wantErr = "plan signature: missing or not v1"},
      {.name = "expiry equal", .signedAt = "1000", .expiresAt = "1000", .wantErr = "plan signature: malformed"},
      {.name = "signed at 0", .signedAt = "0", .wantErr = "plan signature: malformed"},
      {.name = "padded signature", .padSig = true, .wantErr = "plan signature: malformed"},
      {.name = "63 bytes", .shortSig = true, .wantErr = "plan signature: malformed"},
      {.name = "unknown key",
       .keyID = "00112233445566778899aabbccddeeff",
       .wantErr = "plan signature: made with a key the profile does not name (00112233445566778899aabbccddeeff)"},
      {.name = "plus sign", .signedAt = "+1000", .wantErr = "plan signature: does not verify"},
      {.name = "leading zero", .expiresAt = "02000", .wantErr = "plan signature: does not verify"},
      {.name = "other node", .signNode = "nk-2", .wantErr = "plan signature: does not verify"},
      {.name = "body changed", .signBody = "{\"version\":2}", .wantErr = "plan signature: does not verify"},
      {.name = "now at expiry", .now = 2000, .wantErr = "plan signature: expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string header = c.header == "-" ? "" : c.header;
    if (c.header.empty()) {
      std::string text =
          "kyv.plan-sig.v1\n" + c.signNode + "\n" + c.signedAt + "\n" + c.expiresAt + "\n" + sha256Hex(c.signBody);
      std::string sig = key.sign(text);
      if (c.shortSig) sig = base::base64Std(base::decodeBase64Std(sig)->substr(0, 63));
      header = "v1." + (c.keyID.empty() ? id : c.keyID) + "." + c.signedAt + "." + c.expiresAt + "." +
               (c.padSig ? sig : unpadded(sig));
    }
    auto [ps, err] = verifyPlanSig(header, "nk-1", body, keys, base::fromUnix(c.now));
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << err->text();
      ASSERT_TRUE(ps);
      EXPECT_EQ(ps->KeyID, id);
      EXPECT_EQ(ps->SignedAt, 1000);
      EXPECT_EQ(ps->ExpiresAt, 2000);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), c.wantErr);
    if (c.wantErr == "plan signature: expired") {
      EXPECT_TRUE(base::is(*err, errPlanSigExpired()));
      ASSERT_TRUE(ps);  // the signature itself verified
    }
  }
}

TEST(PlanSignature, OnlyKeysWhoseIdIsTheirOwnAreUsed) {
  testutil::edKey a, b;
  profileDoc p;
  p.plan_keys.push_back({ed25519KeyID(a.raw()), a.pub()});
  p.plan_keys.push_back({ed25519KeyID(a.raw()), b.pub()});  // id of another key
  p.plan_keys.push_back({"x", "not base64"});
  auto keys = planKeysOf(p);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->second, a.raw());
}

TEST(PlanAck, MembersInOrderAndDetailsMasked) {
  std::string body =
      planAckBody("nk", 3, "partial", "", {{"i1", "kyv", "invalid_value", "password=Hunter2Secret! in detail"}});
  EXPECT_EQ(body.rfind("{\"schema\":\"kyv.plan-ack.v2\",\"node_key\":\"nk\",\"plan_version\":3,\"status\":\"partial\","
                       "\"rejected\":[",
                       0),
            0u)
      << body;
  EXPECT_EQ(body.find("Hunter2Secret"), std::string::npos) << body;
  EXPECT_EQ(planAckBody("nk", 3, "rejected", "stale", {}),
            "{\"schema\":\"kyv.plan-ack.v2\",\"node_key\":\"nk\",\"plan_version\":3,\"status\":\"rejected\","
            "\"reason_code\":\"stale\"}");
}

TEST(Spread, SameIdSameOffsetWithinTheWindow) {
  for (std::string id : {"a", "cfg-1", "some-long-item-id"}) {
    auto d60 = spreadDelay(id, 3600s, 60s);
    EXPECT_EQ(d60, spreadDelay(id, 3600s, 60s));
    EXPECT_LT(d60, 60s);
    EXPECT_LT(spreadDelay(id, 3600s, 10s), 10s);
    EXPECT_LT(spreadDelay(id, 5s, 60s), 5s);  // never beyond the interval
  }
  EXPECT_EQ(spreadDelay("a", 60s, 0s), 0ms);
  // FNV-1a 32 of "a" is 0xe40c292c.
  EXPECT_EQ(spreadDelay("a", 3600s, 60s), std::chrono::milliseconds(0xe40c292cu % 60000));
}

TEST(ItemDigest, IgnoresPackVersionAndRunTimeOnly) {
  planItem a;
  a.id = "i";
  a.kind = "config";
  a.pack_version = 1;
  planItem b = a;
  b.pack_version = 7;
  b.planVersion = 9;
  b.firstSpread = 10s;
  EXPECT_EQ(itemDigest(a), itemDigest(b));
  EXPECT_EQ(itemDigest(a).size(), 64u);
  planItem c = a;
  c.schedule.interval_s = 61;
  EXPECT_NE(itemDigest(a), itemDigest(c));
  planItem d = a;
  d.source = planSource{};
  d.source->paths = {"C:\\x"};
  EXPECT_NE(itemDigest(a), itemDigest(d));
  // A changed principal reads as someone else: the worker starts anew.
  planItem e = a;
  e.principal = "S-1-5-32-544";
  EXPECT_NE(itemDigest(a), itemDigest(e));
}

// Runs counted per item id; an item whose id begins "stuck" ignores cancellation until released.
class fakeRunners : public itemRunners {
 public:
  void runItemKind(const base::context&, const planItem& item, const grant::Set&) override {
    base::mutexLock lk(mu);
    runs[item.id]++;
    last[item.id] = item;
    cv.notify_all();
    if (item.id.rfind("stuck", 0) == 0) cv.wait(lk.native(), [this]() REQUIRES(mu) { return release; });
  }
  bool periodic(std::string_view kind) const override { return kind == "config"; }
  // As a process at its thread limit: no thread once threadsLeft reaches 0 (below 0: no limit).
  base::Result<std::jthread> startThread(std::function<void()> fn) override {
    if (threadsLeft.load() == 0) return base::fail("Resource temporarily unavailable");
    threadsLeft--;
    return itemRunners::startThread(std::move(fn));
  }
  // Keeps the trigger's signal for the test to fire, until the worker's context ends.
  void registryTrigger(const base::context& ctx, const planItem& item, const std::function<void()>& signal) override {
    base::mutexLock lk(mu);
    triggers[item.id] = signal;
    cv.notify_all();
    (void)base::waitUntilDone(ctx, cv, lk, [] { return false; });
    triggers.erase(item.id);
  }
  std::function<void()> trigger(const std::string& id) {
    base::mutexLock lk(mu);
    cv.wait_for(lk.native(), 10s, [&]() REQUIRES(mu) { return triggers.count(id) > 0; });
    return triggers.count(id) ? triggers[id] : std::function<void()>();
  }
  std::atomic<int> threadsLeft{-1};
  bool waitRuns(const std::string& id, int n) {
    base::mutexLock lk(mu);
    return cv.wait_for(lk.native(), 10s, [&]() REQUIRES(mu) { return runs[id] >= n; });
  }
  void letGo() {
    base::mutexLock g(mu);
    release = true;
    cv.notify_all();
  }
  base::Mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> runs GUARDED_BY(mu);
  std::map<std::string, planItem> last GUARDED_BY(mu);
  std::map<std::string, std::function<void()>> triggers GUARDED_BY(mu);
  bool release GUARDED_BY(mu) = false;
};

planItem cfgItem(const std::string& id, int64_t pack = 1, int64_t interval = 3600) {
  planItem it;
  it.id = id;
  it.kind = "config";
  it.publisher = "kyv";
  it.pack_version = pack;
  it.planVersion = 1;
  it.schedule.interval_s = interval;
  return it;
}

struct runnerRig {
  base::fakeClock clock;
  base::logger log{clock};
  std::shared_ptr<base::captureSink> sink = std::make_shared<base::captureSink>();
  fakeRunners runners;
  grant::quotaBook quotas;
  std::atomic<int64_t> abandoned{0};
  base::context root = base::context::background(clock);
  std::unique_ptr<readGate> gate;
  std::unique_ptr<planRunner> r;
  // gateSlots: the read gate's slots; 0 for no gate.
  explicit runnerRig(int gateSlots = 0) {
    log.addSink(sink);
    if (gateSlots > 0) gate = std::make_unique<readGate>(gateSlots);
    r = std::make_unique<planRunner>(log, runners, root, std::make_shared<const grant::Set>(), "fp", quotas, gate.get(),
                                     abandoned);
  }
  ~runnerRig() {
    runners.letGo();
    r.reset();
  }
  // Moves the clock one second at a time, letting the timers set meanwhile fire.
  void pass(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.waitForPending(1, std::chrono::milliseconds(50));
      clock.advance(1s);
    }
  }
  // Applies the plan on a thread of its own, moving the clock until it returns: a stop
  // deadline passes on the fake clock.
  void applyAdvancing(const sensorPlan& p, const std::vector<planItem>& items) {
    std::atomic<bool> done{false};
    std::thread applier([&] {
      r->apply(p, items);
      done = true;
    });
    while (!done) {
      if (clock.waitForPending(1, std::chrono::milliseconds(20))) clock.advance(500ms);
    }
    applier.join();
  }
  // Moves the clock a little at a time until the item ran n times.
  bool runUntil(const std::string& id, int n, base::duration step = 1s, int steps = 200) {
    for (int i = 0; i < steps; ++i) {
      {
        base::mutexLock g(runners.mu);
        if (runners.runs[id] >= n) return true;
      }
      clock.waitForPending(1, std::chrono::milliseconds(50));
      clock.advance(step);
    }
    bool ok = runners.waitRuns(id, n);
    if (!ok) {
      base::mutexLock g(runners.mu);
      for (auto& [k, v] : runners.runs) ADD_FAILURE() << k << " ran " << v << " at " << base::rfc3339(clock.now());
      ADD_FAILURE() << "pending " << clock.pending();
    }
    return ok;
  }
};

TEST(PlanRunner, KeepsRerunsRestartsAndRemoves) {
  runnerRig rig;
  sensorPlan p1;
  p1.version = 1;
  auto a1 = rig.r->apply(p1, {cfgItem("keep"), cfgItem("bump"), cfgItem("change"), cfgItem("gone")});
  EXPECT_EQ(a1.changed, 4);
  // Every worker's first timer is set before the clock moves.
  ASSERT_TRUE(rig.clock.waitForPending(4));
  ASSERT_TRUE(rig.runUntil("bump", 1));
  ASSERT_TRUE(rig.runUntil("keep", 1));
  auto keepWorker = rig.r->worker("keep");
  auto changeWorker = rig.r->worker("change");

  sensorPlan p2;
  p2.version = 2;
  auto keep = cfgItem("keep");
  keep.planVersion = 2;
  auto bump = cfgItem("bump", 2);
  bump.planVersion = 2;
  auto change = cfgItem("change", 1, 7200);
  change.planVersion = 2;
  auto a2 = rig.r->apply(p2, {keep, bump, change});
  ASSERT_TRUE(rig.clock.waitForPending(3));
  EXPECT_EQ(a2.changed, 1);
  EXPECT_EQ(a2.unchanged, 2);
  EXPECT_EQ(a2.removed, 1);
  ASSERT_EQ(a2.rerun.size(), 1u);
  EXPECT_EQ(a2.rerun[0].id, "bump");
  EXPECT_EQ(rig.r->worker("keep"), keepWorker);
  EXPECT_NE(rig.r->worker("change"), changeWorker);
  // The changed item's old worker had ended before its replacement was started.
  EXPECT_TRUE(changeWorker->wait(rig.clock, rig.clock.now()));
  EXPECT_EQ(rig.sink->grep("abandoned").size(), 0u);
  EXPECT_EQ(rig.r->worker("gone"), nullptr);
  // The kept worker's stamp reports the new plan version from now on.
  EXPECT_EQ(keepWorker->it.stamp->planVersion(), 2);
  // The bumped item runs again within 10 s and reports its new pack version.
  ASSERT_TRUE(rig.runUntil("bump", 2, 1s, 11));
  base::mutexLock g(rig.runners.mu);
  EXPECT_EQ(rig.runners.last["bump"].stamp->packVersion(), 2);
  EXPECT_EQ(rig.abandoned.load(), 0);
}

TEST(PlanRunner, RunNowRequestsCoalesceAndIntervalIsAtLeastAMinute) {
  runnerRig rig;
  sensorPlan p;
  p.version = 1;
  rig.r->apply(p, {cfgItem("fast", 1, 5)});
  ASSERT_TRUE(rig.runUntil("fast", 1));
  // Next regular run a minute after the first, not five seconds.
  rig.pass(50);
  {
    base::mutexLock g(rig.runners.mu);
    EXPECT_EQ(rig.runners.runs["fast"], 1);
  }
  ASSERT_TRUE(rig.runUntil("fast", 2, 1s, 20));
}

TEST(PlanRunner, AnIntervalNoDurationHoldsIsBoundedNotOverflowed) {
  runnerRig rig;
  sensorPlan p;
  p.version = 1;
  rig.r->apply(p, {cfgItem("far", 1, 9'223'372'037)});
  ASSERT_TRUE(rig.runUntil("far", 1));
  rig.pass(300);
  base::mutexLock g(rig.runners.mu);
  EXPECT_EQ(rig.runners.runs["far"], 1);
}

TEST(PlanRunner, WorkerIgnoringCancellationIsAbandonedAfterTheSharedDeadline) {
  runnerRig rig;
  sensorPlan p1;
  p1.version = 1;
  rig.r->apply(p1, {cfgItem("stuck-1"), cfgItem("stuck-2")});
  ASSERT_TRUE(rig.clock.waitForPending(2));
  ASSERT_TRUE(rig.runUntil("stuck-1", 1));
  ASSERT_TRUE(rig.runUntil("stuck-2", 1));
  auto w1 = rig.r->worker("stuck-1");
  auto stamp = w1->it.stamp;
  sensorPlan p2;
  p2.version = 2;
  base::Time t0 = rig.clock.now();
  rig.applyAdvancing(p2, {});
  // One deadline for both workers: 5 s in all, not 5 s each.
  base::duration took = rig.clock.now() - t0;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(rig.abandoned.load(), 2);
  auto lines = rig.sink->grep("item worker did not stop in time; abandoned");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("item=stuck-1 kind=config waited=5s"), std::string::npos) << lines[0];
  bool ran = false;
  EXPECT_FALSE(stamp->commit([&] { ran = true; }));
  EXPECT_FALSE(ran);
  rig.runners.letGo();
}

// Nothing here lets the stuck worker go until the rig ends: a later plan, the runner's stop and
// every other item's reads must not wait for it.
TEST(PlanRunner, AGivenUpWorkerIsWaitedForByNothingAndGivesItsReadSlotBack) {
  runnerRig rig(1);
  sensorPlan p1;
  p1.version = 1;
  rig.r->apply(p1, {cfgItem("stuck-1")});
  ASSERT_TRUE(rig.clock.waitForPending(1));
  ASSERT_TRUE(rig.runUntil("stuck-1", 1));
  EXPECT_EQ(rig.gate->stats().at("busy").as_int64(), 1);
  EXPECT_FALSE(rig.r->holdsAbandoned());

  // The next plan drops the item: its worker is given up after the shared deadline.
  sensorPlan p2;
  p2.version = 2;
  rig.applyAdvancing(p2, {cfgItem("next")});
  EXPECT_EQ(rig.abandoned.load(), 1);
  EXPECT_EQ(rig.gate->stats().at("busy").as_int64(), 0) << "the given-up run still holds its read slot";
  // With the only slot given back, the other item reads.
  ASSERT_TRUE(rig.runUntil("next", 1));
  // Later plans and the stop go on without it; the runner says it must outlive that thread.
  sensorPlan p3;
  p3.version = 3;
  rig.r->apply(p3, {cfgItem("next")});
  rig.r->stop();
  EXPECT_TRUE(rig.r->holdsAbandoned());
  EXPECT_EQ(rig.abandoned.load(), 1);
}

TEST(PlanRunner, AnItemWhoseThreadCannotStartIsRefusedAndTriedAgainByTheNextPlan) {
  runnerRig rig;
  sensorPlan p1;
  p1.version = 1;
  planItem onChange = cfgItem("watched");
  onChange.schedule.on_change = true;
  onChange.source = planSource{};
  onChange.source->kind = "file";
  onChange.source->paths = {"C:\\Conf\\app.ini"};
  // Room for one item's loop and the on-change item's poller, not for its loop.
  rig.runners.threadsLeft = 2;
  auto a1 = rig.r->apply(p1, {cfgItem("plain"), onChange});
  ASSERT_EQ(a1.refused.size(), 1u);
  EXPECT_EQ(a1.refused[0].item, "watched");
  EXPECT_EQ(a1.refused[0].reason_code, "quota_exceeded");
  EXPECT_EQ(a1.refused[0].detail, "the item's worker could not start: Resource temporarily unavailable");
  EXPECT_EQ(a1.changed, 1);
  EXPECT_EQ(rig.r->workerIDs(), std::vector<std::string>{"plain"});
  EXPECT_TRUE(rig.r->rerunIDs().empty());  // the poller that did start was stopped with its target
  EXPECT_EQ(rig.sink->grep("PLAN_ITEM_REFUSED").size(), 1u);
  ASSERT_TRUE(rig.runUntil("plain", 1));

  // The same plan again, threads to be had: the refused item is new to the runner and starts.
  rig.runners.threadsLeft = -1;
  sensorPlan p2;
  p2.version = 2;
  auto a2 = rig.r->apply(p2, {cfgItem("plain"), onChange});
  EXPECT_TRUE(a2.refused.empty());
  EXPECT_EQ(a2.changed, 1);
  EXPECT_EQ(a2.unchanged, 1);
  EXPECT_EQ(rig.r->workerIDs(), (std::vector<std::string>{"plain", "watched"}));
  EXPECT_EQ(rig.abandoned.load(), 0);
}

TEST(PlanRunner, AnOnChangeRegistryItemRunsWhenItsTriggerSignals) {
  runnerRig rig;
  sensorPlan p;
  p.version = 1;
  planItem reg = cfgItem("reg");
  reg.schedule.on_change = true;
  reg.source = planSource{};
  reg.source->kind = "registry";
  reg.source->keys = {"HKLM\\SOFTWARE\\App"};
  rig.r->apply(p, {reg});
  auto signal = rig.runners.trigger("reg");
  ASSERT_TRUE(signal);
  EXPECT_TRUE(rig.r->rerunIDs().empty());  // no file poller: the trigger is its change source
  ASSERT_TRUE(rig.runUntil("reg", 1));
  auto w = rig.r->worker("reg");
  ASSERT_TRUE(w);
  signal();
  // The loop takes the change in before the clock moves: with its hour's timer pending, the steps
  // below would otherwise pass in a moment while a loaded machine has not yet woken it.
  for (int i = 0; w->requestWaiting() && i < 10000; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(w->requestWaiting());
  // Well before the hour's interval (a quota's minute may put it off): the change ran it.
  ASSERT_TRUE(rig.runUntil("reg", 2, 1s, 200));
  rig.r->stop();
}

TEST(PlanRunner, StopEndsEveryWorkerAndCommitsWithoutStampRun) {
  runnerRig rig;
  sensorPlan p;
  p.version = 1;
  rig.r->apply(p, {cfgItem("a"), cfgItem("b")});
  ASSERT_TRUE(rig.clock.waitForPending(2));
  ASSERT_TRUE(rig.runUntil("a", 1));
  auto wa = rig.r->worker("a");
  rig.r->stop();
  EXPECT_TRUE(wa->wait(rig.clock, rig.clock.now()));
  EXPECT_EQ(rig.abandoned.load(), 0);
  bool ran = false;
  EXPECT_TRUE(commitUnder(planItem{}, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace halvarine::agent
