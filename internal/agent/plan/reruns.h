// What lets a plan item run before its interval: on-change reruns (the paths an item reads, the
// change notices of the file watches, a 10 s snapshot poller per item, the settle wait before a
// rerun and the rerun time), and read batches (the digest of an item's last reading, so that a
// reading that differs wakes the item's read partners; the batch times kept for osquery queries).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/plan/plan.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

class itemWorker;

inline constexpr base::duration kPollPeriod = std::chrono::seconds(10);
inline constexpr base::duration kSettleQuiet = std::chrono::seconds(1);
inline constexpr base::duration kSettleCheck = std::chrono::milliseconds(250);
inline constexpr base::duration kSettleMost = std::chrono::seconds(15);
inline constexpr base::duration kRerunAfterChange = std::chrono::seconds(3);
inline constexpr base::duration kRerunAfterRun = std::chrono::seconds(15);
// The read digests are kept in memory only; past this many keys the book starts again.
inline constexpr size_t kReadDigestKeys = 20'000;

// The comparison key of a file path: cleaned lexically (backslashes, dot components resolved,
// repeated separators collapsed), then lower-cased.
std::string pathKey(std::string_view path);

// One watched path in a snapshot.
struct pollStat {
  int64_t size = 0;
  int64_t mtime = 0;  // Unix nanoseconds
  uint32_t mode = 0;
  std::string stamp;
  bool operator==(const pollStat&) const = default;
};
// Path key to what the path was when the snapshot was taken.
using pollSnap = std::map<std::string, pollStat>;

// The path keys an on-change item watches: single files, and folders whose content it reads.
struct readPaths {
  std::set<std::string> files;
  std::vector<std::string> dirs;
};
readPaths itemReadPaths(const planItem& item);

// One registered on-change item: its worker's change slot and what it reads.
struct rerunTarget {
  std::weak_ptr<itemWorker> kick;
  std::set<std::string> files;
  std::vector<std::string> dirs;
  // Whether one of the changed paths is a watched file, a folder holding one, or lies inside a
  // watched folder, compared on whole path components.
  bool matches(const std::vector<std::string>& changed) const;
};

// The item's paths as they are now; a deep snapshot also keeps folders and security stamps.
pollSnap pollSnapshot(bool deep, const planItem& item);
bool snapDiffers(const pollSnap& before, const pollSnap& now);

// The change poller of one on-change item: a snapshot every 10 s, a change signal to the worker
// when it differs from the previous one. Returns when the context ends.
void pollReads(const base::context& ctx, itemWorker& w, const planItem& item);
// Returns once the item's files were quiet for 1 s, after 15 s at the latest, or when the
// context ends. It never fails: a run after it reads whatever the files hold.
void waitSettled(const base::context& ctx, const planItem& item);
// When a change moves the next run: 3 s after the change, and 15 s after the last run at least.
base::Time rerunAt(base::Time now, std::optional<base::Time> last);

// SHA-256 over what an observation read: status ("unchanged" counted as "ok"), reason, data
// without its volatile members, each file's paths, reason, revision and metadata, and errors.
std::string readDigest(const observationV2& obs);

// The digest of each item's (and subject's) last reading, for read batches.
class readDigests {
 public:
  // True when the observation's read digest is new or differs from the one stored; stores it.
  bool changed(const observationV2& obs);
  size_t size();

 private:
  base::Mutex mu_;
  std::map<std::string, std::string> last_ GUARDED_BY(mu_);
};

// The batch time of each osquery query asked to run now, taken by the query's next result.
class osqBatchBook {
 public:
  // A later batch overwrites one not yet taken.
  void record(const std::vector<std::string>& names, const std::string& batchAt);
  // The batch time of the name, once; empty when none.
  std::string take(const std::string& name);

 private:
  base::Mutex mu_;
  std::map<std::string, std::string> times_ GUARDED_BY(mu_);
};

}  // namespace halvarine::agent
