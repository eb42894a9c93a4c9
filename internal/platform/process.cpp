/*
 * Runs child programs through fork and exec, ties them to a process group that can be killed as
 * one, and writes a report when the process itself crashes. start() prepares arguments and pipes,
 * forks, and starts a reader thread for each output that has a sink. wait() watches for the end
 * without reaping, marks the shared state as exited, reaps, drains the output and turns the status
 * into an error. The cancel callback, the readers and the waiter meet in one shared state held by
 * shared_ptr. A suspended child needs resume() between start() and wait(), and a command object
 * runs at most one child.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <execinfo.h>

#include <fmt/format.h>

#include "internal/base/mutex.h"

// Declared at global scope because the function of the same name in the namespace hides it; that
// function reaches it as ::environ.
extern char** environ;

namespace halvarine::platform {
namespace {

using base::Error;
using base::Status;

// Leaves -1 behind, so closing the same variable again does nothing. The cleanup in start() and
// the destructor rely on this.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A short write moves p forward and tries again with the rest, and EINTR is retried. After false,
// part of the data may already have been written.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

// A function-local static, so callers get the same object each time. wait() puts it into its
// errors, which lets a caller tell a failed program from a failed wait with is(errExit()).
const Error& errExit() {
  static const Error e("exit status");
  return e;
}

std::vector<std::string> environ() {
  std::vector<std::string> out;
  // The global pointer itself can be null, for example after clearenv(), hence the check on e
  // before *e.
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

int currentPid() { return int(::getpid()); }

namespace {

// In the child between fork and exec, so async-signal-safe calls only: the bounding set and the
// supplementary groups go while the agent's privileges still allow it, then the ids, then every
// capability left, and no_new_privs seals it. False with errno set when a step fails.
bool dropToToken(const restrictedToken& t) {
  if (::geteuid() == 0) {
    // The range covers a 64-bit capability mask. Numbers the kernel does not know just fail, so
    // the result is ignored.
    for (int c = 0; c < 64; ++c) (void)::prctl(PR_CAPBSET_DROP, c, 0, 0, 0);
    if (::setgroups(0, nullptr) != 0) return false;
  }
  // The group goes first: once the uid is no longer root, changing the gid would be refused. Real,
  // effective and saved ids are all set, so no saved id is left to switch back to.
  if (::setresgid(t.gid, t.gid, t.gid) != 0 || ::setresuid(t.uid, t.uid, t.uid) != 0) return false;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the call takes two 32-bit halves, so the array needs two elements. All zero
  // clears the effective, permitted and inheritable sets; pid 0 in the header means the caller.
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &hdr, none) != 0) return false;
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

}  // namespace

std::string ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Once the file has been unlinked, the kernel adds " (deleted)" to the link text, and that text
  // is returned as it is.
  return ec ? "" : p.string();
}

namespace {
// Atomic because a signal handler reads it on whichever thread faulted. It is -1 until
// setCrashOutput() succeeds, and writeReport() skips a negative descriptor.
std::atomic<int> crashFd{-1};

// backtrace_symbols_fd writes straight to the descriptor without malloc, which matters after a
// crash that may have damaged the heap.
void writeReport(int fd, const char* what) {
  if (fd < 0) return;
  (void)!::write(fd, what, ::strlen(what));
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
}

// Builds the text by hand in a stack buffer: 20 characters of head, at most 7 digits, newline and
// zero fit well into 96. At the end the default action is restored and the signal raised again; it
// stays blocked until the handler returns, then ends the process with the original signal as its
// status.
void onFatal(int sig) {
  char msg[96];
  // strsignal is not async-signal-safe; the number is enough to name the fault.
  int len = 0;
  const char* head = "fatal error: signal ";
  while (head[len]) {
    msg[len] = head[len];
    ++len;
  }
  char digits[8];
  int d = 0;
  // Digits come out lowest first and are copied backwards: 12 is stored as '2', '1' and lands in
  // msg as "12".
  for (int v = sig; v > 0 && d < 7; v /= 10) digits[d++] = char('0' + v % 10);
  while (d > 0) msg[len++] = digits[--d];
  msg[len++] = '\n';
  msg[len] = 0;
  writeReport(2, msg);
  writeReport(crashFd.load(), msg);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  // backtrace_symbols returns one allocated block holding both the pointers and the texts, so a
  // single free releases it. On null the result stays empty.
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) out += std::string(names[i]) + "\n";
    std::free(names);
  }
  return out;
}

void setCrashOutput(int fd) {
  // The lower bound 3 keeps the duplicate off the standard streams even when one of them is
  // closed. If duplication fails, the earlier crash output stays in use.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return;
  // The new descriptor is published before the old one is closed, so crashFd does not go on naming
  // a closed descriptor.
  int old = crashFd.exchange(dup);
  if (old >= 0) ::close(old);
  static std::once_flag once;
  // Handlers go in on the first successful call; later calls just swap the descriptor.
  std::call_once(once, [] {
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      struct sigaction sa {};
      sa.sa_handler = onFatal;
      sigemptyset(&sa.sa_mask);
      // SA_RESETHAND makes a second fault inside the handler end the process instead of entering
      // it again. SA_ONSTACK uses the thread's alternate stack where one is set, which a stack
      // overflow needs.
      sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
      ::sigaction(s, &sa, nullptr);
    }
    std::set_terminate([] {
      std::string what = "fatal error: terminate called";
      if (auto e = std::current_exception()) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          what += std::string(": ") + x.what();
        } catch (...) {
        }
      }
      what += "\n";
      writeReport(2, what.c_str());
      writeReport(crashFd.load(), what.c_str());
      // _Exit rather than abort: abort would raise SIGABRT and onFatal would write a second
      // report.
      std::_Exit(2);
    });
  });
}

// ---- Job ----

base::Result<std::shared_ptr<processJob>> processJob::create() { return std::shared_ptr<processJob>(new processJob()); }

processJob::~processJob() { close(); }

// Takes one process in the life of the job. A refused call leaves pgid_ at 0, so terminate() and
// close() then have nothing to kill.
Status processJob::assign(int pid) {
  base::mutexLock g(mu_);
  if (closed_) return base::fail("job is closed");
  if (pgid_ != 0) return base::fail("job already holds a process");
  // The child made itself a group leader before it was held; the parent does the same so that
  // the group exists whichever side runs first.
  if (::setpgid(pid, pid) != 0 && errno != EACCES && errno != EPERM) {
    return base::fail(Error::sys(errno, fmt::format("setpgid: {}", base::errnoText(errno))));
  }
  // The errors tolerated above do not prove that the group exists, so this lookup decides: pid 500
  // must be in group 500, or killpg(500) would not reach it. A failed lookup gives -1 and is
  // refused too.
  pid_t g2 = ::getpgid(pid);
  if (g2 != pid) return base::fail(Error::sys(ESRCH, "process is not a group leader"));
  pgid_ = pid;
  return base::ok();
}

// The exit code is unused because SIGKILL sets the status. The job stays open, so the call can be
// repeated.
bool processJob::terminate(int /*exitCode*/) {
  base::mutexLock g(mu_);
  if (closed_ || pgid_ == 0) return false;
  return ::killpg(pgid_, SIGKILL) == 0;
}

void processJob::close() {
  base::mutexLock g(mu_);
  if (closed_) return;
  closed_ = true;
  // The result is ignored, since the group may already have ended.
  if (pgid_ != 0) ::killpg(pgid_, SIGKILL);
}

// ---- Command ----

// What the context's cancel callback and the waiting thread share.
struct processCommand::sharedState {
  base::Mutex mu;
  bool exited GUARDED_BY(mu) = false;  // the child has ended (not yet reaped or reaped)
  // 0 until start() has forked; kill() and killNow() send nothing while it is 0.
  int pid GUARDED_BY(mu) = 0;
  // Output readers still running.
  int readersLeft GUARDED_BY(mu) = 0;
  std::condition_variable readersDone;
  // Held by the context's cancel callback for its whole run, so that the waiter can tell when
  // none is in flight any more. Lock order: cbMu, then mu (the callback kills under both).
  base::Mutex cbMu ACQUIRED_BEFORE(mu);
  std::function<base::Status()> cancel GUARDED_BY(cbMu);
  // Armed by the cancel callback and stopped by wait().
  std::shared_ptr<base::timerHandle> killTimer GUARDED_BY(cbMu);

  // The check and the kill share one hold of mu. wait() sets exited under mu before it reaps, so
  // the pid still belongs to this child when the signal goes out.
  void killNow() {
    base::mutexLock g(mu);
    if (!exited && pid > 0) ::kill(pid, SIGKILL);
  }
};

processCommand::processCommand(base::context ctx, std::string p, std::vector<std::string> a)
    : path(std::move(p)), args(std::move(a)), ctx_(std::move(ctx)), sh_(std::make_shared<sharedState>()) {}

// A child neither waited for nor released is killed and reaped here, so no zombie stays behind.
processCommand::~processCommand() {
  if (pid_ > 0 && !waited_) {
    (void)kill();
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // Destroying a jthread joins it. This must follow the wake-up write, or the join could block,
  // and precede closing wakeFd_, which the readers poll.
  readers_.clear();
  closeFd(holdFd_);
  closeFd(wakeFd_);
}

Status processCommand::kill() {
  base::mutexLock g(sh_->mu);
  if (sh_->pid <= 0 || sh_->exited) return base::fail("process already finished");
  if (::kill(sh_->pid, SIGKILL) != 0) return base::fail(Error::sys(errno, base::errnoText(errno)));
  return base::ok();
}

Status processCommand::start() {
  // pid_ stays set after wait() and release(), so the object cannot start a second child. A
  // failure before the fork leaves it 0, and start() may be tried again.
  if (pid_ > 0) return base::fail("exec: already started");
  if (ctx_.done()) return base::fail(*ctx_.err());
  // Reports a missing or non-executable file before any fork. With execFd set, path serves as
  // argv[0] and in error texts.
  if (execFd < 0 && ::access(path.c_str(), X_OK) != 0) {
    int e = errno;
    return base::fail(Error::sys(e, fmt::format("fork/exec {}: {}", path, base::errnoText(e))));
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> envv = env ? *env : environ();
  // These arrays point into path, args and envv, which must stay unchanged until the exec.
  std::vector<char*> argvp, envp;
  argvp.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argvp.push_back(const_cast<char*>(a.c_str()));
  argvp.push_back(nullptr);
  for (auto& e : envv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // A pipe that is not needed keeps -1; closeFd ignores it, and the child picks /dev/null in its
  // place.
  int outP[2] = {-1, -1}, errP[2] = {-1, -1}, holdP[2] = {-1, -1}, execP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outP, errP, holdP, execP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  bool suspended = (creationFlags & CREATE_SUSPENDED) != 0;
  // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 puts on 0 to 2 do
  // not carry the flag.
  if ((stdoutSink && ::pipe2(outP, O_CLOEXEC) != 0) || (stderrSink && ::pipe2(errP, O_CLOEXEC) != 0) ||
      (suspended && ::pipe2(holdP, O_CLOEXEC) != 0) || ::pipe2(execP, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return base::fail(Error::sys(e, fmt::format("fork/exec {}: {}", path, base::errnoText(e))));
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Taken before the fork for the getppid() check: if the parent dies before the death signal is
  // armed, none would come, so the child compares and leaves by itself.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    closeFd(devnull);
    return base::fail(Error::sys(e, fmt::format("fork/exec {}: {}", path, base::errnoText(e))));
  }
  if (pid == 0) {
    // The child: its own group (the job), ends with the agent, held until resumed.
    if (detached) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    // The blocked-signal mask and ignored signals survive exec, so both are reset, or the program
    // would inherit this process's choices.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::signal(s, SIG_DFL);
    ::dup2(devnull, 0);
    ::dup2(outP[1] >= 0 ? outP[1] : devnull, 1);
    ::dup2(errP[1] >= 0 ? errP[1] : devnull, 2);
    // The group is already set here, so a holder can assign the child to a job before the program
    // runs. One byte from resume() lets it go on.
    if (holdP[0] >= 0) {
      char c;
      ssize_t r;
      do {
        r = ::read(holdP[0], &c, 1);
      } while (r < 0 && errno == EINTR);
      if (r != 1) ::_exit(127);  // the holder went away without resuming
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      int e = errno;
      (void)!::write(execP[1], &e, sizeof e);
      ::_exit(127);
    }
    if (token && !dropToToken(*token)) {
      int e = errno;
      (void)!::write(execP[1], &e, sizeof e);
      ::_exit(127);
    }
    if (execFd >= 0)
      ::fexecve(execFd, argvp.data(), envp.data());
    else
      ::execve(path.c_str(), argvp.data(), envp.data());
    // Reached when exec failed, as a successful exec does not return. The errno travels to the
    // parent as one int.
    int e = errno;
    (void)!::write(execP[1], &e, sizeof e);
    ::_exit(127);
  }
  if (!detached) ::setpgid(pid, pid);
  closeFd(devnull);
  // The parent must drop its write ends, or the readers would never see end of file; the same
  // holds for execP and the read below.
  closeFd(outP[1]);
  closeFd(errP[1]);
  closeFd(holdP[0]);
  closeFd(execP[1]);
  pid_ = pid;
  holdFd_ = holdP[1];
  {
    base::mutexLock g(sh_->mu);
    sh_->pid = pid;
  }
  if (!suspended) {
    // An exec failure is told through the pipe; success closes it (close-on-exec).
    int e = 0;
    ssize_t r;
    do {
      r = ::read(execP[0], &e, sizeof e);
    } while (r < 0 && errno == EINTR);
    closeFd(execP[0]);
    // A full int is the child's errno, for example 2 for a missing file. The child is reaped here,
    // and waited_ and exited keep the destructor and kill() away from its pid.
    if (r == sizeof e) {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      waited_ = true;
      {
        base::mutexLock g(sh_->mu);
        sh_->exited = true;
      }
      closeFd(outP[0]);
      closeFd(errP[0]);
      return base::fail(Error::sys(e, fmt::format("fork/exec {}: {}", path, base::errnoText(e))));
    }
  } else {
    closeFd(execP[0]);  // a suspended child's exec failure shows as exit code 127
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  auto startReader = [&](int fd, outputSink sink) {
    if (fd < 0) return;
    {
      // Counted before the thread exists, so wait() cannot see zero while a reader is still
      // starting.
      base::mutexLock g(sh_->mu);
      sh_->readersLeft++;
    }
    // The closure owns its descriptor, a copy of the sink and a share of the state, and does not
    // touch the command object. With both sinks set, they can run at the same time on two threads.
    readers_.emplace_back([fd, sink = std::move(sink), wake = wakeFd_, sh = sh_] {
      char buf[16384];
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // Readers poll the eventfd without reading it, so it stays readable and one write stops
        // them both.
        if (p[1].revents) break;  // the wait delay ran out: stop reading
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t r = ::read(fd, buf, sizeof buf);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          // The view points into buf and is valid for this call alone; a sink that keeps the text
          // must copy it.
          sink(std::string_view(buf, size_t(r)));
        }
      }
      ::close(fd);
      base::mutexLock g(sh->mu);
      sh->readersLeft--;
      sh->readersDone.notify_all();
    });
  };
  startReader(outP[0], stdoutSink);
  startReader(errP[0], stderrSink);
  return base::ok();
}

// Stops and joins the readers, then sets waited_, so the destructor neither kills nor reaps and a
// later wait() is refused.
void processCommand::release() {
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  readers_.clear();
  closeFd(holdFd_);
  waited_ = true;
}

Status processCommand::resume() {
  if (holdFd_ < 0) return base::fail("no thread of the child found");
  char c = 1;
  bool ok = writeAll(holdFd_, &c, 1);
  // Closed whether or not the write worked, so a second resume() fails.
  closeFd(holdFd_);
  if (!ok) return base::fail("no thread of the child found");
  return base::ok();
}

Status processCommand::wait() {
  if (pid_ <= 0) return base::fail("exec: not started");
  if (waited_) return base::fail("exec: Wait was already called");
  auto sh = sh_;
  {
    base::mutexLock cb(sh->cbMu);
    sh->cancel = cancel;
  }
  base::clockSource* clock = &ctx_.clock();
  base::duration delay = waitDelay;
  // Runs when the context ends. It holds cbMu throughout and captures the shared state, not the
  // command. A custom cancel may merely ask the program to stop; the timer then kills it after the
  // delay.
  auto onCancel = [sh, clock, delay] {
    base::mutexLock cb(sh->cbMu);
    if (sh->cancel) {
      (void)sh->cancel();
    } else {
      sh->killNow();
    }
    // Past the wait delay a process that has not ended is killed.
    sh->killTimer = clock->after(delay, [w = std::weak_ptr<sharedState>(sh)] {
      // The state owns the timer handle, so a strong pointer here would make a cycle that keeps
      // both alive.
      if (auto s = w.lock()) s->killNow();
    });
  };
  auto reg = ctx_.onDone(onCancel);
  // Waits for the end without reaping, so that no kill can reach a reused process id.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) break;
  }
  {
    // Must come between waitid and waitpid: the zombie still reserves the pid, and from here on
    // kill() and killNow() refuse.
    base::mutexLock g(sh->mu);
    sh->exited = true;
  }
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  closeFd(holdFd_);
  reg.reset();
  {
    // Taking cbMu waits out a callback that is still running, so its timer is seen and stopped
    // here.
    base::mutexLock cb(sh->cbMu);
    if (sh->killTimer) sh->killTimer->stop();
    sh->cancel = nullptr;
  }
  // The output: until the pipes close, or at most the wait delay once the program has ended
  // (a grandchild may hold them open).
  {
    base::mutexLock lk(sh->mu);
    auto done = [&]() REQUIRES(sh->mu) { return sh->readersLeft == 0; };
    if (waitDelay > base::duration::zero()) {
      // A background context instead of ctx_, so that the cancellation which ended the program
      // does not also cut short the wait for its output.
      auto bg = base::context::background(ctx_.clock());
      base::waitFor(bg, sh->readersDone, lk, waitDelay, done);
    } else {
      sh->readersDone.wait(lk.native(), done);
    }
  }
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // After the join no sink runs any more, so the caller may read what the sinks collected without
  // a lock.
  readers_.clear();  // joins
  exitInfo ex;
  if (WIFEXITED(st)) {
    ex.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    ex.signal = WTERMSIG(st);
    // The shell's convention: SIGKILL is 9 and gives 137.
    ex.code = 128 + ex.signal;
  }
  // Stored before the error returns, so exit() has the details after a failed run too.
  exit_ = ex;
  if (ex.signal != 0) return base::fail(Error(fmt::format("signal: {}", ::strsignal(ex.signal)), errExit()));
  if (ex.code != 0) return base::fail(Error(fmt::format("exit status {}", ex.code), errExit()));
  return base::ok();
}

Status processCommand::run() {
  if (auto s = start(); !s) return s;
  if (creationFlags & CREATE_SUSPENDED) {
    // On failure the child is left to the destructor, which kills and reaps it.
    if (auto s = resume(); !s) return s;
  }
  return wait();
}

}  // namespace halvarine::platform
