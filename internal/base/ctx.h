// A cancellation context in the manner of Go's context.Context: cancelled by its owner, by its
// parent or by its deadline on the context's clock. Waits take one and end when it does.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::base {

// The errors a context ends with, as Go names them.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class context;
using cancelFn = std::function<void()>;

class context {
 public:
  // A context that never ends, on the given clock (the real one by default).
  static context background(clockSource& clock = clockSource::real());
  static std::pair<context, cancelFn> withCancel(const context& parent);
  static std::pair<context, cancelFn> withTimeout(const context& parent, duration d);
  static std::pair<context, cancelFn> withDeadline(const context& parent, Time deadline);
  // Ends when parent ends or when the stop token fires (the bridge to std::jthread).
  static context withStop(const context& parent, std::stop_token st);

  bool done() const;
  // errCanceled or errDeadlineExceeded once done; nullopt before.
  std::optional<Error> err() const;
  std::optional<Time> deadline() const;
  clockSource& clock() const;

  // fn runs once when the context ends (at once, on this thread, if it has ended already).
  // The registration is removed when the returned handle is destroyed.
  class registration {
   public:
    registration() = default;
    registration(registration&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) {}
    registration& operator=(registration&& o) noexcept {
      if (this != &o) {
        reset();
        st_ = std::move(o.st_);
        id_ = o.id_;
      }
      return *this;
    }
    ~registration() { reset(); }
    void reset();

   private:
    friend class context;
    struct State;
    std::shared_ptr<State> st_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] registration onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

enum class Wait { ready, timeout, done };

// Waits on cv (lk held on entry and exit) until pred() holds, `d` passes on the context's
// clock, or the context ends. pred is checked first, so a ready condition wins. A negative or
// zero d checks once. Whoever ends the context must not hold lk's mutex at that moment.
Wait waitFor(const context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lk, duration d,
             const std::function<bool()>& pred);
// The same without a time limit.
Wait waitUntilDone(const context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                   const std::function<bool()>& pred);
// The same over a held mutexLock. A pred that reads members guarded by the lock's mutex is
// written [&]() REQUIRES(mu) { ... }: it runs with the lock held.
inline Wait waitFor(const context& ctx, std::condition_variable& cv, mutexLock& lk, duration d,
                    const std::function<bool()>& pred) {
  return waitFor(ctx, cv, lk.native(), d, pred);
}
inline Wait waitUntilDone(const context& ctx, std::condition_variable& cv, mutexLock& lk,
                          const std::function<bool()>& pred) {
  return waitUntilDone(ctx, cv, lk.native(), pred);
}

// Waits d on the context's clock; false when the context ended first.
bool sleepCtx(const context& ctx, duration d);

// A bounded queue: tryPush never blocks (false when full), pop waits with a context.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t cap) : cap_(cap) {}
  bool tryPush(T v) {
    {
      base::mutexLock g(mu_);
      if (q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Puts a message back at the front (a send that failed keeps its place); drops it when full.
  bool pushFront(T v) {
    {
      base::mutexLock g(mu_);
      if (q_.size() >= cap_) return false;
      q_.push_front(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  std::optional<T> tryPop() {
    base::mutexLock g(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // Waits at most d (negative: without limit) for an element.
  std::optional<T> pop(const context& ctx, duration d = duration(-1)) {
    base::mutexLock lk(mu_);
    auto pred = [&]() REQUIRES(mu_) { return !q_.empty(); };
    Wait w = d < duration::zero() ? waitUntilDone(ctx, cv_, lk, pred) : waitFor(ctx, cv_, lk, d, pred);
    if (w != Wait::ready) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  size_t size() const {
    base::mutexLock g(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
  size_t cap_;
};

// A one-slot wake signal: notify() never blocks, several notifies before a wait count once.
class wakeSignal {
 public:
  void notify() {
    {
      base::mutexLock g(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // True when a notify arrived (and takes it); false on timeout or when the context ended.
  bool wait(const context& ctx, duration d = duration(-1)) {
    base::mutexLock lk(mu_);
    auto pred = [&]() REQUIRES(mu_) { return set_; };
    Wait w = d < duration::zero() ? waitUntilDone(ctx, cv_, lk, pred) : waitFor(ctx, cv_, lk, d, pred);
    if (w != Wait::ready) return false;
    set_ = false;
    return true;
  }
  // Takes a pending notify without waiting.
  bool take() {
    base::mutexLock g(mu_);
    bool s = set_;
    set_ = false;
    return s;
  }

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace halvarine::base
