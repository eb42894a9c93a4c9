#include "internal/base/ctx.h"

#include <map>
#include <thread>

#include "internal/base/mutex.h"

namespace halvarine::base {

const Error& errCanceled() {
  static const Error e("context canceled");
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct context::State : std::enable_shared_from_this<context::State> {
  clockSource* clock = nullptr;
  std::optional<Time> deadline;
  base::Mutex mu;
  std::optional<Error> err GUARDED_BY(mu);
  std::thread::id ender GUARDED_BY(mu);
  bool finished GUARDED_BY(mu) = false;  // every callback of the end has run
  std::condition_variable ended;
  uint64_t nextId GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // A child keeps its parent alive, so the parent's cancel function still reaches the child
  // after every handle of the parent itself is gone.
  std::shared_ptr<State> parent;
  // Keeps the link to the parent and the deadline timer alive as long as this context.
  std::optional<context::registration> parentReg;
  std::shared_ptr<timerHandle> timer GUARDED_BY(mu);
  std::unique_ptr<std::stop_callback<std::function<void()>>> stopCb;

  // The last owner is gone: nobody else can take mu.
  ~State() NO_THREAD_SAFETY_ANALYSIS {
    if (timer) timer->stop();
  }

  // A second ender (a cancel racing the deadline timer) returns only once the first has run
  // every callback, so that after cancel() returns, children and waiters have ended as well.
  // The ending thread itself (a callback that cancels its own context) does not wait.
  void end(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<timerHandle> t;
    {
      base::mutexLock lk(mu);
      if (err) {
        if (ender != std::this_thread::get_id()) ended.wait(lk.native(), [&]() REQUIRES(mu) { return finished; });
        return;
      }
      err = why;
      ender = std::this_thread::get_id();
      cbs.swap(callbacks);
      t = timer;
    }
    for (auto& [id, fn] : cbs) fn();
    if (t) t->stop();
    {
      base::mutexLock g(mu);
      finished = true;
    }
    ended.notify_all();
  }
};

struct context::registration::State {
  std::weak_ptr<context::State> ctx;
};

void context::registration::reset() {
  if (!st_) return;
  if (auto c = st_->ctx.lock()) {
    base::mutexLock g(c->mu);
    c->callbacks.erase(id_);
  }
  st_.reset();
}

context::registration context::onDone(std::function<void()> fn) const {
  registration r;
  {
    base::mutexLock g(s_->mu);
    if (!s_->err) {
      r.st_ = std::make_shared<registration::State>();
      r.st_->ctx = s_;
      r.id_ = s_->nextId++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

context context::background(clockSource& clock) {
  auto s = std::make_shared<State>();
  s->clock = &clock;
  return context(s);
}

namespace {
std::shared_ptr<context::State> childOf(const std::shared_ptr<context::State>& parent) {
  auto s = std::make_shared<context::State>();
  s->clock = parent->clock;
  s->deadline = parent->deadline;
  s->parent = parent;
  return s;
}
}  // namespace

std::pair<context, cancelFn> context::withCancel(const context& parent) {
  auto s = childOf(parent.s_);
  std::weak_ptr<State> weak = s;
  s->parentReg.emplace(parent.onDone([weak, p = parent.s_.get()] {
    if (auto c = weak.lock()) {
      std::optional<Error> why;
      {
        base::mutexLock g(p->mu);
        why = p->err;
      }
      c->end(why ? *why : errCanceled());
    }
  }));
  cancelFn cancel = [weak] {
    if (auto c = weak.lock()) c->end(errCanceled());
  };
  return {context(s), cancel};
}

std::pair<context, cancelFn> context::withDeadline(const context& parent, Time deadline) {
  auto [ctx, cancel] = withCancel(parent);
  auto& s = ctx.s_;
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  duration left = deadline - s->clock->now();
  if (left <= duration::zero()) {
    s->end(errDeadlineExceeded());
  } else {
    std::weak_ptr<State> weak = s;
    auto timer = s->clock->after(left, [weak] {
      if (auto c = weak.lock()) c->end(errDeadlineExceeded());
    });
    // The parent may end this context on another thread meanwhile; end() reads the timer
    // under the lock, and a context that ended already stops it here.
    bool ended;
    {
      base::mutexLock g(s->mu);
      s->timer = timer;
      ended = s->err.has_value();
    }
    if (ended) timer->stop();
  }
  return {ctx, cancel};
}

std::pair<context, cancelFn> context::withTimeout(const context& parent, duration d) {
  return withDeadline(parent, parent.clock().now() + d);
}

context context::withStop(const context& parent, std::stop_token st) {
  auto [ctx, cancel] = withCancel(parent);
  ctx.s_->stopCb = std::make_unique<std::stop_callback<std::function<void()>>>(st, std::function<void()>(cancel));
  return ctx;
}

bool context::done() const {
  base::mutexLock g(s_->mu);
  return s_->err.has_value();
}

std::optional<Error> context::err() const {
  base::mutexLock g(s_->mu);
  return s_->err;
}

std::optional<Time> context::deadline() const { return s_->deadline; }
clockSource& context::clock() const { return *s_->clock; }

namespace {

// What a timer or a context callback may touch of a waiter. Callbacks can outlive the wait (a
// context ending on another thread while the wait times out), so they reach the waiter's mutex
// and condition only while `active`, checked under the waker's own lock.
//
// Lock order: the waker's mu, then the waiter's mutex.
struct waker {
  base::Mutex mu;
  std::mutex* m = nullptr;
  std::condition_variable* cv = nullptr;
  bool active GUARDED_BY(mu) = true;
  bool timedOut = false;  // under *m
  bool ended = false;     // under *m

  void fire(bool waker::*flag) {
    base::mutexLock g(mu);
    if (!active) return;
    std::lock_guard g2(*m);
    this->*flag = true;
    cv->notify_all();
  }
  void retire() {
    base::mutexLock g(mu);
    active = false;
  }
};

Wait waitCommon(const context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                std::optional<duration> d, const std::function<bool()>& pred) {
  if (pred()) return Wait::ready;
  if (ctx.done()) return Wait::done;
  if (d && *d <= duration::zero()) return Wait::timeout;
  auto w = std::make_shared<waker>();
  w->m = lk.mutex();
  w->cv = &cv;
  // Registering can run the callback at once (the context just ended), and the callback takes
  // the waiter's mutex: release it meanwhile.
  lk.unlock();
  std::shared_ptr<timerHandle> timer;
  if (d) timer = ctx.clock().after(*d, [w] { w->fire(&waker::timedOut); });
  auto reg = ctx.onDone([w] { w->fire(&waker::ended); });
  lk.lock();
  Wait result;
  for (;;) {
    if (pred()) {
      result = Wait::ready;
      break;
    }
    if (w->ended || ctx.done()) {
      result = Wait::done;
      break;
    }
    if (w->timedOut) {
      result = Wait::timeout;
      break;
    }
    cv.wait(lk);
  }
  lk.unlock();
  w->retire();
  if (timer) timer->stop();
  reg = context::registration();
  lk.lock();
  return result;
}

}  // namespace

Wait waitUntilDone(const context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                   const std::function<bool()>& pred) {
  return waitCommon(ctx, cv, lk, std::nullopt, pred);
}

Wait waitFor(const context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lk, duration d,
             const std::function<bool()>& pred) {
  return waitCommon(ctx, cv, lk, d, pred);
}

bool sleepCtx(const context& ctx, duration d) {
  base::Mutex m;
  std::condition_variable cv;
  base::mutexLock lk(m);
  if (d <= duration::zero()) return !ctx.done();
  return waitFor(ctx, cv, lk, d, [] { return false; }) == Wait::timeout;
}

}  // namespace halvarine::base
