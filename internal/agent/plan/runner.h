// The running form of an admitted sensor plan: one worker per item that has one, kept, restarted
// or stopped as each newly applied plan asks; the schedule loop of a periodic item (first-run
// spread, interval, run-now requests, read batches, the publisher quota and the read gate); the
// shared stop deadline that gives up a worker that ignores cancellation; and the stamp under which
// a worker commits its output, so that a worker given up adds nothing late.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/plan/grants.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/plan/reruns.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/ctx.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/grant/grant.h"
#include "internal/grant/quota.h"

namespace halvarine::agent {

inline constexpr base::duration kWorkerStopGrace = std::chrono::seconds(5);
inline constexpr base::duration kSpreadMax = std::chrono::seconds(60);
inline constexpr base::duration kLaterSpread = std::chrono::seconds(10);
inline constexpr base::duration kQuotaRetry = std::chrono::seconds(60);

// The guard of one started worker, shared by every copy of its item.
struct itemStamp final : obsStamp {
  itemStamp(int64_t planV, int64_t packV) : plan(planV), pack(packV) {}
  std::atomic<int64_t> plan;
  std::atomic<int64_t> pack;

  bool commit(const std::function<void()>& step) override;
  // Waits for a commit in progress; no step runs after it returns.
  void abandon();
  // Read without the lock, so that it may be asked under any other lock.
  bool isAbandoned() const { return abandoned_.load(); }
  int64_t planVersion() override { return plan.load(); }
  int64_t packVersion() override { return pack.load(); }

 private:
  // Commits hold it for reading, abandon for writing: no step runs after abandon returns.
  base::sharedMutex mu_;
  std::atomic<bool> abandoned_{false};
};

// Runs a step under the item's stamp; a run that is no worker's has none and always runs.
bool commitUnder(const planItem& item, const std::function<void()>& step);

// 64 lower-case hex digits over the item's plan members with pack_version set to 0.
std::string itemDigest(const planItem& item);
// The item's first-run or run-now offset: FNV-1a of its id modulo the smallest of the window,
// 60 s and the interval.
base::duration spreadDelay(std::string_view id, base::duration interval, base::duration window);

// What one run of an item does, by kind; the agent's plan service answers it.
class itemRunners {
 public:
  virtual ~itemRunners() = default;
  // One run of a periodic item; returns when it ends.
  virtual void runItemKind(const base::context& ctx, const planItem& item, const grant::Set& grants) = 0;
  // Whether the kind has a periodic worker.
  virtual bool periodic(std::string_view kind) const = 0;
  // Whether the kind has one thread of its own for the worker's life instead of a schedule.
  virtual bool ownThread(std::string_view kind) const {
    (void)kind;
    return false;
  }
  // That thread of such a kind; returns when its work is done or the context ends. filesChanged
  // is the runner's change notice for the paths the thread sees change.
  virtual void runThread(const base::context& ctx, const planItem& item, const grant::Set& grants,
                         const std::function<void(const std::vector<std::string>&)>& filesChanged) {
    (void)ctx;
    (void)item;
    (void)grants;
    (void)filesChanged;
  }
  // The change trigger of an on-change item over registry keys, until the context ends: calls
  // signal (which never blocks) when one of its keys changes.
  virtual void registryTrigger(const base::context& ctx, const planItem& item, const std::function<void()>& signal) {
    (void)ctx;
    (void)item;
    (void)signal;
  }
  // A new thread running fn; none when the system gives no thread (a process at its limit).
  virtual base::Result<std::jthread> startThread(std::function<void()> fn);
};

// One started item.
class itemWorker {
 public:
  itemWorker(planItem it, base::cancelFn cancel) : it(std::move(it)), cancel(std::move(cancel)) {}
  ~itemWorker();

  planItem it;
  base::cancelFn cancel;

  // A run-now request; one already pending takes it in.
  void runNow();
  // The read batch of that time; one already pending takes it in.
  void readBatch(std::string batchAt);
  // A change of what the item reads; one already pending takes it in.
  void changed();
  // Whether a run-now, batch or change request waits for the schedule loop to take it (tests).
  bool requestWaiting();
  // Whether the item runs on a schedule (a batch or a run-now reaches it).
  bool periodic();
  // True when every thread of the worker ended before the deadline.
  bool wait(base::clockSource& clock, base::Time deadline);

 private:
  friend class planRunner;
  // The worker's queues of one place each, and its thread count. Taken inside the runner's lock
  // (a run-now or batch handed to a worker), never around it.
  base::Mutex mu_;
  std::condition_variable cv_;
  bool periodic_ GUARDED_BY(mu_) = false;
  bool now_ GUARDED_BY(mu_) = false;
  std::optional<std::string> batch_ GUARDED_BY(mu_);
  bool change_ GUARDED_BY(mu_) = false;
  int threads_ GUARDED_BY(mu_) = 0;
  std::condition_variable ended_;
  // The release of the read slot the worker's run holds now; given back when it is abandoned.
  std::function<void()> slot_ GUARDED_BY(mu_);
  // The worker's threads, left running (never joined) when the worker is abandoned.
  std::vector<std::jthread> own_;
};

class planRunner {
 public:
  planRunner(base::logger& log, itemRunners& runners, const base::context& parent,
             std::shared_ptr<const grant::Set> grants, std::string grantsFP, grant::quotaBook& quota, readGate* gate,
             std::atomic<int64_t>& abandoned);
  ~planRunner();

  struct applied {
    int64_t changed = 0, unchanged = 0, removed = 0;
    std::vector<planItem> rerun;
    // Items whose worker could not start (no thread to be had), with the reason.
    std::vector<planRejection> refused;
  };
  applied apply(const sensorPlan& plan, const std::vector<planItem>& items);
  // Cancels the runner's context and stops every worker within the shared deadline.
  void stop();

  const std::string& grantsFP() const { return grantsFP_; }
  // Whether a worker was given up: its threads may still run, so the runner must outlive them
  // and nothing may wait for them.
  bool holdsAbandoned();
  // The version of the plan last applied; 0 before the first.
  int64_t planVersion();
  // The ids of the items applied last, in plan order; none before the first apply.
  std::vector<std::string> itemIDs();
  // The items that have a worker now, by id (tests and samplers).
  std::vector<std::string> workerIDs();
  std::shared_ptr<itemWorker> worker(const std::string& id);
  // Copies of the items that have a worker now, by id (the samplers of the metrics document).
  std::vector<planItem> workerItems();
  // Whether the item's publisher has a grant whose roots admit the path; false without one.
  bool withinRoots(const std::string& path, const planItem& item) const;

  // Stops the workers together: all cancelled first, then one deadline for all.
  void stopWorkers(const std::vector<std::shared_ptr<itemWorker>>& ws);

  // The file watches' change notice: signals every on-change item that reads one of the paths.
  void filesChanged(const std::vector<std::string>& paths);
  // Wakes the workers of these ids to read now (the centre asked for them in full).
  void runNow(const std::vector<std::string>& ids);
  // Wakes every probe item's worker (kind or source kind "probe") to read now.
  void runProbesNow();
  // Hands the batch time to the periodic workers of these ids; answers the ids that have none.
  std::vector<std::string> readBatch(const std::vector<std::string>& ids, const std::string& batchAt);
  // The ids that have a change poller's target (tests).
  std::vector<std::string> rerunIDs();
  // Replaces the osquery input poller with one over the inputs that these items' on-change osquery
  // queries read, which hands the entry names of changed ones to callback; none when no item
  // reads a watched input.
  void watchOsqueryInputs(const std::vector<planItem>& items,
                          std::function<void(const std::vector<std::string>&)> callback);

 private:
  // The started worker, none for a kind without one, or the reason no thread could start.
  base::Result<std::shared_ptr<itemWorker>> start(const planItem& item);
  // Registers the on-change item's paths under its id; false when it names none.
  bool registerRerun(const planItem& item, const std::shared_ptr<itemWorker>& w);
  void dropRerun(const std::string& id);
  void loop(const base::context& ctx, itemWorker& w, planItem item);
  // Starts one of the worker's threads; the error when none could start.
  base::Status spawn(const std::shared_ptr<itemWorker>& w, std::function<void()> fn);

  base::logger& log_;
  itemRunners& runners_;
  base::context ctx_;
  base::cancelFn cancel_;
  std::shared_ptr<const grant::Set> grants_;
  std::string grantsFP_;
  grant::quotaBook& quota_;
  readGate* gate_;
  std::atomic<int64_t>& abandoned_;

  base::Mutex mu_;
  std::optional<sensorPlan> plan_ GUARDED_BY(mu_);
  std::map<std::string, std::string> items_ GUARDED_BY(mu_);  // id to digest
  std::map<std::string, int64_t> packs_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<itemWorker>> workers_ GUARDED_BY(mu_);
  std::map<std::string, rerunTarget> reruns_ GUARDED_BY(mu_);
  // Stopped workers, joined when the runner goes.
  std::vector<std::shared_ptr<itemWorker>> graveyard_ GUARDED_BY(mu_);
  // The osquery input poller: the end of its context, its thread, and the one it replaced (ended,
  // not waited for; joined when it is replaced in turn, or with the runner).
  base::cancelFn osqWatchStop_ GUARDED_BY(mu_);
  std::jthread osqWatch_ GUARDED_BY(mu_);
  std::jthread osqWatchEnded_ GUARDED_BY(mu_);
};

}  // namespace halvarine::agent
