// The revision book: numbers each raw content's revisions (kept in revisions.json across restarts)
// and remembers in memory what was last seen and sent of it, so a sensor can leave out a content
// the centre already holds.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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

class revisionBook {
 public:
  // An empty data folder keeps the book in memory only.
  revisionBook(base::logger& log, std::string dataDir);

  // Keys are the caller's: item id, U+0000, path for files; "probe"/"osquery", U+0000, name.
  revObserved observe(const std::string& key, std::string_view raw, const std::string& maskKey, base::Time now);
  void sent(const std::string& key, const std::string& maskKey, const std::string& cls, base::Time at);
  void keepOnly(std::string_view itemId, const std::set<std::string>& keys);
  void forgetItem(std::string_view itemId);

  // The saved number of a key, 0 when none (tests, diagnostics).
  int64_t revisionOf(const std::string& key);
  // The text of revisions.json for the numbers held.
  static std::string encode(const std::map<std::string, int64_t>& revs);

 private:
  struct revSeen {
    std::array<unsigned char, 32> raw{};
    std::string mask;
    std::string cls;
    base::Time sentAt{};
  };
  void loadLocked() REQUIRES(mu_);
  void saveLocked() REQUIRES(mu_);
  void forgetLocked(std::string_view itemId, const std::set<std::string>* keep) REQUIRES(mu_);

  base::logger& log_;
  std::string dataDir_;
  base::Mutex mu_;
  std::string file_ GUARDED_BY(mu_);
  std::optional<std::map<std::string, int64_t>> revs_ GUARDED_BY(mu_);
  std::map<std::string, revSeen> seen_ GUARDED_BY(mu_);
};

}  // namespace halvarine::agent
