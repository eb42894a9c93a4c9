// The revision book: numbers each raw content's revisions (kept in revisions.json across restarts)
// and remembers in memory what was last seen and sent of it, so a sensor can leave out a content
// the centre already holds. Each new number is appended to the journal revisions.journal beside
// the snapshot, and sync() puts the journal on disk once before the observations carrying its
// numbers are spooled (one flush per item run, not one file write per changed file); the snapshot
// is written again at load, at a clean stop and when the journal outgrows it. A number is never handed out twice for a
// key: a book that cannot be used (too large to read, damaged) is set aside and the new one starts every key above the
// largest number the old one held (its floor), and a number at its largest stays there.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/agent/spool/bookfile.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

inline constexpr base::duration kResendAfter = std::chrono::hours(24);

struct revObserved {
  int64_t revision = 0;
  rawChange changed = rawChange::unknown;  // yes, no or unknown
  bool sendAgain = true;
  std::string lastClass;
};

// The book's own key in revisions.json (the callers' keys all hold U+0000): the floor above which
// every key's next number lies, once a book that could not be used was set aside.
inline constexpr std::string_view kRevisionFloorKey = "floor";

class revisionBook {
 public:
  // An empty data folder keeps the book in memory only. writes, when given, counts failed saves.
  revisionBook(base::logger& log, std::string dataDir, bookWrites* writes = nullptr);

  // Keys are the caller's: item id, U+0000, path for files; "probe"/"osquery", U+0000, name.
  revObserved observe(const std::string& key, std::string_view raw, const std::string& maskKey, base::Time now);
  void sent(const std::string& key, const std::string& maskKey, const std::string& cls, base::Time at);
  void keepOnly(std::string_view itemId, const std::set<std::string>& keys);
  void forgetItem(std::string_view itemId);
  // Removes every number of an item that will never be read again (a task's item, once the task
  // ended): its keys "<item id>" U+0000 ... and "probe" U+0000 "<item id>".
  void dropItem(std::string_view itemId);

  // Puts every number handed out so far on disk (the journal, or the snapshot when the journal
  // could not be written); a failure is the answer, and the numbers must not leave the process.
  base::Status sync();
  // Writes the snapshot and empties the journal (a clean stop).
  void write();

  // The saved number of a key, 0 when none (tests, diagnostics).
  int64_t revisionOf(const std::string& key);
  // The text of revisions.json for the numbers held and the floor (left out when 0).
  static std::string encode(const std::map<std::string, int64_t>& revs, int64_t floor = 0);

 private:
  struct revSeen {
    std::array<unsigned char, 32> raw{};
    std::string mask;
    std::string cls;
    base::Time sentAt{};
  };
  void loadLocked() REQUIRES(mu_);
  void saveLocked() REQUIRES(mu_);
  revObserved observeLocked(const std::string& key, const std::array<unsigned char, 32>& raw,
                            const std::string& maskKey, base::Time now, std::optional<std::string>& line) EXCLUDES(mu_);
  // The journal's line for a number just handed out; none when there is no journal or the
  // snapshot was written instead.
  std::optional<std::string> journalLineLocked(const std::string& key, int64_t n) REQUIRES(mu_);
  // Appends the line, without the book's lock held across the write.
  void journal(const std::string& line) EXCLUDES(mu_);
  void forgetLocked(std::string_view itemId, const std::set<std::string>* keep) REQUIRES(mu_);

  base::logger& log_;
  std::string dataDir_;
  bookWrites* writes_;
  base::Mutex mu_;
  std::string file_ GUARDED_BY(mu_);
  std::optional<std::map<std::string, int64_t>> revs_ GUARDED_BY(mu_);
  int64_t floor_ GUARDED_BY(mu_) = 0;
  std::optional<bookJournal> journal_ GUARDED_BY(mu_);  // with a file
  size_t journalLines_ GUARDED_BY(mu_) = 0;             // lines since the last snapshot
  uint64_t journaled_ GUARDED_BY(mu_) = 0;              // lines appended since the load
  bool unsynced_ GUARDED_BY(mu_) = false;               // the journal holds lines not yet on disk
  bool unsaved_ GUARDED_BY(mu_) = false;                // a number is neither in the journal nor saved
  std::map<std::string, revSeen> seen_ GUARDED_BY(mu_);
};

}  // namespace halvarine::agent
