/*
 * Limits how many probe commands run at once with a counter, a mutex and a condition variable. A
 * caller takes the set in force, waits in it for a free slot and gets a function that hands the
 * slot back. Changing the limit puts a new set in place, while holders and waiters stay with the
 * one they began with.
 */
#include "internal/agent/core/probeslots.h"

#include <atomic>
#include <condition_variable>
#include <memory>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace halvarine::agent {
namespace {

struct slotSet {
  explicit slotSet(int n) : limit(n) {}
  const int limit;
  base::Mutex mu;
  std::condition_variable cv;
  int busy GUARDED_BY(mu) = 0;
};

base::Mutex slotsMu;

// The reference may be used only while slotsMu is held; slots() copies the pointer out for use
// after that.
std::shared_ptr<slotSet>& currentSlots() REQUIRES(slotsMu) {
  static std::shared_ptr<slotSet> s = std::make_shared<slotSet>(2);
  return s;
}

std::shared_ptr<slotSet> slots() {
  base::mutexLock g(slotsMu);
  return currentSlots();
}

}  // namespace

const base::Error& errProbeQueueTimeout() {
  static const base::Error e("probe queue timeout");
  return e;
}

void setProbeConcurrency(int n) {
  // Slots held in the old set do not count against the new one, so for a while both sets' commands
  // can run together.
  auto s = std::make_shared<slotSet>(n <= 0 ? 2 : n);
  base::mutexLock g(slotsMu);
  currentSlots() = std::move(s);
}

base::Result<std::function<void()>> acquireProbeSlot(const base::context& ctx, base::duration longestWait) {
  auto set = slots();
  base::mutexLock lk(set->mu);
  auto w = base::waitFor(ctx, set->cv, lk, longestWait, [&]() REQUIRES(set->mu) { return set->busy < set->limit; });
  if (w != base::Wait::ready) {
    auto err = ctx.err();
    // A context deadline that ends the wait first counts as a queue time-out too; a cancellation
    // keeps its own error.
    if (w == base::Wait::timeout || (err && err->is(base::errDeadlineExceeded()))) {
      return base::fail(base::Error(
          fmt::format("timeout after {} waiting to start: {} probe commands already running (probe_concurrency {})",
                      base::adminDuration(longestWait), set->limit, set->limit),
          errProbeQueueTimeout()));
    }
    return base::fail(err ? *err : base::errCanceled());
  }
  set->busy++;
  // Copies of the release function share this flag, so a slot goes back once however many copies
  // are called.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([set, once] {
    if (once->exchange(true)) return;
    {
      base::mutexLock g(set->mu);
      set->busy--;
    }
    set->cv.notify_one();
  });
}

int probeSlotLimit() { return slots()->limit; }

base::duration ctxWait(const base::context& ctx, base::duration def) {
  auto dl = ctx.deadline();
  if (!dl) return def;
  auto left = *dl - ctx.clock().now();
  return left < base::duration::zero() ? base::duration::zero() : left;
}

}  // namespace halvarine::agent
