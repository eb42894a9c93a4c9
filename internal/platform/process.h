// Child programs in kill-on-close jobs (CreateProcess suspended, job objects, ResumeThread): a process group that dies
// with its holder (PR_SET_PDEATHSIG), held before exec until resumed. Tests run /bin/sh children and watch their
// process trees.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::platform {

// Process creation flags as the Windows API names them; Linux honours CREATE_SUSPENDED.
inline constexpr uint32_t CREATE_SUSPENDED = 0x4;
inline constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;

// The error a program that ended with a non-zero exit code (or by a signal) gives.
struct exitInfo {
  int code = 0;            // exit code; 128+signal for a signal
  int signal = 0;          // the signal that ended it, 0 when it exited
  std::string stderrText;  // captured standard error, when the caller kept it
};
const base::Error& errExit();  // identity of every exit error; its text is "exit status N"

// A kill-on-close job: every process assigned to it ends when the job is terminated or closed.
// On Linux a job is the process group that its first process leads.
class processJob {
 public:
  static base::Result<std::shared_ptr<processJob>> create();
  ~processJob();
  // Puts the process (a group leader started by Command) into the job.
  base::Status assign(int pid);
  // Ends every process of the job; false when none was assigned or the kill failed.
  bool terminate(int exitCode);
  // Closes the job: whatever is left inside it ends. Further calls do nothing.
  void close();

 private:
  processJob() = default;
  base::Mutex mu_;
  int pgid_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The restricted identity a child runs under: its uid and gid, no supplementary groups, no
// capabilities (effective, permitted, inheritable, ambient or bounding) and no_new_privs, so
// nothing it executes can gain a privilege.
struct restrictedToken {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Where a stream of a child goes: called with each chunk read, on a reader thread.
using outputSink = std::function<void(std::string_view)>;

// One command, in the manner of Go's exec.Cmd: set the fields, then start and wait.
class processCommand {
 public:
  processCommand(base::context ctx, std::string path, std::vector<std::string> args);
  ~processCommand();
  processCommand(const processCommand&) = delete;
  processCommand& operator=(const processCommand&) = delete;

  std::string path;
  std::vector<std::string> args;  // without the program name
  // An open file of the program that is run in place of path (fexecve), so that the file a
  // caller checked is the file that runs; the caller keeps it open until start() returns.
  int execFd = -1;
  // The restricted token the child is created under (CreateProcessAsUser); none: the agent's own.
  std::optional<restrictedToken> token;
  std::optional<std::vector<std::string>> env;  // none: the process's own environment
  std::string dir;                              // working folder; empty: the agent's
  uint32_t creationFlags = 0;
  bool hideWindow = false;
  // A process of its own session that outlives this one (a service the host starts).
  bool detached = false;
  base::duration waitDelay = base::duration::zero();  // zero: wait for the pipes without limit
  outputSink stdoutSink;                              // none: /dev/null
  outputSink stderrSink;
  // Runs when the context ends before the program has exited; default: kill the process.
  std::function<base::Status()> cancel;

  const base::context& ctx() const { return ctx_; }
  // Starts the program; with CREATE_SUSPENDED it is held before it runs until resume().
  base::Status start();
  // Lets a suspended program run. Error "no thread of the child found" when it already ended.
  base::Status resume();
  // Waits for the program and its output; the exit error for a non-zero exit code.
  base::Status wait();
  base::Status run();
  // Kills the program (not its group).
  base::Status kill();
  // Forgets a started process: it is neither killed nor waited for by this object.
  void release();
  int pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  std::optional<exitInfo> exit() const { return exit_; }

 private:
  struct sharedState;
  base::context ctx_;
  int pid_ = 0;
  int holdFd_ = -1;
  std::shared_ptr<sharedState> sh_;
  std::vector<std::jthread> readers_;
  int wakeFd_ = -1;
  std::optional<exitInfo> exit_;
  bool waited_ = false;
};

// The run time's crash output (SetStdHandle for the fatal-error report): keeps its own
// duplicate of fd; a fatal signal or an uncaught exception then writes its report (the fault
// and a stack trace) to standard error and to that file before the process ends.
void setCrashOutput(int fd);

// The calling thread's stack, one frame a line, as the crash report writes it.
std::string stackTrace();

// The process's environment as "name=value" texts.
std::vector<std::string> environ();
int currentPid();
// The host path of the process's own program; empty when it cannot be read.
std::string ownExecutable();

}  // namespace halvarine::platform
