/*
 * Runs services on top of plain files: a service is a folder holding config.json, status.json,
 * status.log and controls.log, which the handles from the manager read and write. start launches
 * the configured program with the service's name in its environment; in that process runService
 * checks the name, turns signals into queued requests and writes the handler's reports to
 * status.json, where query finds them. fileMu orders file access between threads of one process,
 * while the two processes meet through files and signals.
 */
#include "internal/platform/service.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/platform/paths.h"
#include "internal/platform/process.h"

namespace halvarine::platform {
namespace json = boost::json;
using base::Error;

// These words are what status.json and status.log hold, and statusFrom matches on them, so after
// renaming one, records already written would read back as stopped.
std::string_view stateName(serviceState s) {
  switch (s) {
    case serviceState::stopped:
      return "stopped";
    case serviceState::startPending:
      return "start_pending";
    case serviceState::stopPending:
      return "stop_pending";
    case serviceState::running:
      return "running";
  }
  return "unknown";
}

namespace {

base::Mutex fileMu;  // one writer at a time for the host's files of this process

std::string serviceDir(const std::string& name) { return platformRoot() + "/services/" + name; }

base::Result<std::string> readAll(const std::string& path) { return base::readBounded(path, base::kStateFileMax); }

// Loops because write may take less than it is given: with 100 bytes and 60 taken, off becomes 60
// and the next call offers the last 40. Empty text still creates the file, or truncates it when
// not appending.
base::Status writeAll(const std::string& path, const std::string& text, bool append) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return base::fail(Error::path("open", path, errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::fail(Error::path("write", path, e));
    }
    off += size_t(w);
  }
  ::close(fd);
  return base::ok();
}

base::Status writeReplace(const std::string& path, const std::string& text) {
  return base::writeDurable(path, text, base::writeMode::unflushedMove);
}

json::object statusJSON(const serviceStatus& s) {
  return {{"state", std::string(stateName(s.state))},
          {"accepts", s.accepts},
          {"checkpoint", s.checkpoint},
          {"wait_hint_ms", s.waitHintMs},
          {"win32_exit_code", s.win32ExitCode},
          {"service_specific_exit_code", s.serviceSpecificExitCode},
          {"pid", s.pid}};
}

// A non-object gives nullopt, but a missing or mistyped field becomes 0 and an unknown state stays
// at the default, stopped. So {"state":"running","accepts":1} reads as running with pid 0.
std::optional<serviceStatus> statusFrom(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  serviceStatus s;
  auto num = [&](const char* k) -> uint32_t {
    auto* p = o->if_contains(k);
    // The parser yields int64 for an integer that fits one, as every uint32_t does, so the
    // unsigned values statusJSON wrote pass this test.
    return p && p->is_int64() ? uint32_t(p->as_int64()) : 0;
  };
  std::string st;
  if (auto* p = o->if_contains("state"); p && p->is_string()) st = std::string(p->as_string());
  for (auto c : {serviceState::stopped, serviceState::startPending, serviceState::stopPending, serviceState::running}) {
    if (stateName(c) == st) s.state = c;
  }
  s.accepts = num("accepts");
  s.checkpoint = num("checkpoint");
  s.waitHintMs = num("wait_hint_ms");
  s.win32ExitCode = num("win32_exit_code");
  s.serviceSpecificExitCode = num("service_specific_exit_code");
  s.pid = int(num("pid"));
  return s;
}

std::optional<json::value> parseJSON(const std::string& text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// The host's record of one service's status reports.
class fileStatusSink : public statusSink {
 public:
  explicit fileStatusSink(std::string name) : dir_(serviceDir(name)) {}
  // Replaces the caller's pid with that of this process, so that query can probe it and control
  // can signal it, or with 0 once stopped. Failed writes are dropped, since report returns
  // nothing.
  void report(const serviceStatus& in) override {
    serviceStatus s = in;
    s.pid = s.state == serviceState::stopped ? 0 : ::getpid();
    std::string line = json::serialize(statusJSON(s));
    base::mutexLock g(fileMu);
    (void)writeAll(dir_ + "/status.log", line + "\n", true);
    (void)writeReplace(dir_ + "/status.json", line);
  }

 private:
  std::string dir_;
};

class fileService : public serviceHandle {
 public:
  explicit fileService(std::string name) : name_(std::move(name)), dir_(serviceDir(name_)) {}

  // A failed read counts as stopped, but a record that does not parse is an error. Finding the
  // process gone changes the returned copy alone, not status.json.
  base::Result<serviceStatus> query() override {
    auto t = readAll(dir_ + "/status.json");
    if (!t) return serviceStatus{};  // never started: stopped
    auto v = parseJSON(*t);
    auto s = v ? statusFrom(*v) : std::nullopt;
    if (!s) return base::fail(fmt::format("service {}: status record unreadable", name_));
    // A process that died without its last report is stopped.
    if (s->state != serviceState::stopped && s->pid > 0 && ::kill(s->pid, 0) != 0 && errno == ESRCH) {
      // Signal 0 delivers nothing and just tests for the process. ESRCH proves it gone, whereas
      // EPERM would mean it exists under another user. A pid of 0, as start writes, is not probed.
      s->state = serviceState::stopped;
      s->pid = 0;
    }
    return *s;
  }

  // The request is logged before it is judged, so a refused stop also shows in controls.log.
  // Success means at most that the signal was sent, not that the service has acted on it.
  base::Status control(Control c) override {
    auto st = query();
    if (!st) return base::fail(st.error());
    const char* word = c == Control::stop ? "stop" : c == Control::shutdown ? "shutdown" : "interrogate";
    record(word);
    if (st->state == serviceState::stopped) return base::fail(Error::sys(1062, "The service has not been started."));
    if (c == Control::stop && !(st->accepts & kAcceptStop)) {
      return base::fail(Error::sys(1052, "The requested control is not valid for this service."));
    }
    if (st->pid > 0) {
      // This mapping is the inverse of the one in runService's waiter; change both together.
      int sig = c == Control::stop ? SIGTERM : c == Control::shutdown ? SIGPWR : SIGUSR1;
      if (::kill(st->pid, sig) != 0) return base::fail(Error::sys(errno, base::errnoText(errno)));
    }
    return base::ok();
  }

  // Unlike control, this checks the state first, so a start refused as already running leaves no
  // line in controls.log. A pending state counts as running here.
  base::Status start(const std::vector<std::string>& args) override {
    auto st = query();
    if (!st) return base::fail(st.error());
    if (st->state != serviceState::stopped) {
      return base::fail(Error::sys(1056, "An instance of the service is already running."));
    }
    record("start");
    auto cfg = config();
    std::string bin;
    std::vector<std::string> argv;
    if (auto* p = cfg.if_contains("binary"); p && p->is_string()) bin = std::string(p->as_string());
    if (auto* p = cfg.if_contains("args"); p && p->is_array()) {
      for (auto& a : p->as_array())
        if (a.is_string()) argv.emplace_back(a.as_string());
    }
    for (auto& a : args) argv.push_back(a);
    serviceStatus pending;
    pending.state = serviceState::startPending;
    {
      // Written before the launch, so that the reports of the new process replace this record and
      // not the other way round.
      base::mutexLock g(fileMu);
      (void)writeReplace(dir_ + "/status.json", json::serialize(statusJSON(pending)));
    }
    if (bin.empty()) return base::ok();  // a test plays the service
    // The service process lives apart from whoever asked for the start.
    auto env = environ();
    env.push_back("HALVARINE_SERVICE_NAME=" + name_);
    processCommand cmd(base::context::background(), bin, argv);
    cmd.env = env;
    cmd.detached = true;
    if (auto s = cmd.start(); !s) return s;
    int pid = cmd.pid();
    cmd.release();
    // Reaps the service process should it end while this process still lives.
    std::thread([pid] {
      int st2;
      // A child that has exited but was not waited for still answers kill(pid, 0), so query would
      // take the dead service for a live one.
      while (::waitpid(pid, &st2, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return base::ok();
  }

  base::Status setFailureActions(const serviceFailureActions& fa) override {
    json::array acts;
    for (auto& a : fa.actions) acts.push_back(json::object{{"type", a.type}, {"delay_ms", a.delayMs}});
    return update([&](json::object& o) {
      o["failure_actions"] = json::object{{"reset_period_s", fa.resetPeriodS},
                                          {"reboot_msg", fa.rebootMsg},
                                          {"command", fa.command},
                                          {"actions", acts}};
    });
  }
  base::Status setFailureActionsFlag(bool on) override {
    return update([&](json::object& o) { o["failure_actions_flag"] = on; });
  }
  // Missing or mistyped settings keep the struct's defaults rather than failing, so an
  // unconfigured service reads as having no actions.
  base::Result<serviceFailureActions> failureActions() override {
    serviceFailureActions fa;
    auto cfg = config();
    auto* p = cfg.if_contains("failure_actions");
    if (!p || !p->is_object()) return fa;
    auto& o = p->as_object();
    if (auto* r = o.if_contains("reset_period_s"); r && r->is_int64()) fa.resetPeriodS = uint32_t(r->as_int64());
    if (auto* r = o.if_contains("reboot_msg"); r && r->is_string()) fa.rebootMsg = std::string(r->as_string());
    if (auto* r = o.if_contains("command"); r && r->is_string()) fa.command = std::string(r->as_string());
    if (auto* r = o.if_contains("actions"); r && r->is_array()) {
      for (auto& a : r->as_array()) {
        if (!a.is_object()) continue;
        recoveryAction ra;
        if (auto* t = a.as_object().if_contains("type"); t && t->is_string()) ra.type = std::string(t->as_string());
        if (auto* d = a.as_object().if_contains("delay_ms"); d && d->is_int64()) ra.delayMs = uint32_t(d->as_int64());
        fa.actions.push_back(ra);
      }
    }
    return fa;
  }
  base::Result<bool> failureActionsFlag() override {
    auto cfg = config();
    auto* p = cfg.if_contains("failure_actions_flag");
    return p && p->is_bool() && p->as_bool();
  }
  // SeA and SeB come out as nine units: three letters and a NUL, twice, then the closing NUL. With
  // no names the result is that one NUL.
  base::Result<std::u16string> requiredPrivileges() override {
    auto cfg = config();
    std::u16string out;
    if (auto* p = cfg.if_contains("required_privileges"); p && p->is_array()) {
      for (auto& n : p->as_array()) {
        if (!n.is_string()) continue;
        for (char c : n.as_string()) out.push_back(char16_t(static_cast<unsigned char>(c)));
        out.push_back(u'\0');
      }
    }
    out.push_back(u'\0');
    return out;
  }
  // Inverse of requiredPrivileges for ASCII names. A name is stored when its NUL is reached, and
  // the first empty name, as at the second NUL of a pair, ends the list.
  base::Status setRequiredPrivileges(const std::u16string& multi) override {
    json::array names;
    std::string cur;
    for (size_t i = 0; i < multi.size(); ++i) {
      if (multi[i] == u'\0') {
        if (cur.empty()) break;
        names.emplace_back(cur);
        cur.clear();
      } else {
        cur.push_back(char(multi[i] & 0x7f));
      }
    }
    return update([&](json::object& o) { o["required_privileges"] = names; });
  }

 private:
  void record(const char* word) {
    base::mutexLock g(fileMu);
    (void)writeAll(dir_ + "/controls.log", std::string(word) + "\n", true);
  }
  // A missing, unparsable or non-object config gives an empty object, so callers need no error
  // path. It takes fileMu itself, so update calls it before locking.
  json::object config() {
    base::mutexLock g(fileMu);
    auto t = readAll(dir_ + "/config.json");
    if (!t) return {};
    auto v = parseJSON(*t);
    return v && v->is_object() ? v->as_object() : json::object{};
  }
  // Rewrites the whole file from the object just read, so keys that fn leaves alone, such as
  // binary and args, survive. fn runs without fileMu held.
  base::Status update(const std::function<void(json::object&)>& fn) {
    auto o = config();
    fn(o);
    base::mutexLock g(fileMu);
    return writeReplace(dir_ + "/config.json", json::serialize(o));
  }

  std::string name_;
  std::string dir_;
};

class fileManager : public serviceManager {
 public:
  base::Result<std::unique_ptr<serviceHandle>> open(const std::string& name) override {
    struct stat st {};
    if (::stat(serviceDir(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::fail(Error::sys(1060, "The specified service does not exist as an installed service."));
    }
    return std::unique_ptr<serviceHandle>(std::make_unique<fileService>(name));
  }
};

}  // namespace

base::Result<std::unique_ptr<serviceManager>> serviceManager::connect() {
  std::string dir = platformRoot() + "/services";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(Error::sys(ec.value(), fmt::format("OpenSCManager: {}", ec.message())));
  return std::unique_ptr<serviceManager>(std::make_unique<fileManager>());
}

// Writes a fresh config.json, so installing over a service drops its failure actions and required
// privileges, while its status and logs stay.
base::Status installService(const std::string& name, const std::string& binary, const std::vector<std::string>& args) {
  std::string dir = serviceDir(name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(Error::sys(ec.value(), ec.message()));
  json::array a;
  for (auto& s : args) a.emplace_back(s);
  base::mutexLock g(fileMu);
  return writeReplace(dir + "/config.json", json::serialize(json::object{{"binary", binary}, {"args", a}}));
}

std::vector<serviceStatus> statusLog(const std::string& name) {
  std::vector<serviceStatus> out;
  base::mutexLock g(fileMu);
  auto t = readAll(serviceDir(name) + "/status.log");
  if (!t) return out;
  std::istringstream in(*t);
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = parseJSON(line))
      if (auto s = statusFrom(*v)) out.push_back(*s);
  }
  return out;
}

std::vector<std::string> controlLog(const std::string& name) {
  std::vector<std::string> out;
  base::mutexLock g(fileMu);
  auto t = readAll(serviceDir(name) + "/controls.log");
  if (!t) return out;
  std::istringstream in(*t);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Keeps the pid given in s, unlike fileStatusSink::report, and adds nothing to status.log. With
// pid 0, query takes the state at its word and control sends no signal.
base::Status setServiceStatus(const std::string& name, const serviceStatus& s) {
  base::mutexLock g(fileMu);
  return writeReplace(serviceDir(name) + "/status.json", json::serialize(statusJSON(s)));
}

serviceStatus runHandler(serviceHandler& h, const std::vector<std::string>& args, base::Queue<changeRequest>& requests,
                         statusSink& sink) {
  auto [ssec, code] = h.Execute(args, requests, sink);
  serviceStatus end;
  end.state = serviceState::stopped;
  // {true, 7} ends as win32 code 1066 with service code 7; {false, 5} ends as win32 code 5 with
  // service code 0.
  if (ssec) {
    end.win32ExitCode = kErrorServiceSpecific;
    end.serviceSpecificExitCode = code;
  } else {
    end.win32ExitCode = code;
  }
  sink.report(end);
  return end;
}

namespace {

// Keeps the last status the handler reported, so that an interrogation can be answered.
class trackingSink : public statusSink {
 public:
  explicit trackingSink(statusSink& inner) : inner_(inner) {}
  void report(const serviceStatus& s) override {
    {
      // Held for the copy alone: inner_.report may be slow, and the waiter thread must be able to
      // call last() meanwhile.
      base::mutexLock g(mu_);
      last_ = s;
    }
    inner_.report(s);
  }
  serviceStatus last() {
    base::mutexLock g(mu_);
    return last_;
  }

 private:
  statusSink& inner_;
  base::Mutex mu_;
  serviceStatus last_ GUARDED_BY(mu_);
};

}  // namespace

base::Status runService(const std::string& name, serviceHandler& h) {
  const char* svc = std::getenv("HALVARINE_SERVICE_NAME");
  if (!svc || name != svc) {
    return base::fail(Error::sys(1063, "The service process could not connect to the service controller."));
  }
  // Control requests arrive as signals; one thread takes them all.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGPWR, SIGUSR1, SIGINT}) sigaddset(&set, s);
  // Must come before the waiter and the handler start: new threads inherit the mask, sigwait needs
  // the signals blocked, and an unblocked SIGTERM would by default end the process at once.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fileStatusSink files(name);
  trackingSink sink(files);
  base::Queue<changeRequest> requests(16);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (done.load()) return;
      changeRequest r;
      r.cmd = sig == SIGUSR1 ? Control::interrogate : sig == SIGPWR ? Control::shutdown : Control::stop;
      r.current = sink.last();
      requests.tryPush(r);
    }
  });
  runHandler(h, {name}, requests, sink);
  // Set before the signal is sent; the other way round, the waiter could take the wake-up for an
  // interrogation, go back to sigwait and leave join hanging.
  done = true;
  ::kill(::getpid(), SIGUSR1);  // wakes the waiter, which sees `done`
  // The waiter holds references to sink, requests, set and done, so it must end before they go out
  // of scope.
  waiter.join();
  return base::ok();
}

}  // namespace halvarine::platform
