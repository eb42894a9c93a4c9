/*
 * Starts the agent's own helper processes, keeps each in a job where one can be had, so that
 * cancelling ends it as a unit, and remembers their process ids for a time so that they can be
 * told from foreign ones. outputOwn takes a probe slot and collects capped output around runOwn;
 * runOwn marks the id and waits for the child that startChild started; startChild returns the
 * release that is to be called after the wait. The registry of ids is shared by the whole process
 * and does its own locking.
 */
#include "internal/agent/core/children.h"

#include "internal/agent/core/fileutil.h"
#include "internal/agent/core/probeslots.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

using namespace std::chrono_literals;

std::unique_ptr<processCommand> newChild(const base::context& ctx, std::string program, std::vector<std::string> args) {
  auto cmd = std::make_unique<processCommand>(ctx, std::move(program), std::move(args));
  cmd->env = childEnv();
  cmd->waitDelay = 1s;
  cmd->hideWindow = true;
  cmd->creationFlags |= platform::CREATE_NO_WINDOW;
  return cmd;
}

// Drops the locale variables and puts fixed ones at the end, so that child output does not depend
// on the machine's language. LC_TIME=de_DE goes, PATH stays, and an entry without an equals sign
// is compared whole.
std::vector<std::string> childEnv(std::optional<std::vector<std::string>> env) {
  std::vector<std::string> in = env ? std::move(*env) : platform::environ();
  std::vector<std::string> out;
  out.reserve(in.size() + 2);
  for (auto& e : in) {
    std::string_view name(e);
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_")) continue;
    out.push_back(std::move(e));
  }
  out.emplace_back("LC_ALL=C");
  out.emplace_back("LANG=C.UTF-8");
  return out;
}

namespace {

// The job of one child run as own: the cancel action runs on the thread that watches the
// context while the release runs on the waiting one.
struct childJob {
  explicit childJob(std::shared_ptr<platform::processJob> job) : h(std::move(job)) {}
  base::Mutex mu;
  std::shared_ptr<platform::processJob> h GUARDED_BY(mu);
  bool in GUARDED_BY(mu) = false;

  base::Status assign(int pid) {
    base::mutexLock g(mu);
    if (!h) return base::fail("job released");
    auto s = h->assign(pid);
    if (s) in = true;
    return s;
  }
  // False when the child never got into the job or the job is released, which makes the cancel
  // action kill the process alone.
  bool terminate() {
    base::mutexLock g(mu);
    return h && in && h->terminate(1);
  }
  void release() {
    base::mutexLock g(mu);
    if (h) {
      h->close();
      h.reset();
    }
  }
};

base::Result<std::shared_ptr<platform::processJob>> newKillOnCloseJob() { return platform::processJob::create(); }

std::function<void()> nothing() {
  return [] {};
}

}  // namespace

base::Result<std::function<void()>> startChild(processCommand& cmd) {
  auto h = newKillOnCloseJob();
  if (!h) {
    if (auto s = cmd.start(); !s) return base::fail(s.error());
    return nothing();
  }
  auto job = std::make_shared<childJob>(*h);
  // Suspended, so the child cannot start processes of its own before it is in the job.
  cmd.creationFlags |= platform::CREATE_SUSPENDED;
  cmd.cancel = [job, &cmd]() -> base::Status {
    if (job->terminate()) return base::ok();
    return cmd.kill();
  };
  if (auto s = cmd.start(); !s) {
    job->release();
    return base::fail(s.error());
  }
  if (auto s = job->assign(cmd.pid()); !s) {
    job->release();  // runs outside any job; its cancel falls back to a kill
  }
  // A child that stays suspended would never exit, so it is killed and waited for before the error
  // goes back.
  if (auto s = cmd.resume(); !s) {
    (void)cmd.kill();
    (void)cmd.wait();
    job->release();
    return base::fail(base::wrap("resume suspended child", s.error()));
  }
  return std::function<void()>([job] { job->release(); });
}

base::Status runOwn(processCommand& cmd) {
  auto rel = startChild(cmd);
  if (!rel) return base::fail(rel.error());
  auto& reg = ownPIDs();
  reg.markOwn(cmd.pid(), reg.clock().now() + 30min);
  auto res = cmd.wait();
  // The new mark replaces the 30-minute one: a child started at 12:00 and done at 12:03 counts as
  // own until 12:13.
  reg.markOwn(cmd.pid(), reg.clock().now() + 10min);
  (*rel)();
  return res;
}

ownOutput outputOwn(const base::context& ctx, processCommand& cmd, int64_t limit) {
  ownOutput res;
  if (cmd.stdoutSink) {
    res.err = base::fail("exec: Stdout already set");
    return res;
  }
  auto release = acquireProbeSlot(ctx, ctxWait(ctx, 60s));
  if (!release) {
    res.err = base::fail(release.error());
    return res;
  }
  auto out = std::make_shared<cappedBuffer>();
  out->max = limit;
  std::shared_ptr<cappedBuffer> errBuf;
  cmd.stdoutSink = [out](std::string_view c) { (void)out->Write(c); };
  if (!cmd.stderrSink) {
    errBuf = std::make_shared<cappedBuffer>();
    errBuf->max = limit;
    cmd.stderrSink = [errBuf](std::string_view c) { (void)errBuf->Write(c); };
  }
  res.err = runOwn(cmd);
  // Error text is handed back just for a failing exit status, and when the caller set no sink of
  // its own for it.
  if (!res.err && errBuf && res.err.error().is(platform::errExit())) res.stderrText = std::string(errBuf->Bytes());
  (*release)();
  res.outCut = out->Cut();
  res.out = std::move(out->buf);
  return res;
}

void ownProcessSet::markOwn(int pid, base::Time until) {
  base::mutexLock g(mu_);
  until_[pid] = until;
  // Past 512 entries the expired ones go; live ones stay, so the map can be larger.
  if (until_.size() > 512) {
    auto now = clock_->now();
    std::erase_if(until_, [&](const auto& kv) { return kv.second < now; });
  }
}

bool ownProcessSet::isOwn(int pid) {
  if (pid <= 0) return false;
  if (pid == platform::currentPid()) return true;
  base::mutexLock g(mu_);
  auto it = until_.find(pid);
  return it != until_.end() && clock_->now() < it->second;
}

size_t ownProcessSet::size() {
  base::mutexLock g(mu_);
  return until_.size();
}

base::clockSource& ownProcessSet::clock() {
  base::mutexLock g(mu_);
  return *clock_;
}

void ownProcessSet::setClock(base::clockSource& c) {
  base::mutexLock g(mu_);
  clock_ = &c;
}

ownProcessSet& ownPIDs() {
  static ownProcessSet* r = new ownProcessSet();  // lives for the process
  return *r;
}
void markOwn(int pid, base::Time until) { ownPIDs().markOwn(pid, until); }
bool isOwnPID(int pid) { return ownPIDs().isOwn(pid); }

}  // namespace halvarine::agent
