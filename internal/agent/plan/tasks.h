// The centre's signed one-off tasks: the keys that verify them, their verification, the replay and
// cancellation books, the acknowledgement, and the run of each accepted task (at most two at once,
// never past its expiry) through the executor of its type, reported as one task observation.
// Accepted tasks wait in a queue for one of two worker threads, so a flood of tasks costs memory
// for their records, never a thread each.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/core/threads.h"
#include "internal/agent/plan/taskread.h"
#include "internal/agent/plan/taskwire.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/store/store.h"

namespace halvarine::mask {
class Obs;
}

namespace halvarine::agent {

struct Agent;
struct grantState;
class obsBuilder;

// The domain tag of a task's signing input.
inline constexpr std::string_view kTaskSigTag = "kyvorb.task.v1";
// The longest task id taken: the replay book keeps every id until its task expires.
inline constexpr size_t kTaskIdMax = 256;
// The largest task book file (replay.json, cancelled.json) read or written.
inline constexpr int64_t kTaskBookMax = 4 * 1024 * 1024;
// A refusal of an executor: code is the reason the task observation reports; the text is msg.
base::Error taskError(std::string code, std::string msg);
// The reason code of a failed task, by the first match along the error's causes.
std::string taskReason(const base::Error& err);

// The bytes counted for the records of one answer, at most 1.5 MiB.
struct recordBudget {
  int64_t used = 0;
  // Whether the record still fits; with a masking state, the Summaries from index on count too.
  bool fits(const mask::Obs* obs, const boost::json::value& record, int64_t index);
};
// The byte length of a value's JSON text, and whether it could be written.
std::pair<size_t, bool> jsonSize(const boost::json::value& v);

// The last n lines of an open file, read backwards from its end in pieces of 64 KiB and from at
// most cap bytes; with the file's size.
struct tailResult {
  std::vector<std::string> lines;
  int64_t size = 0;
};
base::Result<tailResult> tailLinesOf(int fd, int n, int64_t cap);

// Whether bytes are a key store or hold a private key, by their magic or PEM header (PKCS#12,
// JKS, JCEKS, BKS, PEM and OpenSSH private keys), whatever the file is named.
bool keyStoreContent(std::string_view data);

struct taskJob;

class taskRunner {
 public:
  // grants: the plan layer's grant state; none refuses every gated type. items: the kind dispatch
  // of plan items; without one, read and watch tasks are not run.
  taskRunner(Agent& a, grantState* grants, itemRunners* items = nullptr);
  ~taskRunner();
  taskRunner(const taskRunner&) = delete;
  taskRunner& operator=(const taskRunner&) = delete;

  // The types this runner runs; a type not listed is refused as unknown.
  std::vector<std::string> types() const;

  void setTaskKeys(const store::SignedProfile& profile);
  // Key id to 32-byte Ed25519 key; task_next wins a shared key id.
  std::map<std::string, std::string> taskKeys();

  struct verdict {
    std::optional<taskCore> core;
    std::string reason;  // empty when the task is valid
  };
  verdict verifyTask(const taskWire& w);
  std::string taskTargetReason(const taskCore& c, std::string_view nodeKey, std::string_view tenantId, base::Time now);
  // taken: the id was not seen before and is now recorded. bookFull: recording it would make the
  // replay book larger than it may be read. bookUnreadable: the book on disk does not read whole.
  enum class claim { taken, seen, bookFull, bookUnreadable };
  claim claimTask(const taskCore& c);
  void noteCancelled(const std::string& taskId);
  bool taskCancelled(const std::string& taskId);

  // A task message's raw "task" member, on the channel's thread.
  void onTask(const base::context& ctx, const std::string& text);
  void cancelTask(const std::string& taskId);
  // Continues the stored watches (those of the book, or the records given); nothing without reads.
  void restoreWatches(const base::context& ctx);
  void restoreWatches(const base::context& ctx, std::map<std::string, watchRecord> book);
  // Enters a task's cancel function in the running book; false when the id is there already.
  bool enterRunning(const std::string& taskId, base::cancelFn cancel);
  void leaveRunning(const std::string& taskId);
  // Cancels every running task and waits for their threads.
  void stop();

  // Runs one accepted non-watch task to its end on this thread (it waits here for a place).
  void runTask(const base::context& ctx, const taskCore& core);
  boost::json::object execDiagnose(const base::context& ctx);

  using execResult = std::pair<std::optional<boost::json::object>, std::optional<base::Error>>;
  execResult execTailLog(const base::context& ctx, std::string_view args, obsBuilder& b);
  execResult execFetchFile(const base::context& ctx, const taskCore& core, obsBuilder& b);
  execResult execLiveQuery(const base::context& ctx, std::string_view args, obsBuilder& b);
  // A masked fetch of a text the masking engine reads with its generic finders: read and masked
  // a piece (about `piece` bytes, ended at a line break and never inside a key block) at a time,
  // so that only the masked text is held whole; the same text as the whole file masked at once.
  struct maskedPieces {
    std::string text, encoding, coverage, fileClass;
    int64_t bytes = 0;  // read
    bool tooBig = false, binary = false;
    // The masking summaries alone are past the answer's bound: nothing more is masked.
    bool answerTooBig = false;
    std::optional<int> readErr;  // errno
  };
  static maskedPieces maskPieces(obsBuilder& b, int fd, std::string_view path, std::string_view format, int64_t size,
                                 int64_t limit, size_t piece);
  // The centre's reference of the uploaded bytes.
  base::Result<std::string> uploadFile(const base::context& ctx, std::string_view taskId, std::string bytes,
                                       std::string_view digest, std::string_view path);

 private:
  std::string bookPath(std::string_view name) const;
  // A book file: missing reads as empty; one that cannot be read whole is nullopt, with why.
  std::optional<std::map<std::string, int64_t>> readBook(std::string_view name, std::string* why = nullptr);
  static std::string encodeBook(const std::map<std::string, int64_t>& book);
  void writeBook(std::string_view name, const std::string& text);

  // A task from its acceptance on: its contexts made and its cancel entered in running.
  std::shared_ptr<taskJob> prepare(const base::context& ctx, const taskCore& core);
  // Steps 3 to 9 of a run: waits for a place (or the end of the task's context), runs, reports.
  void runJob(taskJob& j);
  // The answer of a task whose context ended before it had a place.
  void notStarted(taskJob& j);
  void leave(taskJob& j, bool placed);
  // Hands an accepted task to the workers.
  void enqueue(const std::shared_ptr<taskJob>& j);
  void worker();
  // Starts the workers still missing; the reason none runs when not one could be started.
  std::optional<std::string> ensureWorkers();
  void ack(const std::string& taskId, const std::string& reason);
  void refuse(const std::string& taskId, const std::string& reason, bool event);
  bool allowed(std::string_view type);
  int64_t nowUnix();

  Agent& a_;
  grantState* grants_;

  // The task keys of the device profile, replaced with its addresses.
  base::Mutex keysMu_;
  std::optional<store::KeyRef> task_ GUARDED_BY(keysMu_), taskNext_ GUARDED_BY(keysMu_);

  base::Mutex mu_;  // running, the replay book, and every access to the book files
  std::map<std::string, base::cancelFn> running_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> seen_ GUARDED_BY(mu_);
  bool seenLoaded_ GUARDED_BY(mu_) = false;
  bool replayBroken_ GUARDED_BY(mu_) = false;  // warned once per run of refusals

  base::Mutex semMu_;
  std::condition_variable semCv_;
  int semUsed_ GUARDED_BY(semMu_) = 0;

  // The accepted tasks waiting for a worker, oldest first, and the workers that take them.
  base::Mutex qMu_;
  std::condition_variable qCv_;
  std::deque<std::shared_ptr<taskJob>> queue_ GUARDED_BY(qMu_);
  int workers_ GUARDED_BY(qMu_) = 0;
  bool stopping_ GUARDED_BY(qMu_) = false;

  threadSet runs_;
  std::unique_ptr<taskReads> reads_;  // last: its watch loops use the members above
};

}  // namespace halvarine::agent
