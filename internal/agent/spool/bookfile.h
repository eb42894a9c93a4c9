// What the observation books share: reading a book file (a torn or unreadable one is set aside
// and the book starts empty, with one warning, never a failed start), the journal that makes a
// number durable before the observation carrying it is spooled, the account of failed writes, and
// timer callbacks that run only while their book lives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

// The largest book file read; a bigger one is not a book this agent wrote.
inline constexpr int64_t kBookMaxBytes = 64 << 20;

struct bookRead {
  // The parsed file; none when it is missing, or when it could not be read or parsed.
  std::optional<boost::json::value> value;
  // Where a book that could not be read or parsed was moved (path + ".broken"); empty when none
  // was, or when the move failed and the file is still at its path.
  std::string aside;
  bool setAside = false;
};
// A book that could not be read or parsed has been renamed to path + ".broken", and one warning
// names it.
bookRead readBook(base::logger& log, const std::string& path);
// Renames a book whose content cannot be used and says so once; answers where it went (empty
// when the rename failed).
std::string setBookAside(base::logger& log, const std::string& path, const std::string& why);

// The largest whole number written anywhere in a file (digits in names count too, which only
// raises it), read in pieces so that a book of any size is scanned in little memory; numbers past
// the 64-bit range count as INT64_MAX. 0 when the file cannot be read.
int64_t largestNumberIn(const std::string& path);

// n + 1, or n when n is already the largest number: a damaged book cannot make a number overflow.
inline int64_t nextNumber(int64_t n) { return n == INT64_MAX ? n : n + 1; }

// The account of the books' file writes: every failure counts (the metrics document's
// book_write_failures_total), and a run of failures of one file is warned about once, its end
// noted once.
class bookWrites {
 public:
  explicit bookWrites(base::logger& log) : log_(log) {}
  // Records the outcome of one write of file.
  void note(const std::string& file, const base::Status& st);
  int64_t failures() const { return failures_.load(); }

 private:
  base::logger& log_;
  std::atomic<int64_t> failures_{0};
  base::Mutex mu_;
  std::map<std::string, bool> failing_ GUARDED_BY(mu_);
};

// An append-only journal beside a book's snapshot: each line records a number handed out, and is
// on disk once sync() returned, so that a number survives a kill however long ago the snapshot
// was written. sync() is shared: callers that come while one flush runs wait for it and the next
// one, which covers all their lines, so many emitters pay for few flushes. rotate() starts a new
// journal when a snapshot is about to be written (what the old one holds goes to disk first) and
// keeps the old one until dropOld() (the snapshot that covers it is on disk); replay() reads both,
// oldest first, leaving out a torn last line. The calls may come from any thread.
class bookJournal {
 public:
  // path is the agent's (Windows) path of the journal; the old one is path + ".old".
  explicit bookJournal(std::string path) : path_(std::move(path)) {}
  ~bookJournal();
  bookJournal(const bookJournal&) = delete;
  bookJournal& operator=(const bookJournal&) = delete;

  base::Status append(std::string_view line);
  // Lines appended so far: the line just appended is the count after its append.
  uint64_t lines();
  // Forces every line appended before the call to disk; with a count, the lines up to it (no
  // system call when a flush covered them already).
  base::Status sync();
  base::Status sync(uint64_t through);
  base::Status rotate();
  void dropOld();
  // Removes both journals: a snapshot written under the same lock as every append covers them.
  void clear();
  const std::string& path() const { return path_; }
  // Calls fn with each whole line, in file order: the old journal's, then the current one's.
  void replay(const std::function<void(std::string_view)>& fn) const;

 private:
  base::Status openLocked() REQUIRES(mu_);
  void closeLocked() REQUIRES(mu_);
  const std::string path_;
  base::Mutex mu_;
  std::condition_variable cv_;
  int fd_ GUARDED_BY(mu_) = -1;
  bool torn_ GUARDED_BY(mu_) = false;
  uint64_t appended_ GUARDED_BY(mu_) = 0;  // lines written so far
  uint64_t synced_ GUARDED_BY(mu_) = 0;    // of which on disk
  bool syncing_ GUARDED_BY(mu_) = false;
};

// One journal line of a number handed out for a key, and its reader (false for a line that is not
// one, such as a torn piece).
std::string numberLine(const std::string& key, int64_t n);
bool readNumberLine(std::string_view line, std::string& key, int64_t& n);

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
