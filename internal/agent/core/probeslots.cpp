#include "internal/agent/core/probeslots.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace halvarine::agent {
namespace {

struct SlotSet {
  explicit SlotSet(int n) : limit(n) {}
  const int limit;
  std::mutex mu;
  std::condition_variable cv;
  int busy = 0;
};

std::shared_ptr<SlotSet>& currentSlots() {
  static std::shared_ptr<SlotSet> s = std::make_shared<SlotSet>(2);
  return s;
}
std::mutex slotsMu;

std::shared_ptr<SlotSet> slots() {
  std::lock_guard g(slotsMu);
  return currentSlots();
}

}  // namespace

const base::Error& errProbeQueueTimeout() {
  static const base::Error e("probe queue timeout");
  return e;
}

void setProbeConcurrency(int n) {
  auto s = std::make_shared<SlotSet>(n <= 0 ? 2 : n);
  std::lock_guard g(slotsMu);
  currentSlots() = std::move(s);
}

base::Result<std::function<void()>> acquireProbeSlot(const base::Ctx& ctx, base::Duration longestWait) {
  auto set = slots();
  std::unique_lock lk(set->mu);
  auto w = base::waitFor(ctx, set->cv, lk, longestWait, [&] { return set->busy < set->limit; });
  if (w != base::Wait::ready) {
    auto err = ctx.err();
    if (w == base::Wait::timeout || (err && err->is(base::errDeadlineExceeded()))) {
      return base::fail(base::Error(
          fmt::format("timeout after {} waiting to start: {} probe commands already running (probe_concurrency {})",
                      base::adminDuration(longestWait), set->limit, set->limit),
          errProbeQueueTimeout()));
    }
    return base::fail(err ? *err : base::errCanceled());
  }
  set->busy++;
  auto once = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([set, once] {
    if (once->exchange(true)) return;
    {
      std::lock_guard g(set->mu);
      set->busy--;
    }
    set->cv.notify_one();
  });
}

base::Duration ctxWait(const base::Ctx& ctx, base::Duration def) {
  auto dl = ctx.deadline();
  if (!dl) return def;
  auto left = *dl - ctx.clock().now();
  return left < base::Duration::zero() ? base::Duration::zero() : left;
}

}  // namespace halvarine::agent
