// The supervisor against the osqueryd stand-in (testing/osqueryd): real child processes and
// sockets, the supervisor's own waits on a fake clock.
#include "internal/agent/osquery/supervisor.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/base/testing/testutil.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

const std::string kStandIn = std::string(HALVARINE_BINARY_DIR) + "/testing/osqueryd/osqueryd";

// A path that toWindows cannot map comes back unchanged, so callers get a usable string either
// way.
std::string winPath(const std::string& host) { return platform::volumes().toWindows(host).value_or(host); }

// Computes SHA-256 with OpenSSL over the whole file, apart from the supervisor's own check, so the
// two can be held against each other. The result is 64 lower-case hexadecimal characters, the form
// in which the supervisor reports a digest it found.
std::string fileDigest(const std::string& path) {
  std::string data = testutil::readFile(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The lines the supervisor hands on.
struct emitted {
  // Guards lines, since the supervisor's threads add to it while the test thread reads it.
  base::Mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> lines GUARDED_BY(mu);
  // Copies both views into strings, so a stored line stays valid after the Emit call that brought
  // it has returned.
  void add(std::string_view kind, std::string_view line) {
    {
      base::mutexLock g(mu);
      lines.emplace_back(kind, line);
    }
    cv.notify_all();
  }
  // Waits (real time, bounded) for a line of that kind holding the text, calling tick between looks.
  bool waitFor(std::string_view kind, std::string_view text, const std::function<void()>& tick) {
    // 3000 looks with 10 ms of sleep between them give a bound of at least 30 s of real time.
    for (int i = 0; i < 3000; ++i) {
      {
        base::mutexLock lk(mu);
        for (const auto& [k, l] : lines)
          if (k == kind && l.find(text) != std::string::npos) return true;
      }
      // Called with mu released: tick may advance the fake clock and so wake the supervisor, whose
      // next Emit needs mu.
      tick();
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Runs one supervisor on a thread of its own, with real child processes but a fake clock, so its
// waits pass only when a test advances the clock. The usual order in a test is to set the
// configuration, call start(), wait until the supervisor stands in a wait, and then advance.
// Advancing before the wait has begun would not shorten it.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "platform");
    std::filesystem::create_directories(dir_ / "data");
    // The platform root is state of the whole process, so TearDown sets it back to empty for the
    // tests that follow.
    platform::setPlatformRoot(dir_ / "platform");
    log_.addSink(cap_);
    osq_.Bin = winPath(kStandIn);
    osq_.DataDir = winPath(dir_ / "data");
    osq_.DeviceID = "dev-1";
    osq_.Emit = [this](std::string_view k, std::string_view l) { out_.add(k, l); };
    ::unsetenv("HALVARINE_OSQUERYD");
    ::unsetenv("HALVARINE_OSQUERYD_VERSION");
  }
  void TearDown() override {
    // The supervisor's captured log is printed only for a failed test, where it shows what the
    // supervisor did.
    if (HasFailure())
      for (const auto& l : cap_->lines()) std::cerr << l;
    // Comes before the environment and the platform root are reset, because a supervisor still
    // running could start another osqueryd under the changed settings. It also ends the thread
    // when a failed ASSERT left the test early.
    stop();
    ::unsetenv("HALVARINE_OSQUERYD");
    ::unsetenv("HALVARINE_OSQUERYD_VERSION");
    platform::setPlatformRoot("");
  }
  void start() {
    // The context is bound to the fake clock as well, so a wait on it ends by an advance or by
    // cancel_, not by real time.
    auto [ctx, cancel] = base::context::withCancel(base::context::background(clock_));
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx] { osq_.Run(ctx); });
  }
  // Cancels first, since the join lasts until Run has returned. May be called twice: after the
  // first call cancel_ is null and runner_ is no longer joinable, so TearDown's call after a
  // test's own does nothing.
  void stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
  }
  // Waits (real time, bounded) for the supervisor to reach a wait on the fake clock.
  void waitForWait() { ASSERT_TRUE(clock_.waitForPending(1)); }
  // Waits (real time, bounded) until n lines hold the text.
  bool waitCount(std::string_view needle, size_t n) {
    // At least n lines are enough, and the limit is 6000 looks 10 ms apart, about 60 s of real
    // time.
    for (int i = 0; i < 6000; ++i) {
      if (cap_->grep(needle).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Lets a wait between connection attempts pass (the stand-in opens its socket a little late).
  void tick() {
    // Does nothing while no timer is pending, so fake time does not run ahead of a supervisor that
    // is busy. Each call moves 1.5 s, so a longer wait needs several: the 5 s after an error pass
    // with the fourth call, at 6 s.
    if (clock_.pending() > 0) clock_.advance(kOsqueryConnectWait);
  }
  // Returns at once if the state already holds. It does not tell one lifetime from the next; tests
  // that care compare Pid() as well.
  bool waitRunning(bool want) {
    for (int i = 0; i < 6000; ++i) {
      if (osq_.Running() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testutil::tempDir dir_{"osq-sup"};
  base::fakeClock clock_;
  base::logger log_{clock_};
  std::shared_ptr<base::captureSink> cap_ = std::make_shared<base::captureSink>();
  // Declared after log_ and clock_, which it takes by reference and which must therefore be built
  // before it and destroyed after it.
  Osquery osq_{log_, clock_};
  emitted out_;
  base::cancelFn cancel_;
  // Declared last and so destroyed first: its destructor joins the thread while the members that
  // Run uses still exist.
  std::jthread runner_;
};

// No process is started: args() builds the list from DataDir and from the DeviceID that SetUp set
// to dev-1. The values are written out rather than taken from the header's constants, so a changed
// constant shows here, and comparing whole vectors makes the order count too.
TEST_F(SupervisorTest, ArgumentsAreOsquerydsSeventeen) {
  osq_.DataDir = R"(C:\ProgramData\Halvarine)";
  std::vector<std::string> want = {R"(--extensions_socket=\\.\pipe\halvarine-agent-osquery)",
                                   "--extensions_require=kyv",
                                   "--extensions_timeout=60",
                                   "--extensions_interval=3",
                                   "--config_plugin=kyv",
                                   "--logger_plugin=kyv",
                                   "--config_refresh=300",
                                   R"(--database_path=C:\ProgramData\Halvarine\osquery\osquery.db)",
                                   R"(--pidfile=C:\ProgramData\Halvarine\osquery\osqueryd.pid)",
                                   "--host_identifier=specified",
                                   "--specified_identifier=dev-1",
                                   "--utc",
                                   "--disable_events=true",
                                   "--disable_caching=true",
                                   "--logger_min_status=1",
                                   "--disable_watchdog=true",
                                   "--force"};
  EXPECT_EQ(osq_.args(), want);
}

// The cases share one supervisor and depend on their order: "right again" follows "wrong" to show
// that a matching digest clears the warning. The program is a copy in the temporary directory
// because the test deletes it at the end.
TEST_F(SupervisorTest, DigestCheck) {
  std::string bin = dir_ / "osqueryd";
  std::filesystem::copy_file(kStandIn, bin);
  ::chmod(bin.c_str(), 0755);
  osq_.Bin = winPath(bin);
  std::string good = fileDigest(bin);
  struct tc {
    std::string name, digest;
    bool ok;
    bool warning;
  };
  // A digest of blanks only counts as not pinned, like an empty one. Surrounding blanks and upper
  // case do not matter in the comparison.
  std::vector<tc> cases = {
      {"empty", "", true, false},
      {"blanks", "  \t", true, false},
      {"upper case with blanks", "  " + base::toUpper(good) + "\n", true, false},
      {"wrong", std::string(64, 'a'), false, true},
      {"right again", good, true, false},
  };
  for (const auto& c : cases) {
    osq_.Digest = c.digest;
    auto fd = osq_.checkBin();
    EXPECT_EQ(bool(fd), c.ok) << c.name;
    // On success the open descriptor belongs to the caller, so each one is closed here.
    if (fd && *fd >= 0) ::close(*fd);
    auto w = osq_.Warning();
    EXPECT_EQ(w.has_value(), c.warning) << c.name;
    if (w) {
      // The warning carries the first 12 characters of each digest, so 64 times "a" shows as 12,
      // while the error text below carries both in full. Comparing JSON values leaves the order of
      // the members open.
      EXPECT_EQ(bj::value(*w), bj::parse(R"({"code":"osqueryd_digest_mismatch","expected":"aaaaaaaaaaaa","found":")" +
                                         good.substr(0, 12) + "\"}"))
          << c.name;
      EXPECT_EQ(fd.error().text(), "osqueryd digest mismatch: expected " + c.digest + ", found " + good);
      EXPECT_EQ(osq_.Version(), "") << "a wrong file is never run";
    }
  }
  // Two cases, "empty" and "blanks", ran without a pin, yet one line was logged.
  EXPECT_EQ(cap_->grep("osqueryd digest not pinned (development build)").size(), 1u) << "once a process";

  // A pinned file that cannot be read keeps the last refusal.
  osq_.Digest = std::string(64, 'b');
  (void)osq_.checkBin();
  std::filesystem::remove(bin);
  auto gone = osq_.checkBin();
  ASSERT_FALSE(gone);
  // With the file gone nothing can be compared, so the error is about opening it and the earlier
  // mismatch still stands as the warning.
  EXPECT_TRUE(gone.error().text().starts_with("osqueryd digest: open ")) << gone.error().text();
  EXPECT_TRUE(osq_.Warning().has_value());
}

// Version() is called without a lifetime running. An empty answer is not kept, so the second call
// asks the program again; 5.11.0 is kept, so changing the variable to 6.0.0 has no effect.
TEST_F(SupervisorTest, VersionIsTheLastWordAndKept) {
  ::setenv("HALVARINE_OSQUERYD_VERSION", "", 1);
  EXPECT_EQ(osq_.Version(), "") << "empty output";
  ::setenv("HALVARINE_OSQUERYD_VERSION", "5.11.0", 1);
  EXPECT_EQ(osq_.Version(), "5.11.0") << "asked again";
  ::setenv("HALVARINE_OSQUERYD_VERSION", "6.0.0", 1);
  EXPECT_EQ(osq_.Version(), "5.11.0") << "kept for the process";
}

// SetConfig is never called, so Run goes round its 3 s wait without starting anything.
TEST_F(SupervisorTest, NoConfigurationNoOsqueryd) {
  start();
  for (int i = 0; i < 3; ++i) {
    waitForWait();
    EXPECT_FALSE(osq_.Running());
    EXPECT_EQ(osq_.Pid(), 0);
    clock_.advance(kOsqueryNoConfigWait);
  }
  // argv.json records the arguments of a started osqueryd, so its absence shows that none was
  // started, not even briefly.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/osquery/argv.json"));
}

TEST_F(SupervisorTest, LifetimeServesConfigurationAndLogger) {
  // All three entries are left to osqueryd by the rule of agentRuns: "snap" has the extra member
  // platform, "diff" has no snapshot, and "bad" has removed and no snapshot. Their lines therefore
  // arrive through the logger plugin and not from the snapshot scheduler.
  osq_.SetConfig(R"({"schedule":{"snap":{"query":"select 'x' as a","interval":1,"snapshot":true,"platform":"windows"},)"
                 R"("diff":{"query":"select pid from osquery_info","interval":1},)"
                 R"("bad":{"query":"select * from nope","interval":1,"removed":false}}})");
  start();
  ASSERT_TRUE(waitRunning(true));
  int pid = osq_.Pid();
  EXPECT_GT(pid, 0);
  auto tick = [this] { this->tick(); };
  EXPECT_TRUE(out_.waitFor("result", R"("name":"snap")", tick));
  EXPECT_TRUE(out_.waitFor("result", R"("diffResults")", tick));
  EXPECT_TRUE(out_.waitFor("status", "Error executing scheduled query bad", tick));
  {
    // osqueryd is still running and may hand on more lines, so the list is read under its lock.
    base::mutexLock g(out_.mu);
    for (const auto& [k, l] : out_.lines) {
      EXPECT_TRUE(k == "result" || k == "status") << k;
      // Lines must arrive without blanks or line ends around them; trimming one again changes
      // nothing.
      EXPECT_EQ(base::trimSpace(l), l);
    }
  }
  auto argv = bj::parse(testutil::readFile(dir_ / "data/osquery/argv.json"));
  EXPECT_EQ(argv.as_array().size(), 17u);
  EXPECT_EQ(testutil::readFile(dir_ / "data/osquery/osqueryd.pid"), std::to_string(pid) + "\n");
  EXPECT_EQ(cap_->grep("osqueryd started").size(), 1u);

  // Stop ends the lifetime; the next starts at once.
  osq_.Stop();
  ASSERT_TRUE(waitRunning(true));
  // Running() does not say which process runs, so the pid is watched until it differs from the
  // first one.
  for (int i = 0; i < 600 && osq_.Pid() == pid; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(osq_.Pid(), pid);

  // Paused: no new lifetime until the flag clears.
  osq_.setPaused(true);
  // The flag is set before Stop because the next lifetime otherwise starts at once and could be
  // under way before the flag is seen.
  osq_.Stop();
  EXPECT_FALSE(osq_.Running());
  waitForWait();
  clock_.advance(kOsqueryPausedWait);
  waitForWait();
  EXPECT_FALSE(osq_.Running());
  // setPaused only stores the flag and wakes nobody, so the supervisor sees the change when its
  // current 5 s wait is over.
  osq_.setPaused(false);
  clock_.advance(kOsqueryPausedWait);
  EXPECT_TRUE(waitRunning(true));
}

// No Run thread exists here, so a Stop that waited for a lifetime to end would hang the test.
TEST_F(SupervisorTest, StopWithoutOsquerydReturnsAtOnce) {
  osq_.Stop();
  osq_.restart();
  EXPECT_FALSE(osq_.Running());
}

TEST_F(SupervisorTest, FailedLifetimes) {
  struct tc {
    std::string mode;
    std::string err;  // what "osqueryd stopped" carries
    int waits;        // connection waits of 1.5 s before the error
  };
  // "exit" ends the process before any connection wait. With "nosocket" all 20 attempts fail, and
  // 20 attempts have 19 waits between them, 28.5 s of fake time.
  std::vector<tc> cases = {
      {"exit", "osqueryd exited before its extension socket opened: exit status 1", 0},
      {"nosocket", "extension manager: extension manager ", kOsqueryConnectAttempts - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The sink is shared by both cases, and the counts below are meant for one case alone.
    cap_->clear();
    ::setenv("HALVARINE_OSQUERYD", c.mode.c_str(), 1);
    osq_.SetConfig("{}");
    start();
    for (int i = 0; i < c.waits; ++i) {
      waitForWait();
      clock_.advance(kOsqueryConnectWait);
    }
    ASSERT_TRUE(cap_->waitFor("osqueryd stopped", 60000ms));
    auto lines = cap_->grep("osqueryd stopped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.err), std::string::npos) << lines[0];
    EXPECT_FALSE(osq_.Running());
    // The next attempt comes 5 s later.
    waitForWait();
    clock_.advance(kOsqueryErrorWait);
    for (int i = 0; i < c.waits; ++i) {
      waitForWait();
      clock_.advance(kOsqueryConnectWait);
    }
    // The start is logged when the process starts and not when its socket opens, so even lifetimes
    // that fail are counted.
    EXPECT_TRUE(waitCount("osqueryd started", 2));
    // Needed before the next start(), which replaces cancel_ and then assigns runner_. Assigning
    // over a live thread joins it, and with its cancel function gone that join would not end.
    stop();
  }
}

TEST_F(SupervisorTest, LiveQueryWithoutThePipeTimesOutAndRestartsOsqueryd) {
  ::setenv("HALVARINE_OSQUERYD", "nosocket", 1);
  osq_.SetConfig("{}");
  start();
  // Running is already true although the socket never opens, since it follows the process and not
  // the connection.
  ASSERT_TRUE(waitRunning(true));
  int pid = osq_.Pid();
  // The supervisor between its own connection attempts: its wait is the one timer.
  waitForWait();
  // The number of timers without the query; the loop below compares against it to see when the
  // query's two have been added.
  const size_t idle = clock_.pending();
  std::atomic<bool> done{false};
  std::optional<base::Result<std::vector<osqRow>>> r;
  std::jthread q([&] {
    r = osq_.runQuery(base::context::background(clock_), "select 1", 10s);
    done = true;
  });
  // The query's connection attempts, 500 ms apart, end with its 10 s. The clock moves only while
  // both wait (the query's 10 s and its wait between attempts, and the supervisor's): moved while
  // the query thread is slow to start or to wake, the supervisor's 30 s of attempts could run out
  // first and the query would find no osqueryd instead of timing out.
  for (int i = 0; i < 60000 && !done; ++i) {
    // Twenty steps of 500 ms use up the query's 10 s.
    if (clock_.pending() >= idle + 2) clock_.advance(kOsqueryQueryRetry);
    std::this_thread::sleep_for(1ms);
  }
  // r is a plain variable written by the query thread, so it is read only after the join.
  q.join();
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(r->error().is(errQueryTimedOut())) << r->error().text();
  EXPECT_EQ(r->error().text(), "osquery query timed out: no answer within 10s; osqueryd restarted to stop it");
  // osqueryd restarted.
  for (int i = 0; i < 6000 && (osq_.Pid() == pid || osq_.Pid() == 0); ++i) {
    tick();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(osq_.Pid(), pid);
  // At least two, because without a socket further lifetimes may fail and restart while the loop
  // ticks.
  EXPECT_GE(cap_->grep("osqueryd started").size(), 2u);
}

TEST_F(SupervisorTest, WrongDigestIsLoggedOncePerFoundDigest) {
  // Pinned to the stand-in, with another program in its place.
  std::string bin = dir_ / "osqueryd";
  std::filesystem::copy_file("/bin/true", bin);
  ::chmod(bin.c_str(), 0755);
  osq_.Bin = winPath(bin);
  std::string found = fileDigest(bin);
  std::string good = fileDigest(kStandIn);
  osq_.Digest = good;
  osq_.SetConfig("{}");
  start();
  // One check at the start and one after each of three 60 s waits make four checks of the same
  // wrong file, yet a single warning is logged.
  for (int i = 0; i < 3; ++i) {
    waitForWait();
    clock_.advance(kOsqueryDigestWait);
  }
  waitForWait();
  auto warned = cap_->grep("binary digest is not the pinned one");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("expected=" + good.substr(0, 12) + " found=" + found.substr(0, 12)), std::string::npos)
      << warned[0];
  EXPECT_FALSE(osq_.Running());
  EXPECT_TRUE(cap_->grep("osqueryd started").empty());

  // Put right, the file runs at the next attempt and the warning goes.
  std::filesystem::copy_file(kStandIn, bin, std::filesystem::copy_options::overwrite_existing);
  // The file was replaced while the supervisor stood in its fake wait, so no check could meet a
  // half-written copy. This advance lets the next check run.
  clock_.advance(kOsqueryDigestWait);
  ASSERT_TRUE(waitRunning(true));
  EXPECT_FALSE(osq_.Warning().has_value());
}

TEST(OsqueryStderr, GlogForm) {
  struct testCase {
    const char* line;
    int severity;  // 0: not kept
    const char* tid;
    const char* file;
    const char* lineNo;
    const char* msg;
  };
  // Accepted are several blanks before the thread number, no blank after the bracket and an empty
  // message. Refused, and so not kept, are severity I, a time without a fraction, a file name with
  // a blank and a date of three digits.
  std::vector<testCase> cases = {
      {"E1227 10:00:00.123456  4242 scheduler.cpp:77] no such table: x", 2, "4242", "scheduler.cpp", "77",
       "no such table: x"},
      {"W0101 00:00:00.1 7 services.cpp:3]warned", 1, "7", "services.cpp", "3", "warned"},
      {"F1231 23:59:59.999 1 init.cpp:9] ", 3, "1", "init.cpp", "9", ""},
      {"I1227 10:00:00.123456 7 config.cpp:1] information", 0, "", "", "", ""},
      {"E1227 10:00:00 7 a.cpp:1] no fraction", 0, "", "", "", ""},
      {"E1227 10:00:00.1 7 a b.cpp:1] blank in the file", 0, "", "", "", ""},
      {"E127 10:00:00.1 7 a.cpp:1] three digits", 0, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = parseGlog(c.line);
    ASSERT_EQ(m.has_value(), c.severity != 0);
    if (!m) continue;
    EXPECT_EQ(m->severity, c.severity);
    EXPECT_EQ(m->tid, c.tid);
    EXPECT_EQ(m->file, c.file);
    EXPECT_EQ(m->line, c.lineNo);
    EXPECT_EQ(m->msg, c.msg);
    EXPECT_EQ(m->owner, 0u);
  }
}

// osqueryd's standard error as the claims of agent-run queries see it. Each case has a supervisor
// of its own; the marks' times are on its fake clock.
TEST(OsqueryStderr, ClaimsTakeWhatArrivedWhileTheyRan) {
  // The time written in the line is the same for every case and plays no part: a mark gets the
  // clock's time when its line ends, so cases shift time by advancing the rig's clock.
  auto glog = [](char sev, const std::string& tid, const std::string& file, const std::string& msg) {
    return std::string(1, sev) + "1227 10:00:00.123456 " + tid + " " + file + ":12] " + msg + "\n";
  };
  struct rig {
    base::fakeClock clock;
    base::logger log{clock};
    std::shared_ptr<base::captureSink> cap = std::make_shared<base::captureSink>();
    Osquery osq{log, clock};
    rig() { log.addSink(cap); }
    // Write reports the whole chunk as taken even when it ends in the middle of a line, because
    // the rest is buffered.
    void write(std::string_view chunk) { EXPECT_EQ(osqStderr{osq}.Write(chunk), chunk.size()); }
    std::string error(const stderrClaim& c, bool rows = false) {
      // The context is made without the rig's fake clock: runError has a settling time of 50 ms to
      // wait, and nothing advances the fake clock during the call.
      return osq.runError(base::context::background(), c, rows);
    }
    // Counts the lines passed on to the log, which shows whether a chunk has completed a line yet.
    size_t logged() { return cap->grep("msg=osqueryd").size(); }
  };
  const std::string e7 = glog('E', "7", "a.cpp", "bad");
  std::string longMsg;
  for (int i = 0; i < 400; ++i) longMsg += "\xc3\xa9";  // 800 bytes of two-byte characters
  struct testCase {
    const char* name;
    std::function<std::string(rig&)> run;
    std::string want;
  };
  std::vector<testCase> cases = {
      {"a line split across chunks has the time of the chunk that ends it",
       [&](rig& r) {
         r.write(e7.substr(0, 20));
         EXPECT_EQ(r.logged(), 0u);
         r.clock.advance(1s);
         auto c = r.osq.claimStart();
         // The claim opened between the two halves. Had the line kept the time of its first chunk,
         // it would be 1 s older than the claim and would not be taken.
         r.write(e7.substr(20));
         EXPECT_EQ(r.logged(), 1u);
         return r.error(c);
       },
       "a.cpp:12: bad"},
      {"65,536 bytes without a line feed wait; one more makes them one line",
       [&](rig& r) {
         auto c = r.osq.claimStart();
         std::string head = "E1227 10:00:00.1 7 big.cpp:1] ";
         // The head is 30 bytes, so 65,506 times "x" fills the buffer to exactly 65,536, which is
         // still allowed to wait.
         r.write(head + std::string(kOsqueryStderrLine - head.size(), 'x'));
         EXPECT_EQ(r.logged(), 0u);
         r.write("x");
         EXPECT_EQ(r.logged(), 1u);
         std::string got = r.error(c);
         // The prefix "big.cpp:1: " is 11 bytes, so 501 times "x" reaches the bound of 512 before
         // the ellipsis is added.
         EXPECT_EQ(got, "big.cpp:1: " + std::string(kOsqueryErrorText - 11, 'x') + "\u2026");
         return std::string("cut");
       },
       "cut"},
      {"CRLF, blank lines and information lines",
       [&](rig& r) {
         auto c = r.osq.claimStart();
         // The three blank lines are dropped without a log entry. The information line is logged
         // but makes no mark, and the error loses its carriage return, so two lines are logged and
         // one is told.
         r.write("\r\n\n  \nI1227 10:00:00.1 7 config.cpp:1] information\r\n" + e7.substr(0, e7.size() - 1) + "\r\n");
         EXPECT_EQ(r.logged(), 2u);
         return r.error(c);
       },
       "a.cpp:12: bad"},
      {"warnings with rows say nothing",
       [&](rig& r) {
         auto c = r.osq.claimStart();
         r.write(glog('W', "7", "a.cpp", "slow"));
         // Passing true says the query returned rows, so a warning by itself is not taken for a
         // failure.
         return r.error(c, true);
       },
       ""},
      {"warnings without rows are the error",
       [&](rig& r) {
         auto c = r.osq.claimStart();
         r.write(glog('W', "7", "a.cpp", "slow"));
         return r.error(c, false);
       },
       "a.cpp:12: slow"},
      {"an error with rows, warnings with it, duplicates once",
       [&](rig& r) {
         auto c = r.osq.claimStart();
         // The text holds file, line and message but no thread, so the warnings of threads 7 and 8
         // are the same text and appear once, as does the repeated error. The order is that of
         // first arrival.
         r.write(glog('W', "7", "a.cpp", "slow") + e7 + e7 + glog('W', "8", "a.cpp", "slow"));
         return r.error(c, true);
       },
       "a.cpp:12: slow; a.cpp:12: bad"},
      {"the service description warning is never told",
       [&](rig& r) {
         auto c = r.osq.claimStart();
         r.write(glog('W', "7", "services.cpp", "Service Spooler failed to query service description"));
         // Without rows any other warning would be told, as above, so the empty text comes from
         // this message alone.
         return r.error(c);
       },
       ""},
      {"a complaint from before the claim is not taken",
       [&](rig& r) {
         r.write(e7);
         r.clock.advance(1s);
         auto c = r.osq.claimStart();
         return r.error(c);
       },
       ""},
      {"a thread writing for claim A is never taken by claim B",
       [&](rig& r) {
         auto a = r.osq.claimStart();
         r.write(glog('E', "7", "a.cpp", "for A"));
         r.clock.advance(1s);
         // Thread 7 has already written for a, so it is foreign to b from here on. Its later line
         // therefore goes to a, although both claims are open when it arrives.
         auto b = r.osq.claimStart();
         r.write(glog('E', "7", "a.cpp", "later") + glog('E', "9", "b.cpp", "for B"));
         // b closes first and takes the line of thread 9, which is then no longer open to a.
         EXPECT_EQ(r.error(b), "b.cpp:12: for B");
         return r.error(a);
       },
       "a.cpp:12: for A; a.cpp:12: later"},
      {"a long error is cut at a character boundary",
       [&](rig& r) {
         auto c = r.osq.claimStart();
         r.write(glog('E', "7", "a.cpp", longMsg));
         std::string got = r.error(c);
         EXPECT_TRUE(got.ends_with("\u2026"));
         EXPECT_LE(got.size(), kOsqueryErrorText + 3);
         // The prefix takes 10 of the 512 bytes, the other 502 hold 251 whole two-byte characters,
         // and the ellipsis adds 3: 515 bytes.
         EXPECT_EQ(got.size(), 10 + 2 * ((kOsqueryErrorText - 10) / 2) + 3);
         return std::string(got.substr(0, 10));
       },
       "a.cpp:12: "},
      {"a closed claim takes nothing more",
       [&](rig& r) {
         auto a = r.osq.claimStart();
         r.osq.claimEnd(a);
         // Arrives while no claim is open. The clock stands still between this line and the start
         // of b, so the same time alone must not give it to b.
         r.write(e7);
         auto b = r.osq.claimStart();
         r.write(glog('E', "8", "b.cpp", "mine"));
         return r.error(b);
       },
       "b.cpp:12: mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    EXPECT_EQ(c.run(r), c.want);
  }
}

}  // namespace
}  // namespace halvarine::agent
