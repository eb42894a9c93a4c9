/*
 * Tests the entry point on three levels: flag parsing and mainEntry as plain calls, the service
 * handler and runLife inside the test process, and the built program as a child process or under
 * the service host. The ServiceTest fixture moves the platform layer into a temporary directory
 * and replaces the token and the event recorder, which are settings of the whole process, so its
 * tests cannot run side by side in one process. Results are read from the reported states, the
 * exit codes and agent.log. The program tests need the agent binary built beforehand.
 */
#include "internal/agent/core/cmdline.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/core/spine_testutil.h"

#include "internal/platform/paths.h"

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/svchost.h"
#include "internal/platform/events.h"
#include "internal/platform/privileges.h"
#include "internal/platform/process.h"
#include "internal/platform/token.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::lines;
using testutil::readFile;
using testutil::until;

// A case expects either a parse or an exit code. In the second case reading stops at "rest", so
// the unknown flag behind it is no error; in the last one "-help" comes before the unknown flag
// and decides the code.
TEST(Flags, Parsing) {
  struct testCase {
    std::vector<std::string> args;
    int code;  // -1: parsed
    std::function<void(const Flags&)> check;
  };
  std::vector<testCase> cases = {
      {{"-console", "status"}, -1, [](const Flags& f) { EXPECT_TRUE(f.console); }},
      {{"--data=/x", "-port", "8443", "-server", "h", "rest", "-bogus"},
       -1,
       [](const Flags& f) {
         EXPECT_EQ(f.data, "/x");
         EXPECT_EQ(f.port, 8443);
         EXPECT_EQ(f.server, "h");
       }},
      {{"-version=false", "--", "-console"},
       -1,
       [](const Flags& f) {
         EXPECT_FALSE(f.version);
         EXPECT_FALSE(f.console);
       }},
      {{"-bogus"}, 2, nullptr},
      {{"-port", "eighty"}, 2, nullptr},
      {{"-data"}, 2, nullptr},
      {{"-console=maybe"}, 2, nullptr},
      {{"---x"}, 2, nullptr},
      {{"-h"}, 0, nullptr},
      {{"-help", "-bogus"}, 0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::FILE* err = std::tmpfile();
    // Starts at the table's mark for "parsed", which also checks that a good parse leaves the exit
    // code alone.
    int code = -1;
    auto f = parseFlags(c.args, err, &code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(f.has_value(), c.code == -1);
    if (f && c.check) c.check(*f);
    // The stream was written and is read next; C requires a repositioning between the two.
    std::rewind(err);
    char buf[4096] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, err);
    std::fclose(err);
    std::string text(buf, n);
    // Help and errors both print the usage; they differ in the exit code and in the message before
    // it.
    if (c.code >= 0) {
      EXPECT_NE(text.find("Usage of halvarine-agent:"), std::string::npos);
    }
    // The message has to come first, ahead of the usage.
    if (c.args[0] == "-bogus") {
      EXPECT_TRUE(text.starts_with("flag provided but not defined: -bogus\n"));
    }
  }
}

// The steps build on one another: the file written by one is the starting point of the next, so
// their order matters.
TEST(MainEntry, SubcommandsAndSettingsMode) {
  halvarine::testutil::tempDir tmp("main-entry");
  std::string dir = tmp.str();
  // No service answers the status pipe here.
  EXPECT_EQ(mainEntry({"status", "-json"}), 1);
  EXPECT_EQ(mainEntry({"status", "-bogus"}), 2);
  EXPECT_EQ(mainEntry({"uninstalling", "x"}), 0);  // not enrolled: nothing to say goodbye to

  // Port 0 is handed on as an empty value and reads back as 0.
  EXPECT_EQ(mainEntry({"-data", dir, "-server", "kyv.example", "-port", "0"}), 0);
  auto c = Load(dir);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Server, "kyv.example");
  EXPECT_EQ(c->Port, 0);
  EXPECT_EQ(mainEntry({"-data", dir, "-enroll", "kyv://x", "-osquery", "/o", "-token", "t"}), 0);
  c = Load(dir);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Server, "kyv.example");  // kept: only the named keys change
  EXPECT_EQ(c->Enroll, "kyv://x");
  EXPECT_EQ(c->OsqueryPath, "/o");
  EXPECT_EQ(c->Token, "");  // a token goes with -server only
  // The raw text is compared, so a rewrite of the same settings in another form would show too.
  auto before = readFile(fs::path(dir) / "agent.conf");
  EXPECT_EQ(mainEntry({"-data", dir, "-version", "-server", "other.example"}), 0);
  EXPECT_EQ(readFile(fs::path(dir) / "agent.conf"), before);
  // A token alone writes nothing and goes on to service mode, which needs the service host.
  ::unsetenv("HALVARINE_SERVICE_NAME");
  EXPECT_EQ(mainEntry({"-data", dir, "-token", "t"}), 1);
  EXPECT_EQ(readFile(fs::path(dir) / "agent.conf"), before);
  // A settings file that cannot be written.
  fs::remove(fs::path(dir) / "agent.conf");
  // A directory with an entry in it stands where the file belongs. That blocks the write for root
  // as well, whom file permissions would not stop.
  fs::create_directories(fs::path(dir) / "agent.conf" / "x");
  EXPECT_EQ(mainEntry({"-data", dir, "-server", "s"}), 1);
}

// Gives a test its own platform root with the service installed, an event recorder and a token.
// SetUp replaces state of the whole process, and TearDown must undo it for the next test.
class ServiceTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"svc-run"};
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "data");
    ::setenv("HALVARINE_PLATFORM_ROOT", (root_ / "platform").c_str(), 1);
    // The variable set above reaches the programs that the tests start; this call moves the test
    // process itself.
    platform::setPlatformRoot((root_ / "platform").string());
    // The handler sets the recovery actions and the kept privileges on this entry, so it must
    // exist before a handler runs. The program is empty because these tests run the handler
    // in-process.
    ASSERT_TRUE(platform::installService(kServiceName, "", {}));
    rec_ = std::make_shared<platform::eventRecorder>();
    platform::installEventRecorder(rec_);
    // The notes live as long as the process; leftovers of an earlier test would spoil the counts
    // below.
    startupNotes().clear();
    // The handler reduces the privileges of this very process: give it a token of its own.
    platform::setProcessToken(platform::fakeToken::withNames({"SeChangeNotifyPrivilege", "SeTcbPrivilege"}));
  }
  void TearDown() override {
    platform::setProcessToken(nullptr);
    platform::installEventRecorder(nullptr);
    // Some tests set another account; left in place, it would make the handler refuse the service
    // in later tests.
    platform::setTokenUserForTest(std::nullopt);
    ::unsetenv("HALVARINE_PLATFORM_ROOT");
    platform::setPlatformRoot("");
    startupNotes().clear();
  }
  // Collects the reports of the handler. They arrive on the handler's thread while the test polls,
  // so both sides take the lock, and states() returns a copy.
  struct statusRecorder : platform::statusSink {
    base::Mutex mu;
    std::vector<platform::serviceStatus> seen GUARDED_BY(mu);
    void report(const platform::serviceStatus& s) override {
      base::mutexLock g(mu);
      seen.push_back(s);
    }
    std::vector<platform::serviceState> states() {
      base::mutexLock g(mu);
      std::vector<platform::serviceState> out;
      for (auto& s : seen) out.push_back(s.state);
      return out;
    }
  };
  fs::path root_;
  std::shared_ptr<platform::eventRecorder> rec_;
};

// A known account other than LocalSystem must end the service before its run starts, with the
// refusal in the log file and in the event log.
TEST_F(ServiceTest, WrongAccountIsRefused) {
  platform::setTokenUserForTest(platform::tokenUser{"S-1-22-1-1000", "host", "bob"});
  handler h((root_ / "data").string());
  bool ran = false;
  h.runFn = [&](const base::context&, const std::string&) {
    ran = true;
    return base::ok();
  };
  base::Queue<platform::changeRequest> q(4);
  statusRecorder sink;
  auto end = platform::runHandler(h, {}, q, sink);
  EXPECT_FALSE(ran);
  // The handler's pair {true, 2} turns into this general code plus 2 as the service's own code.
  EXPECT_EQ(end.win32ExitCode, platform::kErrorServiceSpecific);
  EXPECT_EQ(end.serviceSpecificExitCode, 2u);
  using svcState = platform::serviceState;
  // The handler reports the first two states itself; the final stopped comes from runHandler.
  EXPECT_EQ(sink.states(), (std::vector<svcState>{svcState::startPending, svcState::stopPending, svcState::stopped}));
  auto log = lines(readFile(root_ / "data" / "logs" / "agent.log"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("time=")) << log[0];
  // The name is quoted twice. The account host\bob becomes "host\\bob" inside the message, and
  // quoting the whole message for the log turns that into \"host\\\\bob\".
  EXPECT_NE(log[0].find(R"( level=ERROR msg="KYV-E-SERVICE-ACCOUNT: the service runs as \"host\\\\bob\"; the KYV)"),
            std::string::npos)
      << log[0];
  auto ev = rec_->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].id, 1u);
  EXPECT_EQ(ev[0].type, platform::eventType::error);
  // The refusal comes before the preparations, so none of them has left a note.
  EXPECT_TRUE(startupNotes().empty());
}

// Shows the two ways out of the handler: a requested stop with code 0, and a run that returns by
// itself with code 1.
TEST_F(ServiceTest, StopAndRunEnd) {
  using svcState = platform::serviceState;
  {
    handler h((root_ / "data").string());
    std::atomic<bool> started{false};
    h.runFn = [&](const base::context& c, const std::string&) {
      started = true;
      base::Mutex m;
      std::condition_variable cv;
      base::mutexLock lk(m);
      // The condition stays false, so this run ends through its context alone, which is what the
      // stop must cancel.
      base::waitUntilDone(c, cv, lk, [] { return false; });
      return base::ok();
    };
    base::Queue<platform::changeRequest> q(4);
    statusRecorder sink;
    platform::serviceStatus end;
    std::jthread t([&] { end = platform::runHandler(h, {}, q, sink); });
    while (sink.states().size() < 2) std::this_thread::yield();
    // Sent after the second state was seen, so the handler is already running. The interrogate
    // repeats running, the unknown control leaves no report, and the stop adds stopPending; that
    // explains the five states expected below.
    q.tryPush({platform::Control::interrogate, {svcState::running}});
    q.tryPush({platform::Control::other, {}});
    q.tryPush({platform::Control::stop, {}});
    t.join();
    EXPECT_EQ(sink.states(), (std::vector<svcState>{svcState::startPending, svcState::running, svcState::running,
                                                    svcState::stopPending, svcState::stopped}));
    {
      base::mutexLock g(sink.mu);
      EXPECT_EQ(sink.seen[1].accepts, platform::kAcceptStop | platform::kAcceptShutdown);
    }
    EXPECT_EQ(end.win32ExitCode, 0u);
    EXPECT_EQ(end.serviceSpecificExitCode, 0u);
    // One note per preparation, in the order the handler makes them. The job object cannot be
    // created here, and the service starts all the same.
    ASSERT_EQ(startupNotes().size(), 3u);
    EXPECT_TRUE(startupNotes()[0].starts_with("resource limits not applied: CreateJobObject: ")) << startupNotes()[0];
    EXPECT_EQ(startupNotes()[1], "service recovery actions set (restart after failure)");
    // Follows from the two privileges that SetUp gave the token: one is removed and one is kept.
    EXPECT_EQ(startupNotes()[2],
              "privileges: removed 1 (SeTcbPrivilege); left 1 (SeChangeNotifyPrivilege); the service is now registered "
              "with the kept privileges only (from its next start the others are never given)");
  }
  startupNotes().clear();
  handler h((root_ / "data").string());
  // Returns at once with the kind of error that runLife gives for a restart.
  h.runFn = [](const base::context&, const std::string&) { return base::Status(base::fail("restart: settings")); };
  base::Queue<platform::changeRequest> q(4);
  statusRecorder sink;
  auto end = platform::runHandler(h, {}, q, sink);
  EXPECT_EQ(end.serviceSpecificExitCode, 1u);
  // No stopPending here: the handler leaves its loop directly when the run has ended by itself.
  EXPECT_EQ(sink.states(), (std::vector<svcState>{svcState::startPending, svcState::running, svcState::stopped}));
}

TEST_F(ServiceTest, RunLogsNotesFirstAndEndsForARestart) {
  Agent::Options o;
  // Asks for a restart twice before the run ends; the later reason must be the one that is
  // answered and logged.
  o.enrolAttempt = [](Agent& a, const base::context&) -> base::Status {
    a.restart("first");
    a.restart("settings name another centre");
    return base::fail(errNoServer());
  };
  // Filled by hand, since runLife is called here without the handler that makes the notes.
  startupNotes() = {"job object: cpu hard cap 50%, job memory 512 MiB",
                    "service recovery actions set (restart after failure)"};
  auto dir = (root_ / "data").string();
  // The background context is not cancelled, so the run must end through its own restart.
  auto r = runLife(base::context::background(), dir, nullptr, std::move(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "restart: settings name another centre");
  auto log = lines(readFile(root_ / "data" / "logs" / "agent.log"));
  // Two notes and at least the closing line.
  ASSERT_GE(log.size(), 3u);
  EXPECT_NE(log[0].find("level=INFO msg=startup note=\"job object: cpu hard cap 50%, job memory 512 MiB\""),
            std::string::npos)
      << log[0];
  EXPECT_NE(log[1].find("msg=startup note="), std::string::npos);
  EXPECT_NE(log.back().find("msg=\"halvarine-agent ends to be started again\" why=\"settings name another centre\""),
            std::string::npos)
      << log.back();
  // The crash file is there after a run without a crash, because it is set up at the start.
  EXPECT_TRUE(fs::exists(root_ / "data" / "logs" / "crash.log"));
}

// An enrolled start whose identity does not open: the run ends with its error and the stopped line,
// and the service ends with the error exit its recovery actions restart it after.
TEST_F(ServiceTest, FailedEnrolledStartEndsTheRunAndTheService) {
  using svcState = platform::serviceState;
  auto dir = (root_ / "data").string();
  handler h(dir);
  // Uses the real runLife. The enrolment attempt reports success although the data directory was
  // created empty, so the start goes on to the identity and fails there.
  h.runFn = [](const base::context& c, const std::string& d) {
    Agent::Options o;
    o.enrolAttempt = [](Agent&, const base::context&) { return base::ok(); };
    return runLife(c, d, nullptr, std::move(o));
  };
  base::Queue<platform::changeRequest> q(4);
  statusRecorder sink;
  std::atomic<bool> ended{false};
  platform::serviceStatus end;
  std::jthread t([&] {
    end = platform::runHandler(h, {}, q, sink);
    ended = true;
  });
  bool endedByItself = until([&] { return ended.load(); });
  // Without this stop a service that stayed up would hang the join; the test is to fail with its
  // message instead.
  if (!endedByItself) q.tryPush({platform::Control::stop, {}});
  t.join();
  ASSERT_TRUE(endedByItself) << "the service stayed running after its start failed";
  EXPECT_EQ(sink.states(), (std::vector<svcState>{svcState::startPending, svcState::running, svcState::stopped}));
  EXPECT_EQ(end.win32ExitCode, platform::kErrorServiceSpecific);
  EXPECT_EQ(end.serviceSpecificExitCode, 1u);
  auto log = lines(readFile(root_ / "data" / "logs" / "agent.log"));
  ASSERT_FALSE(log.empty());
  // runLife logs this line right before it returns, so it must be the last one.
  EXPECT_NE(log.back().find("level=ERROR msg=\"halvarine-agent stopped\" err=\"device record"), std::string::npos)
      << log.back();
}

// A job whose memory stays low: the watch keeps reading it until its context ends.
struct quietJob : platform::jobObject {
  base::Status setCpuRateHardCap(uint32_t) override { return base::ok(); }
  base::Status setJobMemoryLimit(uint64_t) override { return base::ok(); }
  base::Status assignCurrentProcess() override { return base::ok(); }
  // 1 MiB, the low reading that keeps the watch going.
  base::Result<uint64_t> peakJobMemory() override { return uint64_t(1) << 20; }
};

TEST_F(ServiceTest, RestartEndsTheRunWhileJobLimitsAreInForce) {
  // With a job in place the memory watch stays alive during the run, and runLife has to end and
  // join it before it can return.
  setJobHandle(std::make_shared<quietJob>());
  Agent::Options o;
  o.enrolAttempt = [](Agent& a, const base::context&) -> base::Status {
    a.restart("agent.conf changed");
    return base::fail(errNoServer());
  };
  // The handler's stop never comes: only the run's own end may end the memory watch.
  auto [stop, cancel] = base::context::withCancel(base::context::background());
  std::atomic<bool> ended{false};
  base::Status r = base::ok();
  std::jthread t([&, stop = stop] {
    r = runLife(stop, (root_ / "data").string(), nullptr, std::move(o));
    ended = true;
  });
  // Taken before the cancel below, so it tells whether the run ended without the outer stop.
  bool endedByItself = until([&] { return ended.load(); });
  // Frees a run that did wait for the stop, so that the join returns and the assertion can report
  // it.
  cancel();
  t.join();
  // Reset before the assertions: a failed ASSERT leaves the test at once, and the job would stay
  // set for later tests.
  setJobHandle(nullptr);
  ASSERT_TRUE(endedByItself) << "the run waited for the handler's stop";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "restart: agent.conf changed");
}

// ---- the program itself ----

std::string agentBinary() { return HALVARINE_BINARY_DIR "/cmd/halvarine-agent/halvarine-agent"; }

// Reads the whole file again on each round and gives up after limit, so a program that never
// writes the text fails the test instead of hanging it.
bool waitForText(const fs::path& p, const std::string& needle, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (readFile(p).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);  // polling a file another process writes
  }
  return false;
}

// Runs the real binary twice: once for its version, once in console mode until a signal stops it.
TEST_F(ServiceTest, ProgramVersionAndConsoleStop) {
  ASSERT_TRUE(fs::exists(agentBinary())) << "the program is built beside the tests";
  {
    std::string out;
    platform::processCommand v(base::context::background(), agentBinary(), {"-version"});
    v.stdoutSink = [&](std::string_view c) { out.append(c); };
    ASSERT_TRUE(v.run());
    // Spelled out here, so a change of kAgentVersion needs the same change in this line.
    EXPECT_EQ(out, "0.1.1117\n");
  }
  auto data = root_ / "console";
  platform::processCommand c(base::context::background(), agentBinary(), {"-console", "-data", data.string()});
  std::string err;
  c.stderrSink = [&](std::string_view s) { err.append(s); };
  ASSERT_TRUE(c.start());
  // The signal must wait for this line. Console mode installs its handlers before the run writes
  // its log, so once the text is there SIGTERM leads to an orderly stop; sent earlier, it could
  // kill the program by default.
  ASSERT_TRUE(
      waitForText(data / "logs" / "agent.log", "no KYV server set in agent.conf; waiting, nothing is sent", 10s));
  ::kill(c.pid(), SIGTERM);
  auto r = c.wait();
  // A run ended by the signal counts as success: console mode answers 0.
  EXPECT_TRUE(r) << r.error().text() << "\n" << err;
  auto log = readFile(data / "logs" / "agent.log");
  // The stop ended within its budget: no step was left running.
  EXPECT_EQ(log.find("did not finish in time"), std::string::npos) << log;
  size_t n = 0;
  // Counts the hits; ++p steps past the last one so that the search does not find it again. The
  // waiting agent must say this once, not on every round.
  for (size_t p = 0; (p = log.find("no KYV server set", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 1u);
  EXPECT_NE(err.find("no KYV server set"), std::string::npos);  // console lines go to standard error too
}

// Runs the whole refusal across processes: the host starts the program through setpriv as user
// 65534, and the account check must end it with code 2.
TEST_F(ServiceTest, ProgramUnderTheServiceHostRefusesAnotherAccount) {
  ASSERT_TRUE(fs::exists(agentBinary())) << "the program is built beside the tests";
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  ASSERT_TRUE(fs::exists("/usr/bin/setpriv")) << "setpriv (util-linux) runs the program as another account";
  // The service host starts the program as an unprivileged user.
  fs::create_directories(root_ / "platform" / "eventlog");
  for (auto& p : fs::recursive_directory_iterator(root_)) fs::permissions(p.path(), fs::perms::all);
  // The iterator does not yield its starting directory, so the root needs a call of its own.
  fs::permissions(root_, fs::perms::all);
  auto data = root_ / "data";
  ASSERT_TRUE(platform::installService(
      kServiceName, "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", agentBinary(), "-data", data.string()}));
  // Repeated because installing the service may have written files that the unprivileged user must
  // reach too.
  for (auto& p : fs::recursive_directory_iterator(root_)) fs::permissions(p.path(), fs::perms::all);
  auto scm = platform::serviceManager::connect();
  ASSERT_TRUE(scm);
  auto svc = (*scm)->open(kServiceName);
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*svc)->start({}));
  auto end = std::chrono::steady_clock::now() + 10s;
  std::vector<platform::serviceStatus> log;
  while (std::chrono::steady_clock::now() < end) {
    log = platform::statusLog(kServiceName);
    if (!log.empty() && log.back().state == platform::serviceState::stopped) break;
    std::this_thread::sleep_for(10ms);  // polling the host's record of another process
  }
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().state, platform::serviceState::stopped);
  EXPECT_EQ(log.back().win32ExitCode, platform::kErrorServiceSpecific);
  EXPECT_EQ(log.back().serviceSpecificExitCode, 2u);
  // The event comes from another process, so it is read from the host's record; rec_ sees the
  // reports of this process.
  auto ev = platform::recordedApplicationEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].id, 1u);
  auto lines_ = lines(readFile(data / "logs" / "agent.log"));
  // The refusal is the whole log: no run followed it.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("KYV-E-SERVICE-ACCOUNT"), std::string::npos);
}

TEST_F(ServiceTest, ProgramUnderTheServiceHostStartsAndStops) {
  ASSERT_TRUE(fs::exists(agentBinary())) << "the program is built beside the tests";
  auto data = root_ / "svcdata";
  ASSERT_TRUE(platform::installService(kServiceName, agentBinary(), {"-data", data.string()}));
  auto scm = platform::serviceManager::connect();
  ASSERT_TRUE(scm);
  auto svc = std::move(*(*scm)->open(kServiceName));
  ASSERT_TRUE(svc->start({}));
  // Shows that the run got past its start and is waiting, so the stop below meets an agent at
  // work.
  ASSERT_TRUE(waitForText(data / "logs" / "agent.log", "no KYV server set in agent.conf", 10s));
  auto st = svc->query();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, platform::serviceState::running);
  EXPECT_EQ(st->accepts, platform::kAcceptStop | platform::kAcceptShutdown);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc->control(platform::Control::stop));
  std::vector<platform::serviceStatus> log;
  // The 10 s are below the handler's default stopWait of 15 s, so a run that hangs in its stop
  // shows up as a missing stopped state.
  while (std::chrono::steady_clock::now() - t0 < 10s) {
    log = platform::statusLog(kServiceName);
    if (!log.empty() && log.back().state == platform::serviceState::stopped) break;
    std::this_thread::sleep_for(10ms);  // polling the host's record of another process
  }
  // The stop ended within its budget: no step was left running.
  EXPECT_EQ(readFile(data / "logs" / "agent.log").find("did not finish in time"), std::string::npos);
  using svcState = platform::serviceState;
  std::vector<svcState> states;
  for (auto& s : log) states.push_back(s.state);
  EXPECT_EQ(states, (std::vector<svcState>{svcState::startPending, svcState::running, svcState::stopPending,
                                           svcState::stopped}));
  EXPECT_EQ(log.back().win32ExitCode, 0u);
  // The notes of the three preparations are the run's first lines.
  auto lines_ = lines(readFile(data / "logs" / "agent.log"));
  // Three notes from the handler's preparations and at least the line that the test waited for.
  ASSERT_GE(lines_.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(lines_[i].find("level=INFO msg=startup note="), std::string::npos) << lines_[i];
  EXPECT_NE(lines_[0].find("resource limits"), std::string::npos);
  EXPECT_NE(lines_[1].find("service recovery actions set (restart after failure)"), std::string::npos);
  EXPECT_NE(lines_[2].find("privileges: "), std::string::npos);
  // Set by the program in its own process and read back here through the shared platform root.
  auto fa = svc->failureActions();
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->actions.size(), 3u);
}

}  // namespace
}  // namespace halvarine::agent
