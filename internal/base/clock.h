// Every wait, timer and "now" of the agent goes through a Clock, so tests can run a 24 h
// back-off in milliseconds on a fakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/mutex.h"

namespace halvarine::base {

using Time = std::chrono::system_clock::time_point;
using duration = std::chrono::nanoseconds;

// The longest wait or interval a peer's number of seconds makes: 366 days.
inline constexpr int64_t kLongestPeerSeconds = 366 * 24 * 3600;
// A peer's number of seconds as a duration, clamped to [least, most] before it is converted, so
// that no number overflows the nanosecond count or a time made from it.
inline duration clampedSeconds(int64_t s, int64_t least, int64_t most = kLongestPeerSeconds) {
  return std::chrono::seconds(s < least ? least : (s > most ? most : s));
}

// A pending callback; stop() keeps it from running (answers false when it ran or was stopped).
class timerHandle {
 public:
  virtual ~timerHandle() = default;
  virtual bool stop() = 0;
};

class clockSource {
 public:
  virtual ~clockSource() = default;
  virtual Time now() = 0;
  // Runs fn once, on a thread of the clock's, when d has passed. fn must not block long.
  virtual std::shared_ptr<timerHandle> after(duration d, std::function<void()> fn) = 0;
  // The process's wall clock, with timers measured on the monotonic clock.
  static clockSource& real();
};

// A clock that moves only when the test says so. Timers fire inside advance()/set(), on the
// caller's thread, in deadline order, with the clock's lock released.
class fakeClock : public clockSource {
 public:
  explicit fakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)));
  Time now() override;
  std::shared_ptr<timerHandle> after(duration d, std::function<void()> fn) override;
  void advance(duration d);
  void set(Time t);
  // Timers waiting to fire.
  size_t pending();
  // Blocks (real time, at most `limit`) until at least n timers are pending; lets a test wait
  // for a thread to reach its sleep before moving the clock. Answers whether they were.
  bool waitForPending(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(60000));

 private:
  struct timerEntry;
  void fireDue();
  base::Mutex mu_;
  std::condition_variable changed_;
  Time now_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<timerEntry>> timers_ GUARDED_BY(mu_);
  friend struct fakeTimer;
};

}  // namespace halvarine::base
