#include "internal/agent/core/children.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/core/probeslots.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;

TEST(ChildEnv, DropsLanguageVariablesAndAppendsFixedOnes) {
  struct testCase {
    std::vector<std::string> in, want;
  };
  std::vector<testCase> cases = {
      {{"LANG=de_DE", "LANGUAGE=de", "LC_TIME=x", "lc_all=y", "PATH=/bin"},
       {"lc_all=y", "PATH=/bin", "LC_ALL=C", "LANG=C.UTF-8"}},
      {{"LANG", "LC_", "LANGX=1", "HOME=/root"}, {"LANGX=1", "HOME=/root", "LC_ALL=C", "LANG=C.UTF-8"}},
      {{}, {"LC_ALL=C", "LANG=C.UTF-8"}},
  };
  for (auto& c : cases) EXPECT_EQ(childEnv(c.in), c.want);
  auto own = childEnv();
  ASSERT_GE(own.size(), 2u);
  EXPECT_EQ(own[own.size() - 2], "LC_ALL=C");
}

TEST(OwnPIDs, TimesAndPruning) {
  base::fakeClock clk;
  ownProcessSet reg(clk);
  EXPECT_FALSE(reg.isOwn(0));
  EXPECT_FALSE(reg.isOwn(-5));
  EXPECT_TRUE(reg.isOwn(platform::currentPid()));
  // Any pid but the test's own, which is always its own.
  const int child = platform::currentPid() == 4242 ? 4243 : 4242;
  EXPECT_FALSE(reg.isOwn(child));

  // A child that runs 40 minutes: own for 30 min after its start, not from then until its exit,
  // own again for 10 min from the exit.
  reg.markOwn(child, clk.now() + 30min);
  clk.advance(29min);
  EXPECT_TRUE(reg.isOwn(child));
  clk.advance(2min);
  EXPECT_FALSE(reg.isOwn(child));
  clk.advance(9min);
  reg.markOwn(child, clk.now() + 10min);
  clk.advance(9min);
  EXPECT_TRUE(reg.isOwn(child));
  clk.advance(1min);
  EXPECT_FALSE(reg.isOwn(child));

  // 513 entries of which 100 have expired: a new one leaves 414.
  ownProcessSet big(clk);
  for (int i = 1; i <= 100; ++i) big.markOwn(10000 + i, clk.now() + 1s);
  for (int i = 1; i <= 413; ++i) big.markOwn(20000 + i, clk.now() + 1h);
  EXPECT_EQ(big.size(), 513u);
  clk.advance(2s);
  big.markOwn(99999, clk.now() + 1h);
  EXPECT_EQ(big.size(), 414u);
}

bool processGone(int pid) {
  // A zombie that nobody reaps (PID 1 of a container may not) counts as gone.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string s;
  std::getline(f, s);
  auto p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && (s[p + 2] == 'Z' || s[p + 2] == 'X');
}

TEST(RunOwn, CancelTakesTheWholeTreeDown) {
  auto [ctx, cancel] = base::context::withCancel(base::context::background());
  auto cmd = newChild(ctx, "/bin/sh", {"-c", "sleep 100 & echo $!; sleep 100"});
  base::Mutex mu;
  std::string out;
  std::condition_variable cv;
  cmd->stdoutSink = [&](std::string_view c) {
    base::mutexLock g(mu);
    out.append(c);
    cv.notify_all();
  };
  base::Status res;
  std::jthread t([&] { res = runOwn(*cmd); });
  {
    base::mutexLock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk.native(), 5s, [&] { return out.find('\n') != std::string::npos; }));
  }
  int grandchild = std::stoi(out);
  int child = cmd->pid();
  EXPECT_TRUE(isOwnPID(child));
  cancel();
  t.join();  // the cancel ends the run: the job is killed, not waited out
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(platform::errExit())) << res.error().text();
  // The grandchild is killed with the job; the kernel delivers it soon (the bound is only there
  // so that a grandchild left alive fails the test instead of hanging it).
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!processGone(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(processGone(grandchild));
  EXPECT_TRUE(isOwnPID(child));  // for 10 minutes after the exit
}

TEST(RunOwn, StartFailureRegistersNothing) {
  auto cmd = newChild(base::context::background(), "/nonexistent/prog", {});
  auto res = runOwn(*cmd);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text().find("/nonexistent/prog"), std::string::npos);
  EXPECT_FALSE(cmd->started());
}

TEST(RunOwn, OwnForTenMinutesAfterExit) {
  base::fakeClock clk;
  ownPIDs().setClock(clk);
  auto cmd = newChild(base::context::background(), "/bin/sh", {"-c", "exit 0"});
  EXPECT_TRUE(runOwn(*cmd));
  int pid = cmd->pid();
  clk.advance(9min + 59s);
  EXPECT_TRUE(isOwnPID(pid));
  clk.advance(2s);
  EXPECT_FALSE(isOwnPID(pid));
  ownPIDs().setClock(base::clockSource::real());
}

TEST(RunOwn, WaitEndsOneSecondAfterExitWhenAGrandchildHoldsThePipe) {
  auto cmd = newChild(base::context::background(), "/bin/sh", {"-c", "echo hi; sleep 100 &"});
  std::string out;
  cmd->stdoutSink = [&](std::string_view c) { out.append(c); };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(runOwn(*cmd));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  // Not the grandchild's 100 s: the wait ended on its own (far below, however loaded the host).
  EXPECT_LT(took, 60s);
  EXPECT_EQ(out, "hi\n");
}

TEST(OutputOwn, OutputExitErrorAndStderr) {
  auto cmd = newChild(base::context::background(), "/bin/sh", {"-c", "echo out; echo oops >&2; exit 2"});
  auto r = outputOwn(base::context::background(), *cmd, 1 << 20);
  EXPECT_EQ(r.out, "out\n");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().text(), "exit status 2");
  EXPECT_EQ(r.stderrText, "oops\n");
}

TEST(OutputOwn, KeepsAtMostTheLimit) {
  auto cmd = newChild(base::context::background(), "/bin/sh", {"-c", "yes | head -c 200000"});
  auto r = outputOwn(base::context::background(), *cmd, 10);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.out, "y\ny\ny\ny\ny\n");
  EXPECT_TRUE(r.outCut);
}

TEST(OutputOwn, RefusesAStdoutSinkAndWaitsForASlot) {
  auto cmd = newChild(base::context::background(), "/bin/sh", {"-c", "exit 0"});
  cmd->stdoutSink = [](std::string_view) {};
  auto r = outputOwn(base::context::background(), *cmd, 100);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(cmd->started());

  setProbeConcurrency(1);
  auto held = acquireProbeSlot(base::context::background(), 0s);
  ASSERT_TRUE(held);
  base::fakeClock clk;
  auto [ctx, cancel] = base::context::withTimeout(base::context::background(clk), 90s);
  auto cmd2 = newChild(ctx, "/bin/sh", {"-c", "exit 0"});
  std::jthread t([&] {
    auto r2 = outputOwn(ctx, *cmd2, 100);
    ASSERT_FALSE(r2.err);
    EXPECT_TRUE(r2.err.error().is(errProbeQueueTimeout()));
    EXPECT_EQ(r2.err.error().text(),
              "timeout after 1m30s waiting to start: 1 probe commands already running (probe_concurrency 1)");
  });
  ASSERT_TRUE(clk.waitForPending(2));
  clk.advance(90s);
  t.join();
  EXPECT_FALSE(cmd2->started());
  (*held)();
  (*held)();  // a second release has no effect
  auto a = acquireProbeSlot(base::context::background(), 0s);
  ASSERT_TRUE(a);
  auto b = acquireProbeSlot(base::context::background(), 0s);
  EXPECT_FALSE(b);
  (*a)();
  setProbeConcurrency(0);
}

}  // namespace
}  // namespace halvarine::agent
