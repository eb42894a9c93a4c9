// The change clock: per content, a keyed fingerprint of the last content and the time it was first
// seen, kept in changes.json, so probes and osquery results can say since when they read the same.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/agent/spool/bookfile.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

inline constexpr size_t kChangeMarks = 8192;
inline constexpr base::duration kChangeSaveEvery = std::chrono::seconds(5);

class changeClock {
 public:
  // An empty data folder keeps the clock in memory only, with a new key at each start.
  changeClock(base::logger& log, base::clockSource& clock, std::string dataDir, bookWrites* writes = nullptr);
  ~changeClock();

  // The time text at which this content was first seen under the key.
  std::string changedAt(const std::string& key, std::string_view content, base::Time now);
  // Writes changes.json at once when the clock was loaded (the agent's stop).
  void flush();

  size_t marks();

 private:
  struct changeMark {
    std::string s;  // HMAC-SHA256 of the content, hex
    std::string t;  // first seen, tsOf
  };
  void loadLocked() REQUIRES(mu_);
  void askSaveLocked(base::Time now) REQUIRES(mu_);
  void saveLocked(base::Time now) REQUIRES(mu_);

  base::logger& log_;
  base::clockSource& clock_;
  std::string dataDir_;
  bookWrites* writes_;
  base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::string file_ GUARDED_BY(mu_);
  std::string key_ GUARDED_BY(mu_);  // 32 bytes
  std::map<std::string, changeMark> marks_ GUARDED_BY(mu_);
  base::Time lastSave_ GUARDED_BY(mu_){};
  bool saved_ GUARDED_BY(mu_) = false;  // lastSave_ holds a save
  bool pending_ GUARDED_BY(mu_) = false;
  std::shared_ptr<base::timerHandle> timer_ GUARDED_BY(mu_);
  lifeline life_;
};

}  // namespace halvarine::agent
