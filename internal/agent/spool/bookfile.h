// What the observation books share: reading a book file (a torn or unreadable one is set aside
// and the book starts empty, with one warning, never a failed start), and timer callbacks that run
// only while their book lives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

// The largest book file read; a bigger one is not a book this agent wrote.
inline constexpr int64_t kBookMaxBytes = 64 << 20;

// The parsed file; nullopt when it is missing, or when it could not be read or parsed, in which
// case it has been renamed to path + ".broken" and one warning names it.
std::optional<boost::json::value> readBook(base::logger& log, const std::string& path);
// Renames a book whose content cannot be used and says so once.
void setBookAside(base::logger& log, const std::string& path, const std::string& why);

// Wraps the callbacks of a book's timers: once end() has returned no callback runs, and end()
// waits for one that is running.
class lifeline {
 public:
  lifeline() : s_(std::make_shared<state>()) {}
  ~lifeline() { end(); }
  lifeline(const lifeline&) = delete;
  lifeline& operator=(const lifeline&) = delete;
  void end() {
    base::mutexLock g(s_->mu);
    s_->alive = false;
  }
  std::function<void()> guard(std::function<void()> fn) const {
    return [s = s_, fn = std::move(fn)] {
      base::mutexLock g(s->mu);
      if (s->alive) fn();
    };
  }

 private:
  struct state {
    base::Mutex mu;
    bool alive GUARDED_BY(mu) = true;
  };
  std::shared_ptr<state> s_;
};

}  // namespace halvarine::agent
