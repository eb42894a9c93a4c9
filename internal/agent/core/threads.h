// Short threads that a long-lived owner starts and must outlive: each is joined by joinAll or,
// at the latest, by the destructor, so nothing the owner started runs on after it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

class threadSet {
 public:
  threadSet() = default;
  threadSet(const threadSet&) = delete;
  threadSet& operator=(const threadSet&) = delete;
  ~threadSet() { joinAll(); }

  // A thread that cannot start (the process is at its thread limit) is an error for the caller to
  // report, never the end of the process.
  [[nodiscard]] base::Status start(std::function<void()> fn) {
    base::mutexLock g(mu_);
    // Threads that have ended are joined as new ones start, so a long life keeps few.
    for (auto it = ts_.begin(); it != ts_.end();) {
      if (it->done->load()) {
        it->t.join();
        it = ts_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      ts_.push_back({std::thread([fn = std::move(fn), done] {
                       fn();
                       done->store(true);
                     }),
                     done});
    } catch (const std::system_error& e) {
      return base::fail(e.what());
    }
    return base::ok();
  }
  // Threads may start others while they are joined (a reader's short threads): until none is left.
  void joinAll() {
    for (;;) {
      std::list<entry> ts;
      {
        base::mutexLock g(mu_);
        ts.swap(ts_);
      }
      if (ts.empty()) return;
      for (auto& e : ts) e.t.join();
    }
  }

 private:
  struct entry {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex mu_;
  std::list<entry> ts_ GUARDED_BY(mu_);
};

}  // namespace halvarine::agent
