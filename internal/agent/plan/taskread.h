// Read and watch tasks: a task that carries a plan item and has the host read it once, or again at
// a period until the task expires or is cancelled, without a change of the sensor plan. The item is
// admitted as a plan item would be and run through the plan service's kind dispatch under a read
// slot; live watches are stored in tasks/watch.json so that they go on after a restart, and each
// watch's end is reported as a task observation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/core/threads.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/plan/taskwire.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

struct Agent;
struct grantState;
struct obsTask;
class itemRunners;
class taskRunner;

inline constexpr int kMostWatches = 8;
inline constexpr base::duration kWatchPeriod = std::chrono::seconds(60);
inline constexpr base::duration kShortestWatchPeriod = std::chrono::seconds(10);
inline constexpr int64_t kWatchBookMax = 4'194'304;

// The item kinds a read or watch task may make, of those the given build runs, in table order.
std::vector<std::string> taskReadKinds(const std::set<std::string, std::less<>>& built);
// The item kinds the services of this agent's build run.
std::set<std::string, std::less<>> builtItemKinds(const Agent& a);

// The observation side of a task an item serves: its id, type and requester, and the count of the
// observations emitted for it on the shared core.
std::shared_ptr<obsTask> obsTaskOf(std::shared_ptr<taskCore> core);

// One stored watch: the signed task as received, the whole seconds it still had to run when the
// record was written, and the readings made so far.
struct watchRecord {
  taskWire task;
  int64_t remaining_s = 0;
  int64_t runs = 0;
};
std::string encodeWatchBook(const std::map<std::string, watchRecord>& book);
// A book that does not read as a whole is empty; a record that does not read is left out.
std::map<std::string, watchRecord> decodeWatchBook(std::string_view text);

// The time a watch may still run: to its expiry, no more than the cap when the cap is 0 or more,
// never below 0.
base::duration watchRemaining(base::Time expiry, base::duration cap, base::Time now);

// The running live watches, at most kMostWatches; its lock also serialises every store into the
// watch book.
struct watchBook {
  base::Mutex mu;
  int live GUARDED_BY(mu) = 0;
};

// The read and watch part of the task runner, present when the runner has an item dispatch.
class taskReads {
 public:
  taskReads(Agent& a, taskRunner& tasks, grantState* grants, itemRunners& items);
  ~taskReads();
  taskReads(const taskReads&) = delete;
  taskReads& operator=(const taskReads&) = delete;

  struct taskItemResult {
    planItem item;
    base::duration every{0};
    std::optional<base::Error> err;  // a taskError when the task cannot read
  };
  taskItemResult taskItem(const taskCore& core);
  // Runs the item once under a read slot; the observations emitted for the task meanwhile.
  int64_t readOnce(const base::context& ctx, const taskCore& core, const planItem& item);
  // The executor of read tasks: whether an observation was emitted for the task, and an error.
  std::pair<bool, std::optional<base::Error>> execRead(const base::context& ctx, const taskCore& core);

  // Starts an accepted watch (a negative cap: none) or a stored one; returns at once.
  void startWatch(const base::context& ctx, const taskCore& core, const taskWire& wire, base::duration cap,
                  int64_t runs);
  // Continues the stored watches that are not running: those of the book, or of the records given
  // (as read from it a moment before).
  void restoreWatches(const base::context& ctx);
  void restoreWatches(const base::context& ctx, std::map<std::string, watchRecord> book);

  std::map<std::string, watchRecord> loadWatches();
  void saveWatch(const std::string& taskId, const std::optional<watchRecord>& rec);
  // Waits for every watch loop; they end once their contexts do.
  void join();

 private:
  struct slot {
    base::context ctx;
    base::cancelFn cancel;
  };
  void startIn(slot s, const taskCore& core, const taskWire& wire, base::duration cap, int64_t runs);
  void loop(slot s, std::shared_ptr<taskCore> core, taskWire wire, planItem item, base::duration every,
            base::duration remaining, int64_t runs);
  void endReport(const taskCore& core, std::string_view ended, std::string_view status, std::string_view reason,
                 std::string_view text, int64_t runs);
  void endWatch(const taskCore& core, std::string_view ended, std::string_view status, std::string_view reason,
                std::string_view text, int64_t runs);
  std::string bookPath() const;

  Agent& a_;
  taskRunner& tasks_;
  grantState* grants_;
  itemRunners& items_;
  watchBook watches_;
  threadSet loops_;
};

}  // namespace halvarine::agent
