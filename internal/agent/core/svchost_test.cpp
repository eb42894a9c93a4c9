/*
 * Tests the job limits, the memory watch, the recovery actions, the privilege reduction, the
 * service restart and the crash file against fakes and a service installed under a temporary
 * platform root. Tests with waits run the code on a second thread and drive it with a fake clock:
 * they wait until the code sleeps, then advance the time. The published job and the token opener
 * are shared by the whole process, so tests set or restore them explicitly.
 */
#include "internal/agent/core/svchost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/core/spine_testutil.h"

#include "internal/platform/paths.h"

#include "internal/base/text.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::lines;
using testutil::readFile;
using testutil::until;

// A job whose memory readings and failing step the test chooses.
struct fakeJob : platform::jobObject {
  // Taken from the front, one per query. When none remain the query fails, which also ends a watch
  // that runs too long.
  std::deque<base::Result<uint64_t>> readings;
  std::string failStep;
  uint32_t rate = 0;
  uint64_t limit = 0;
  // Fails when the chosen name matches. The setters store their value first, so it can be checked
  // whatever the outcome.
  base::Status step(const char* name) {
    if (failStep == name) return base::fail("access is denied");
    return base::ok();
  }
  base::Status setCpuRateHardCap(uint32_t r) override {
    rate = r;
    return step("cpu");
  }
  base::Status setJobMemoryLimit(uint64_t b) override {
    limit = b;
    return step("memory");
  }
  base::Status assignCurrentProcess() override { return step("assign"); }
  base::Result<uint64_t> peakJobMemory() override {
    if (readings.empty()) return base::fail("no more readings");
    base::Result<uint64_t> r = std::move(readings.front());
    readings.pop_front();
    return r;
  }
};

struct fakeFactory : platform::jobFactory {
  // The same job is handed out on every create, so a test can prepare it beforehand and inspect it
  // afterwards.
  std::shared_ptr<fakeJob> job = std::make_shared<fakeJob>();
  bool failCreate = false;
  base::Result<std::shared_ptr<platform::jobObject>> create() override {
    if (failCreate) return base::fail("out of memory");
    return std::shared_ptr<platform::jobObject>(job);
  }
};

TEST(JobLimits, NoteAndFailedSteps) {
  {
    fakeFactory f;
    auto note = applyResourceLimits(f);
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, "job object: cpu hard cap 50%, job memory 512 MiB");
    EXPECT_EQ(f.job->rate, 5000u);
    EXPECT_EQ(f.job->limit, 536870912u);
    EXPECT_EQ(jobHandle(), f.job);
  }
  struct testCase {
    const char* step;
    const char* want;
  };
  for (auto c :
       {testCase{"create", "CreateJobObject: out of memory"}, testCase{"cpu", "cpu rate control: access is denied"},
        testCase{"memory", "memory limit: access is denied"},
        testCase{"assign", "AssignProcessToJobObject: access is denied"}}) {
    // The block above left its job published. It is cleared so that the last check proves a failed
    // step publishes nothing.
    setJobHandle(nullptr);
    fakeFactory f;
    // Creation has to fail in the factory, since there is no job yet; the job itself has no step
    // named create.
    f.failCreate = std::string(c.step) == "create";
    f.job->failStep = c.step;
    auto note = applyResourceLimits(f);
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().text(), c.want);
    EXPECT_EQ(jobHandle(), nullptr);
  }
}

// Each row gives the peaks read in turn, the warnings expected and the number of sleeps between
// readings.
TEST(JobMemory, WatchReportsEachThresholdOnce) {
  constexpr uint64_t kMiB = 1 << 20;
  struct testCase {
    const char* name;
    std::vector<uint64_t> mib;
    std::vector<std::string> lines;  // "percent=" of each JOB_MEMORY_HIGH line
    int waits;                       // 5 s waits the watch makes before it ends (or is stopped)
    bool endsByItself;
  };
  // 470 MiB is 91 % and passes both levels in one warning. In the second row 100 MiB (19 %) waits,
  // 400 (78 %) warns and reads on at once, 420 (82 %) waits and 470 ends the watch: two waits. 384
  // MiB is exactly 75 %, which already counts.
  std::vector<testCase> cases = {
      {"one reading past both", {470}, {"percent=91"}, 0, true},
      {"two readings", {100, 400, 420, 470}, {"percent=78", "percent=91"}, 2, true},
      {"exactly 75 %", {384, 300}, {"percent=75"}, 1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::fakeClock clk;
    base::logger log(clk);
    auto cap = std::make_shared<base::captureSink>();
    log.addSink(cap);
    auto job = std::make_shared<fakeJob>();
    for (auto m : c.mib) job->readings.push_back(m * kMiB);
    // Further readings stay below every threshold.
    for (int i = 0; i < 4; ++i) job->readings.push_back(uint64_t(10) * kMiB);
    setJobHandle(job);
    // The context carries the fake clock, so the watch's 5 s sleep ends when the test advances the
    // time.
    auto [ctx, cancel] = base::context::withCancel(base::context::background(clk));
    std::jthread t([&] { watchJobMemory(ctx, log); });
    for (int i = 0; i < c.waits; ++i) {
      // The watch must already be asleep: time advanced earlier would not count for a sleep that
      // starts later, and the thread would hang.
      ASSERT_TRUE(clk.waitForPending(1));
      clk.advance(5s);
    }
    if (!c.endsByItself) {
      // With a threshold still open the watch would go on, so it is cancelled once it is seen
      // waiting again.
      ASSERT_TRUE(clk.waitForPending(1));
      cancel();
    }
    // The log is read only after the thread has ended, when no further line can come.
    t.join();
    auto got = cap->grep("JOB_MEMORY_HIGH");
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NE(got[i].find(c.lines[i]), std::string::npos) << got[i];
      EXPECT_NE(got[i].find("cap_mib=512"), std::string::npos);
      EXPECT_NE(got[i].find("level=WARN"), std::string::npos);
    }
  }
  {
    base::logger log;
    auto cap = std::make_shared<base::captureSink>();
    log.addSink(cap);
    auto job = std::make_shared<fakeJob>();
    setJobHandle(job);  // no readings: the first query fails
    watchJobMemory(base::context::background(), log);
    EXPECT_EQ(cap->grep("job memory: query failed; watch stopped").size(), 1u);
    setJobHandle(nullptr);
    watchJobMemory(base::context::background(), log);  // returns at once without a job
  }
}

// Installs the service under a fresh platform root, so that opening it by name succeeds, and
// resets the root afterwards.
class HostTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"host-test"};
  void SetUp() override {
    root_ = tmp_.path();
    ::setenv("HALVARINE_PLATFORM_ROOT", root_.c_str(), 1);
    platform::setPlatformRoot(root_.string());
    ASSERT_TRUE(platform::installService(kServiceName, "", {}));
    auto m = platform::serviceManager::connect();
    ASSERT_TRUE(m);
    scm_ = std::move(*m);
  }
  void TearDown() override {
    ::unsetenv("HALVARINE_PLATFORM_ROOT");
    platform::setPlatformRoot("");
  }
  // Opens a new handle on each call, so checks read the registration through a handle other than
  // the one the tested code used.
  std::unique_ptr<platform::serviceHandle> svc() { return std::move(*scm_->open(kServiceName)); }
  fs::path root_;
  std::unique_ptr<platform::serviceManager> scm_;
};

TEST_F(HostTest, RecoveryActions) {
  ASSERT_TRUE(ensureRecovery(*scm_));
  auto fa = svc()->failureActions();
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->resetPeriodS, 86400u);
  ASSERT_EQ(fa->actions.size(), 3u);
  EXPECT_EQ(fa->actions[0].type, "restart");
  EXPECT_EQ(fa->actions[0].delayMs, 5000u);
  EXPECT_EQ(fa->actions[1].delayMs, 5000u);
  EXPECT_EQ(fa->actions[2].delayMs, 60000u);
  EXPECT_TRUE(fa->rebootMsg.empty() && fa->command.empty());
  EXPECT_TRUE(*svc()->failureActionsFlag());
  // With the service's directory gone it can no longer be opened, and the error must reach the
  // caller.
  fs::remove_all(root_ / "services" / kServiceName);
  EXPECT_FALSE(ensureRecovery(*scm_));
}

// Builds the registered form independently of the tested code: {"A", "B"} becomes A, NUL, B, NUL,
// NUL.
std::u16string multi(const std::vector<std::string>& names) {
  std::u16string m;
  for (auto& n : names) m += base::toUTF16(n) + u'\0';
  return m + u'\0';
}

TEST_F(HostTest, RequiredPrivileges) {
  auto r = ensureRequiredPrivileges(*scm_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(*svc()->requiredPrivileges(), multi(keptPrivileges()));
  // The second call finds the list it wrote itself and reports no change.
  EXPECT_FALSE(*ensureRequiredPrivileges(*scm_));
  std::vector<std::string> lower;
  for (auto& k : keptPrivileges()) lower.push_back(base::asciiLower(k));
  ASSERT_TRUE(svc()->setRequiredPrivileges(multi(lower)));
  EXPECT_FALSE(*ensureRequiredPrivileges(*scm_));  // same names in lower case: unchanged
  auto reordered = keptPrivileges();
  std::swap(reordered[0], reordered[1]);
  ASSERT_TRUE(svc()->setRequiredPrivileges(multi(reordered)));
  EXPECT_TRUE(*ensureRequiredPrivileges(*scm_));  // another order: registered again
}

// A token whose privileges and failures the test sets.
struct fakeToken : privilegeToken {
  std::map<privilegeLuid, std::string> privs;  // empty name: the lookup fails
  std::set<std::string> refuse;
  // tokenPrivileges only asks whether the size is zero and passes it on, and the list below
  // ignores it, so no header is added.
  base::Result<size_t> privilegesSize() override { return privs.size() * 12; }
  base::Result<std::vector<privilegeLuid>> privileges(size_t) override {
    std::vector<privilegeLuid> out;
    for (auto& [id, n] : privs) out.push_back(id);
    return out;
  }
  base::Result<std::string> lookupName(privilegeLuid id) override {
    auto& n = privs.at(id);
    if (n.empty()) return base::fail("not found");
    return n;
  }
  base::Status remove(privilegeLuid id) override {
    // Goes through privilegeName so that a privilege without a name is handled under its luid text
    // instead of failing the lookup.
    auto n = privilegeName(*this, id);
    if (refuse.count(n)) return base::fail("not all assigned");
    privs.erase(id);
    return base::ok();
  }
};

// Of six privileges two are on the kept list, one of them in lower case, and one refuses removal:
// three go and three stay. The names are sorted by byte value, which puts the lower-case one last.
TEST_F(HostTest, ReducePrivileges) {
  auto tok = std::make_shared<fakeToken>();
  tok->privs = {
      {{0, 23}, "SeChangeNotifyPrivilege"}, {{0, 17}, "sebackupprivilege"}, {{0, 5}, "SeTcbPrivilege"},
      {{0, 9}, "SeShutdownPrivilege"},      {{-1, 4000000000u}, ""},        {{0, 2}, "SeCreateTokenPrivilege"}};
  tok->refuse = {"SeShutdownPrivilege"};
  auto saved = processTokenOpener();
  processTokenOpener() = [tok]() -> base::Result<std::unique_ptr<privilegeToken>> {
    // The opener gives its token away, but the test needs the same state for the second run. Each
    // opening therefore gets a thin view that forwards to the shared token.
    struct tokenView : privilegeToken {
      std::shared_ptr<fakeToken> t;
      base::Result<size_t> privilegesSize() override { return t->privilegesSize(); }
      base::Result<std::vector<privilegeLuid>> privileges(size_t s) override { return t->privileges(s); }
      base::Result<std::string> lookupName(privilegeLuid id) override { return t->lookupName(id); }
      base::Status remove(privilegeLuid id) override { return t->remove(id); }
    };
    auto v = std::make_unique<tokenView>();
    v->t = tok;
    return std::unique_ptr<privilegeToken>(std::move(v));
  };
  auto note = reducePrivileges(scm_.get());
  EXPECT_EQ(
      note,
      "privileges: removed 3 (SeCreateTokenPrivilege SeTcbPrivilege luid--1-4000000000); left 3 "
      "(SeChangeNotifyPrivilege SeShutdownPrivilege sebackupprivilege); not all removed: SeShutdownPrivilege: not "
      "all assigned; the service is now registered with the kept privileges only (from its next start the others "
      "are never given)");
  // The token still holds the earlier result, so only the privilege that was refused before is
  // left to remove. Without a service manager the note tells that the registration was not
  // changed.
  tok->refuse.clear();
  note = reducePrivileges(nullptr);
  EXPECT_NE(note.find("removed 1 (SeShutdownPrivilege)"), std::string::npos) << note;
  EXPECT_NE(note.find("; service registration not changed: "), std::string::npos);

  // An opener that throws must end in a note as well, not in an exception to the caller.
  processTokenOpener() = []() -> base::Result<std::unique_ptr<privilegeToken>> { throw std::runtime_error("boom"); };
  note = reducePrivileges(scm_.get());
  EXPECT_TRUE(note.starts_with("privileges: not reduced, the step failed: boom\n")) << note;
  processTokenOpener() = saved;
}

// Runs through a stopped service, one that stops after two waits and one that does not stop.
TEST_F(HostTest, RestartService) {
  base::fakeClock clk;
  // Stopped: only started.
  ASSERT_TRUE(restartService(*scm_, clk));
  EXPECT_EQ(platform::controlLog(kServiceName), std::vector<std::string>{"start"});

  // Running: stopped first, asked every 300 ms until it is.
  platform::serviceStatus running{platform::serviceState::running, platform::kAcceptStop};
  ASSERT_TRUE(platform::setServiceStatus(kServiceName, running));
  base::Status res;
  // The result is written on the thread and read only after the join.
  std::jthread t([&] { res = restartService(*scm_, clk); });
  ASSERT_TRUE(clk.waitForPending(1));
  clk.advance(300ms);
  ASSERT_TRUE(clk.waitForPending(1));
  // Set while the restart sleeps its second 300 ms, so the query after that sleep is the first to
  // see the service stopped.
  ASSERT_TRUE(platform::setServiceStatus(kServiceName, {platform::serviceState::stopped}));
  clk.advance(300ms);
  t.join();
  EXPECT_TRUE(res) << res.error().text();
  EXPECT_EQ(platform::controlLog(kServiceName), (std::vector<std::string>{"start", "stop", "start"}));

  // A service that does not stop.
  ASSERT_TRUE(platform::setServiceStatus(kServiceName, running));
  std::jthread t2([&] { res = restartService(*scm_, clk); });
  // 100 waits of 300 ms make exactly 30 s. The deadline is met at that moment, not only once it is
  // passed, so there is no wait number 101.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(clk.waitForPending(1));
    clk.advance(300ms);
  }
  t2.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "service did not stop in 30 s");
}

TEST(CrashOutput, KeptUpToOneMiB) {
  halvarine::testutil::tempDir dir("crash");
  auto p = dir / "crash.log";
  // Exactly 1 MiB, the largest size that is kept. The byte added below pushes it over the limit,
  // and the file starts again empty.
  std::ofstream(p) << std::string(1048576, 'x');
  crashOutput(p);
  EXPECT_EQ(fs::file_size(p), 1048576u);
  std::ofstream(p, std::ios::app) << "y";
  crashOutput(p);
  EXPECT_EQ(fs::file_size(p), 0u);
  // Checked only now because the first file was made by the test; this one was created by
  // crashOutput, readable and writable for its owner alone.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace halvarine::agent
