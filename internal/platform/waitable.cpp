/*
 * waitAny attaches one shared wake signal to each event, then alternates between scanning the
 * events and sleeping on that signal. set() stores the flag before it notifies, so a scan after
 * the wake can find it.
 */
#include "internal/platform/waitable.h"

#include <algorithm>
#include <cerrno>

namespace halvarine::platform {

void autoResetEvent::set() {
  std::vector<std::shared_ptr<base::wakeSignal>> wake;
  {
    base::mutexLock g(mu_);
    set_ = true;
    wake = waiters_;
  }
  // Notified from a copy with mu_ released, so a woken waiter does not meet the lock still held in
  // take().
  for (auto& w : wake) w->notify();
}

bool autoResetEvent::take() {
  base::mutexLock g(mu_);
  bool was = set_;
  set_ = false;
  return was;
}

void autoResetEvent::attach(const std::shared_ptr<base::wakeSignal>& w) {
  base::mutexLock g(mu_);
  waiters_.push_back(w);
}

void autoResetEvent::detach(const std::shared_ptr<base::wakeSignal>& w) {
  base::mutexLock g(mu_);
  std::erase(waiters_, w);
}

base::Result<std::optional<size_t>> waitAny(const base::context& ctx,
                                            const std::vector<std::shared_ptr<autoResetEvent>>& events,
                                            base::duration d) {
  if (events.empty() || events.size() > kMaximumWaitObjects)
    return base::fail(base::Error::sys(EINVAL, "The parameter is incorrect."));
  auto wake = std::make_shared<base::wakeSignal>();
  // Attached before the first scan, so a set() between that scan and the wait still reaches this
  // signal.
  for (const auto& e : events) e->attach(wake);
  auto scan = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < events.size(); i++)
      if (events[i]->take()) return i;
    return std::nullopt;
  };
  base::Time until = ctx.clock().now() + d;
  std::optional<size_t> got = scan();
  while (!got) {
    base::duration left = until - ctx.clock().now();
    if (left <= base::duration::zero() || ctx.done()) break;
    bool woken = wake->wait(ctx, left);
    // Scanned even after a wait that was not woken, to take a signal that arrived right at the
    // limit.
    got = scan();
    if (!woken) break;
  }
  for (const auto& e : events) e->detach(wake);
  return got;
}

}  // namespace halvarine::platform
