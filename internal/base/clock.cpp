#include "internal/base/clock.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "internal/base/mutex.h"

namespace halvarine::base {
namespace {

// One thread serves every timer of the real clock; callbacks are short (they notify).
class timerService {
 public:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  struct scheduledItem {
    std::function<void()> fn;
    std::atomic<bool> done{false};
    Key key;
  };

  timerService() : thread_([this] { loop(); }) { thread_.detach(); }

  // A stopped timer leaves the queue at once, so many short waits with long limits (a pop
  // with a 30 s limit answered in a millisecond) do not pile up until their deadlines.
  void remove(const std::shared_ptr<scheduledItem>& item) {
    base::mutexLock g(mu_);
    auto it = queue_.find(item->key);
    if (it != queue_.end() && it->second == item) queue_.erase(it);
  }

  std::shared_ptr<scheduledItem> add(std::chrono::steady_clock::time_point at, std::function<void()> fn) {
    auto item = std::make_shared<scheduledItem>();
    item->fn = std::move(fn);
    bool sooner;
    {
      base::mutexLock g(mu_);
      item->key = Key(at, seq_++);
      queue_.emplace(item->key, item);
      sooner = at < wakeAt_;
      if (sooner) wakeAt_ = at;
    }
    // The thread need only hear of a deadline before the one it sleeps to: when a limit stopped
    // early (most are) is replaced by a later one, the thread wakes at the old deadline, finds
    // nothing due and sleeps on, instead of waking once per timer set.
    if (sooner) cv_.notify_one();
    return item;
  }

 private:
  void loop() {
    base::mutexLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        wakeAt_ = std::chrono::steady_clock::time_point::max();
        cv_.wait(lk.native());
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be removed (its timer stopped) while this thread waits.
      auto at = it->first.first;
      if (at > std::chrono::steady_clock::now()) {
        wakeAt_ = at;
        cv_.wait_until(lk.native(), at);
        continue;
      }
      // Running callbacks: anything added meanwhile is looked at before the next sleep.
      wakeAt_ = std::chrono::steady_clock::time_point::min();
      auto item = it->second;
      queue_.erase(it);
      lk.unlock();
      if (!item->done.exchange(true)) item->fn();
      item->fn = nullptr;
      lk.lock();
    }
  }

  base::Mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<Key, std::shared_ptr<scheduledItem>> queue_ GUARDED_BY(mu_);
  // The deadline the thread sleeps to: max while the queue is empty, min while it is awake.
  std::chrono::steady_clock::time_point wakeAt_ GUARDED_BY(mu_) = std::chrono::steady_clock::time_point::min();
  std::thread thread_;
};

class realTimer : public timerHandle {
 public:
  realTimer(timerService* s, std::shared_ptr<timerService::scheduledItem> i) : service_(s), item_(std::move(i)) {}
  bool stop() override {
    if (item_->done.exchange(true)) return false;
    service_->remove(item_);
    return true;
  }

 private:
  timerService* service_;
  std::shared_ptr<timerService::scheduledItem> item_;
};

// now + d without overflow: Duration::max() means "never" rather than wrapping into the past.
template <typename TP>
TP saturatingAdd(TP now, duration d) {
  d = std::max(d, duration::zero());
  auto room = std::chrono::duration_cast<duration>(TP::max() - now);
  return d >= room ? TP::max() : now + std::chrono::duration_cast<typename TP::duration>(d);
}

class realClock : public clockSource {
 public:
  Time now() override { return std::chrono::system_clock::now(); }
  std::shared_ptr<timerHandle> after(duration d, std::function<void()> fn) override {
    static timerService* service = new timerService();  // lives for the process; never joined
    auto at = saturatingAdd(std::chrono::steady_clock::now(), d);
    return std::make_shared<realTimer>(service, service->add(at, std::move(fn)));
  }
};

}  // namespace

clockSource& clockSource::real() {
  static realClock* clock = new realClock();
  return *clock;
}

struct fakeClock::timerEntry {
  Time at;
  uint64_t seq;
  std::function<void()> fn;
  bool done = false;
};

struct fakeTimer : timerHandle {
  fakeTimer(fakeClock* c, std::shared_ptr<fakeClock::timerEntry> e) : clock(c), entry(std::move(e)) {}
  bool stop() override {
    base::mutexLock g(clock->mu_);
    if (entry->done) return false;
    entry->done = true;
    auto& v = clock->timers_;
    v.erase(std::remove(v.begin(), v.end(), entry), v.end());
    clock->changed_.notify_all();
    return true;
  }
  fakeClock* clock;
  std::shared_ptr<fakeClock::timerEntry> entry;
};

fakeClock::fakeClock(Time start) : now_(start) {}

Time fakeClock::now() {
  base::mutexLock g(mu_);
  return now_;
}

std::shared_ptr<timerHandle> fakeClock::after(duration d, std::function<void()> fn) {
  auto e = std::make_shared<timerEntry>();
  {
    base::mutexLock g(mu_);
    e->at = saturatingAdd(now_, d);
    e->seq = seq_++;
    e->fn = std::move(fn);
    timers_.push_back(e);
  }
  changed_.notify_all();
  auto t = std::make_shared<fakeTimer>(this, e);
  if (d <= duration::zero()) fireDue();
  return t;
}

void fakeClock::fireDue() {
  for (;;) {
    std::shared_ptr<timerEntry> next;
    {
      base::mutexLock g(mu_);
      for (auto& e : timers_) {
        if (e->at <= now_ && (!next || e->at < next->at || (e->at == next->at && e->seq < next->seq))) next = e;
      }
      if (!next) return;
      next->done = true;
      timers_.erase(std::remove(timers_.begin(), timers_.end(), next), timers_.end());
    }
    changed_.notify_all();
    next->fn();
  }
}

void fakeClock::advance(duration d) {
  // Step from deadline to deadline so a timer set by a firing callback within the span fires too.
  Time target;
  {
    base::mutexLock g(mu_);
    target = saturatingAdd(now_, d);
  }
  for (;;) {
    {
      base::mutexLock g(mu_);
      Time next = target;
      for (auto& e : timers_) next = std::min(next, e->at);
      if (next > now_) now_ = next;
    }
    fireDue();
    base::mutexLock g(mu_);
    if (now_ >= target) {
      Time now = now_;
      bool due = std::any_of(timers_.begin(), timers_.end(), [now](auto& e) { return e->at <= now; });
      if (!due) return;
    }
  }
}

void fakeClock::set(Time t) {
  Time cur = now();
  if (t > cur) {
    advance(t - cur);
    return;
  }
  {
    base::mutexLock g(mu_);
    now_ = t;
  }
  fireDue();
}

size_t fakeClock::pending() {
  base::mutexLock g(mu_);
  return timers_.size();
}

bool fakeClock::waitForPending(size_t n, std::chrono::milliseconds limit) {
  base::mutexLock lk(mu_);
  return changed_.wait_for(lk.native(), limit, [&]() REQUIRES(mu_) { return timers_.size() >= n; });
}

}  // namespace halvarine::base
