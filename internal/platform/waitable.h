// Event objects and the wait on several of them: CreateEventW with automatic reset (a wait that
// sees the event signalled takes the signal), SetEvent and WaitForMultipleObjects without
// bWaitAll. In-process objects over a condition; waits run on the context's clock, so tests
// drive their time limits with a fake clock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::platform {

// MAXIMUM_WAIT_OBJECTS.
inline constexpr size_t kMaximumWaitObjects = 64;

class autoResetEvent {
 public:
  void set();
  // Takes the signal without waiting: true when the event was signalled.
  bool take();

 private:
  friend base::Result<std::optional<size_t>> waitAny(const base::context&,
                                                     const std::vector<std::shared_ptr<autoResetEvent>>&,
                                                     base::duration);
  void attach(const std::shared_ptr<base::wakeSignal>& w);
  void detach(const std::shared_ptr<base::wakeSignal>& w);

  base::Mutex mu_;
  bool set_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<base::wakeSignal>> waiters_ GUARDED_BY(mu_);
};

// The index of the first of the events that is signalled (its signal taken, the others left
// alone), or nullopt when the time passed or the context ended first. EINVAL without events or
// with more than kMaximumWaitObjects.
base::Result<std::optional<size_t>> waitAny(const base::context& ctx,
                                            const std::vector<std::shared_ptr<autoResetEvent>>& events,
                                            base::duration d);

}  // namespace halvarine::platform
