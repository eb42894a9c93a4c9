/*
 * Turns the command line into a subcommand, a settings write, a console run or a service run. In
 * service mode the handler checks the account, prepares the process and then calls runLife on a
 * thread of its own, while it answers the service manager's requests; console mode calls runLife
 * directly and turns signals into a cancel. In both modes the run ends through its context or by
 * itself. The results of the preparations travel in startupNotes, which must be filled before the
 * run starts because runLife logs them first.
 */
#include "internal/agent/core/cmdline.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/diagnose.h"
#include "internal/agent/core/settings_cmd.h"
#include "internal/agent/core/status.h"
#include "internal/agent/link/poll.h"
#include "internal/agent/probes/catalog.h"
#include "internal/agent/core/flagset.h"
#include "internal/agent/core/svchost.h"
#include "internal/base/text.h"
#include "internal/mask/engine.h"
#include "internal/platform/events.h"

namespace halvarine::agent {

using namespace std::chrono_literals;
using base::Error;

std::optional<Flags> parseFlags(const std::vector<std::string>& args, std::FILE* err, int* exitCode) {
  Flags f;
  flagSet fs("halvarine-agent", err);
  fs.boolean("console", &f.console, "run in the foreground (development)");
  fs.text("data", &f.data, "",
          "data directory (node.json, spool, osquery db; agent.conf is at a fixed place, see `status`)");
  fs.text("enroll", &f.enroll, "", "write this enrol link into agent.conf and exit (first run)");
  fs.text("fingerprint", &f.fingerprint, "",
          "server certificate fingerprint (SPKI pin) with -server; empty = trust on first use");
  fs.text("osquery", &f.osquery, "", "osqueryd binary (default: next to this binary)");
  fs.integer("port", &f.port, 0, "KYV server port (default 443) with -server");
  fs.text("server", &f.server, "", "KYV server address (host or host:port) to write into agent.conf and exit (DEC-57)");
  fs.text("token", &f.token, "", "enrolment token with -server (optional: the admission policy decides without it)");
  fs.boolean("version", &f.version, "print version");
  // The exit code is written for help and failure alone; after a good parse the caller's value
  // stays as it was.
  switch (fs.parse(args)) {
    case flagSet::parseOutcome::parsed:
      return f;
    case flagSet::parseOutcome::help:
      *exitCode = 0;
      return std::nullopt;
    case flagSet::parseOutcome::failed:
      *exitCode = 2;
      return std::nullopt;
  }
  return std::nullopt;
}

// One list for the whole process, without a lock: the handler appends before it starts the run's
// thread, and that thread then reads it.
std::vector<std::string>& startupNotes() {
  static std::vector<std::string> notes;
  return notes;
}

// ---- the account check ----

std::string refuseAccount(const std::string& dataDir) {
  // An account that cannot be determined is let through like LocalSystem; a refusal needs a known
  // other account.
  auto acct = ServiceAccount();
  if (!acct || acct->localSystem) return "";
  std::string msg = fmt::format(
      "KYV-E-SERVICE-ACCOUNT: the service runs as {}; the KYV Halvarine Server Agent runs only as LocalSystem "
      "(Security "
      "event log, registry SACLs and effective access are not readable from another account). Set the service account "
      "back to LocalSystem and start the service again.",
      base::goQuote(acct->name));
  // A refused service does not reach runLife, which opens the rotating log, so this one line is
  // appended by hand in the same time, level and msg form. If the directory or the file cannot be
  // made, the refusal still goes to the event log and to the caller.
  std::string logs = hostPath(dataFile(dataDir, "logs"));
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (!ec) {
    ::chmod(logs.c_str(), 0700);
    int fd = ::open((logs + "/agent.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line = fmt::format("time={} level=ERROR msg={}\n",
                                     base::rfc3339(std::chrono::system_clock::now(), false, 0), base::goQuote(msg));
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (auto src = platform::registerEventSource(kServiceName))
    (void)(*src)->report(platform::eventType::error, 0, 1, {msg});
  return msg;
}

// ---- one run ----

base::Status runLife(const base::context& stop, const std::string& dataDir, std::FILE* console, Agent::Options opt) {
  std::string logs = hostPath(dataFile(dataDir, "logs"));
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (ec) return base::fail(Error::sys(ec.value(), fmt::format("mkdir {}: {}", logs, base::errnoText(ec.value()))));
  ::chmod(logs.c_str(), 0700);
  // The first size is 10 MiB (10 * 1024 * 1024 bytes). The directory must exist by now, which is
  // why a failed create ended the run above.
  auto rot = base::rotatingFile::open(logs + "/agent.log", 10485760, 3);
  if (!rot) return base::fail(rot.error());
  crashOutput(logs + "/crash.log");
  base::logger log;
  log.addSink(*rot);
  if (console) log.addSink(std::make_shared<base::consoleSink>());
  for (auto& n : startupNotes()) log.info("startup", {{"note", n}});
  // A context of this run's own: it ends with stop, and a restart can cancel it without touching
  // the caller's.
  auto [child, cancelChild] = base::context::withCancel(stop);
  // Cleans up on each return below. It is declared after log and before the agent, so the agent is
  // destroyed first, while log and file still work; then the watch, which holds a reference to
  // log, is cancelled and joined, and the file is closed last. Moving these declarations would
  // break that order.
  struct doneGuard {
    base::cancelFn cancel;
    std::shared_ptr<base::rotatingFile> file;
    std::jthread watch;
    ~doneGuard() {
      cancel();
      if (watch.joinable()) watch.join();
      (void)file->Close();
    }
  } done{cancelChild, *rot, {}};
  // The watch lives as long as this run, not the handler's stop: a restart the agent asks for
  // itself ends the run while the handler still waits.
  try {
    // Starting a thread can throw std::system_error; it becomes an ordinary failed status here, so
    // that the caller sees one kind of error.
    done.watch = std::jthread([child, &log] { watchJobMemory(child, log); });
  } catch (const std::system_error& e) {
    base::Error err(fmt::format("no thread for the job memory watch: {}", e.what()));
    log.error("halvarine-agent cannot start", {{"err", err}});
    return base::fail(err);
  }

  auto a = New(log, dataDir, kAgentVersion, std::move(opt));
  if (!a) {
    log.error("halvarine-agent cannot start", {{"err", a.error()}});
    return base::fail(a.error());
  }
  // The restart callback may come from another thread, hence the atomic pointer, and it shares
  // ownership of the slot. When it is called twice, the later reason replaces the earlier one.
  auto reason = std::make_shared<std::atomic<std::shared_ptr<std::string>>>();
  (*a)->OnRestart = [reason, cancel = cancelChild](const std::string& why) {
    reason->store(std::make_shared<std::string>(why));
    cancel();
  };
  // An error from Run wins over a restart reason; the reason is looked at after a clean end.
  if (auto s = (*a)->Run(child); !s) {
    log.error("halvarine-agent stopped", {{"err", s.error()}});
    return s;
  }
  // A restart is answered as a failure on purpose of the exit code: "agent.conf changed" becomes
  // "restart: agent.conf changed", and the handler ends the service with code 1, the error exit
  // after which the recovery actions start it again.
  if (auto why = reason->load()) {
    log.info("halvarine-agent ends to be started again", {{"why", *why}});
    return base::fail("restart: " + *why);
  }
  return base::ok();
}

// ---- the service handler ----

std::pair<bool, uint32_t> handler::Execute(const std::vector<std::string>&,
                                           base::Queue<platform::changeRequest>& requests,
                                           platform::statusSink& changes) {
  using platform::serviceState;
  // The answer's first part says that the second is a service-specific code: 2 for a refused
  // account, 1 for a run that ended by itself, and false with 0 after a requested stop.
  platform::serviceStatus cur{serviceState::startPending};
  changes.report(cur);
  if (!refuseAccount(dataDir).empty()) {
    changes.report({serviceState::stopPending});
    return {true, 2};
  }
  auto [ctx, cancel] = base::context::withCancel(base::context::background());
  // The three preparations leave a note whether they succeed or fail, and a failure does not keep
  // the service from starting.
  if (auto note = applyResourceLimits()) {
    startupNotes().push_back(*note);
  } else {
    startupNotes().push_back("resource limits not applied: " + note.error().text());
  }
  // Without a connection the recovery note carries the connection's error and reducePrivileges
  // gets a null manager.
  auto scm = platform::serviceManager::connect();
  base::Status rec = scm ? ensureRecovery(**scm) : base::Status(base::fail(scm.error()));
  startupNotes().push_back(rec ? std::string("service recovery actions set (restart after failure)")
                               : "service recovery actions not set: " + rec.error().text());
  startupNotes().push_back(reducePrivileges(scm ? scm->get() : nullptr));

  // The queue is shared and the thread below holds copies of the function, context and directory,
  // because after a detach the run can outlive this call.
  auto result = std::make_shared<base::Queue<base::Status>>(1);
  auto fn = runFn ? runFn : [](const base::context& c, const std::string& d) { return runLife(c, d, nullptr); };
  std::thread runner([result, fn, ctx = ctx, dir = dataDir] { result->tryPush(fn(ctx, dir)); });
  // Reported once the thread exists, without waiting for the run to get anywhere; a run that fails
  // at once therefore still shows as running before it stops.
  cur = {serviceState::running, platform::kAcceptStop | platform::kAcceptShutdown};
  changes.report(cur);
  // Requests and the run's end arrive on two queues: look at both in turn.
  auto bg = base::context::background();
  for (;;) {
    // The run's end is looked at before the requests, so it wins over a stop that arrives at the
    // same moment. Even a run that ended without an error gives code 1 here, since nobody asked it
    // to stop.
    if (auto r = result->tryPop()) {
      cancel();
      runner.join();
      return {true, 1};
    }
    // The 50 ms bound brings the loop back to the result queue; an unbounded wait would leave the
    // run's end unnoticed until the next request.
    auto req = requests.pop(bg, 50ms);
    if (!req) continue;
    if (req->cmd == platform::Control::interrogate) {
      changes.report(cur);
      continue;
    }
    if (req->cmd == platform::Control::stop || req->cmd == platform::Control::shutdown) break;
  }
  // Told to the service manager before the wait below, which may last the whole of stopWait.
  changes.report({serviceState::stopPending});
  cancel();
  // Waits on the background context because ctx has just been cancelled. The run's status is
  // dropped: a requested stop answers 0 even if the run ended with an error.
  if (result->pop(bg, stopWait)) {
    runner.join();
  } else {
    runner.detach();  // ends with the process
  }
  return {false, 0};
}

// ---- console mode ----

namespace {

// At file scope because a signal handler gets no argument through which it could reach a local.
int sigPipe[2] = {-1, -1};

// Runs in signal context, where write is allowed but locking or allocating is not; the cancel is
// left to the thread that reads the pipe.
void onConsoleSignal(int) {
  char c = 1;
  (void)!::write(sigPipe[1], &c, 1);
}

int consoleMode(const std::string& dataDir) {
  if (auto acct = ServiceAccount(); acct && !acct->localSystem) {
    std::fprintf(
        stderr,
        "warning: running as %s, not LocalSystem; the service refuses this account (DEC-96), console mode only "
        "warns\n",
        base::goQuote(acct->name).c_str());
  }
  auto [ctx, cancel] = base::context::withCancel(base::context::background());
  // Must come before the handlers are installed, or an early signal would be written to descriptor
  // -1 and lost.
  if (::pipe2(sigPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s\n", base::errnoText(errno).c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onConsoleSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  // After the first signal the default handling comes back, so a second one ends the process.
  std::thread([cancel = cancel] {
    // This thread blocks until a signal comes. It is detached because a run that ends without one
    // would otherwise hang in the join.
    char c;
    while (::read(sigPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    cancel();
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
  }).detach();
  auto s = runLife(ctx, dataDir, stderr);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// Answers 0 even when the goodbye fails; the failure shows on standard error alone.
int runUninstalling() {
  base::logger log;
  // Information and above on standard error.
  struct infoUp : base::logSink {
    base::consoleSink inner;
    void writeLine(std::string_view line) override {
      // The sink gets finished text, so the level has to be read back from the line.
      if (line.find(" level=DEBUG ") == std::string_view::npos) inner.writeLine(line);
    }
  };
  log.addSink(std::make_shared<infoUp>());
  if (auto s = Goodbye(log, DefaultDataDir(), "uninstall", 30s); !s) {
    std::fprintf(stderr, "goodbye not delivered: %s\n", s.error().text().c_str());
  } else {
    std::fprintf(stdout, "server told: agent uninstalled\n");
  }
  return 0;
}

int mainEntry(const std::vector<std::string>& args) {
  // The program-wide tables come first: a broken built-in table stops the program whatever
  // command was given.
  (void)mask::builtinKnownDefaults();
  (void)mask::New(nullptr, nullptr);
  (void)probesByID();
  // A subcommand counts only as the first argument: "-console status" is a console run, and
  // "status" is ignored.
  if (!args.empty()) {
    const std::string& first = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Connects when it is called, so the settings commands can fail on their own arguments without
    // a service manager.
    auto restart = [] {
      auto scm = platform::serviceManager::connect();
      if (!scm) return base::Status(base::fail(scm.error()));
      return restartService(**scm);
    };
    if (first == "config") return runConfig(rest);
    if (first == "status") return runStatus(rest);
    if (first == "diagnose") return runDiagnose(rest);
    if (first == "set-server") return runSetServer(rest, false, restart);
    if (first == "reenroll") return runSetServer(rest, true, restart);
    if (first == "uninstalling") return runUninstalling();
  }
  int code = 0;
  auto f = parseFlags(args, stderr, &code);
  if (!f) return code;
  std::string dataDir = f->data.empty() ? DefaultDataDir() : f->data;
  // Comes before the settings, so "-version -server x" prints the version and writes nothing.
  if (f->version) {
    std::fprintf(stdout, "%s\n", kAgentVersion);
    return 0;
  }
  // Port, token and fingerprint do not lead here by themselves; without one of these three flags
  // they are ignored and the start goes on.
  if (!f->enroll.empty() || !f->server.empty() || !f->osquery.empty()) {
    std::vector<std::pair<std::string, std::string>> kv;
    if (!f->enroll.empty()) kv.emplace_back("enroll", f->enroll);
    if (!f->server.empty()) {
      kv.emplace_back("server", f->server);
      // The four keys go together. A port of 0, which is also the default, is passed as an empty
      // string, 8443 as "8443".
      kv.emplace_back("port", f->port > 0 ? std::to_string(f->port) : "");
      kv.emplace_back("token", f->token);
      kv.emplace_back("fingerprint", f->fingerprint);
    }
    if (!f->osquery.empty()) kv.emplace_back("osquery_path", f->osquery);
    if (auto st = UpdateConfig(dataDir, configUpdates(kv.begin(), kv.end())); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    std::fprintf(stdout, "settings written to %s\n", configPath(dataDir).c_str());
    return 0;
  }
  if (f->console) return consoleMode(dataDir);
  handler h(dataDir);
  if (auto s = platform::runService(kServiceName, h); !s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace halvarine::agent
