// The "file_watch" item: changes of files and folders, live and across restarts. The watcher's
// state is a snapshot of the watched files (kept in fswatch/<item>.json of the data folder, so a
// watch that starts again reports what changed while it was not running), the live changes that
// wait for the next flush, and the reconciliation that compares a fresh walk with the snapshot.
// The runner resolves the item's paths (again every 60 s while patterns or missing paths are
// involved), binds one directory-change watch per folder, flushes every 5 s and reconciles every
// hour; every changed path is handed to the change callback, which wakes the on-change items
// that read it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/files/digest.h"
#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/ctx.h"
#include "internal/base/mutex.h"
#include "internal/grant/grant.h"

namespace halvarine::agent {

inline constexpr int64_t kWatchHashMaxBytes = 1'048'576;
inline constexpr int kWatchMaxRecords = 5000;
inline constexpr int kWatchReconcileS = 3600;
inline constexpr base::duration kWatchFlushEvery = std::chrono::seconds(5);
inline constexpr base::duration kWatchResolveEvery = std::chrono::seconds(60);
inline constexpr base::duration kWatchIdentityEvery = std::chrono::seconds(2);
inline constexpr base::duration kWatchSlice = std::chrono::milliseconds(500);
inline constexpr base::duration kWatchBackoffFirst = std::chrono::seconds(2);
inline constexpr base::duration kWatchBackoffMost = std::chrono::seconds(60);
inline constexpr size_t kWatchBufferBytes = 65536;
inline constexpr uint32_t kWatchFilter = 0x11F;

// What a watch runs with, made from the item when it starts.
struct fsWatchParams {
  std::vector<std::string> Paths;  // the resolved paths
  bool Recursive = false;
  std::vector<std::string> Exclude;
  std::vector<std::string> Actions;           // empty: every action
  int64_t HashMaxBytes = kWatchHashMaxBytes;  // 0: no digests
  int MaxRecords = kWatchMaxRecords;
  int ReconcileS = kWatchReconcileS;
};
fsWatchParams watchParamsOf(const planItem& item, std::vector<std::string> paths);

// One reported change; a removal carries only path and action.
struct fsChange {
  std::string path;
  std::string action;  // "added", "removed", "modified", "renamed_from", "renamed_to"
  int64_t size = 0;
  std::string mtime;  // RFC 3339, UTC, whole seconds
  std::string sha256;
  std::string hmac;
  std::string file_class;
  std::string owner;
  boost::json::object json() const;  // empty members left out
};

// One snapshot entry per file.
struct fsEntry {
  int64_t size = 0;
  int64_t mtime = 0;  // Unix seconds
  std::string digest;
  std::string fileClass;
  // Copies the class and the digest (without its prefix) into the change.
  void stamp(fsChange& c) const;
  bool operator==(const fsEntry&) const = default;
};

using changeCallback = std::function<void(const std::vector<std::string>& paths)>;

// What the resolved paths give the watcher: the folders watched, whether subfolders of named
// folders are, the keys of the files named one by one, and the roots that are only their folders.
struct fsWatchLayout {
  std::vector<std::string> roots;
  bool recursive = false;
  std::set<std::string> only;
  std::set<std::string> fileRoots;
};

// Whether a path holds a pattern ("*" or "?").
bool watchPattern(std::string_view path);
// The folder part of a path as written: "T:\app\app.conf" lies in "T:\app", "T:\x" in "T:\".
std::string pathFolder(std::string_view path);
// The paths and patterns of the list that have nothing on disk.
std::vector<std::string> fsMissing(const std::vector<std::string>& paths);
// The owner of a path as fileOwnership reads it; empty when the path or its owner cannot be read.
std::string changeOwner(std::string_view path, const struct stat* info = nullptr);
bool dirExists(std::string_view path);
// The path of the item's snapshot file in the data folder; empty without one.
std::string snapshotPath(fileHost& host, const planItem& item);
// One observation of the watch: the subject's path is the data's "path", else its first root.
void fsObs(fileHost& host, std::string_view status, std::string_view reason, boost::json::object data,
           const planItem& item);

// What tests see of a running watch: every live change a watch thread hands over (action
// "overflow" for changes lost), as it hands it over.
struct fileWatchSeam {
  std::function<void(const std::string& path, std::string_view action)> noted;
};

class fsWatcher {
 public:
  fsWatcher(fileHost& host, contentDigests& digests, changeCallback onChange, planItem it, fsWatchParams pr,
            std::vector<std::string> pats, fsWatchLayout layout, std::string snapPath,
            std::optional<grant::Grant> grant, const fileWatchSeam* seam = nullptr);
  fsWatcher(const fsWatcher&) = delete;
  fsWatcher& operator=(const fsWatcher&) = delete;

  void loadSnapshot() EXCLUDES(mu_);
  bool wanted(std::string_view path) const;
  bool excluded(std::string_view path) const;
  bool walkBefore(std::string_view a, std::string_view b) const;
  size_t rootIndex(std::string_view path) const;
  bool recursiveRoot(const std::string& root) const;

  // "start", "periodic", "overflow" or "root_replaced".
  void reconcile(std::string_view why) EXCLUDES(rmu_, mu_);
  // One live change of a path.
  void record(const std::string& path, std::string_view action) EXCLUDES(mu_);
  // Reports the live changes that wait.
  void flush() EXCLUDES(rmu_, mu_);
  // Live changes were lost (a buffer overflow, changes the platform dropped).
  void setOverflow() EXCLUDES(mu_);
  std::vector<std::string> missing() const;
  void rootMissing(const std::string& root);
  // One changed folder: handed to the change callback alone, without an observation.
  void dirChanged(const std::string& path);

  // The watch thread of one root, until the context ends.
  void watchDir(const base::context& ctx, const std::string& root);
  struct bound {
    bool replaced = false;
    std::optional<base::Error> err;
  };
  // One bound watch of the root: whether it was replaced (or went away), or its error.
  bound watchHandle(const base::context& ctx, const std::string& root, const std::string& identity, bool rebind);

  const std::vector<std::string>& roots() const { return roots_; }
  // What waits for the next flush (tests).
  size_t pendingCount() EXCLUDES(mu_);

 private:
  struct walkResult {
    std::map<std::string, fsEntry> entries;
    bool truncated = false;
    std::string last;
  };
  walkResult walk(bool fresh) EXCLUDES(mu_);
  void saveSnapshot() REQUIRES(mu_);
  void changed(const std::vector<fsChange>& list);
  // Live changes were lost to a watch thread.
  void lost();
  // Whether the path's final path lies within the publisher's roots: only then is it digested or
  // described.
  bool inScope(std::string_view path) const;
  // An entry of that size and time, with the file's digest and class when HashMaxBytes admits it.
  fsEntry digestEntry(std::string_view path, int64_t size, int64_t mtime);

  // A live change with the order in which it was noted.
  struct noted {
    fsChange change;
    uint64_t seq = 0;
  };

  fileHost& a_;
  contentDigests& digests_;
  changeCallback onChange_;
  planItem it_;
  fsWatchParams pr_;
  std::vector<std::string> pats_;
  std::vector<std::string> roots_;
  bool recursive_ = false;
  std::set<std::string> only_;
  std::set<std::string> fileRoots_;
  std::string snapPath_;
  std::optional<grant::Grant> grant_;
  const fileWatchSeam* seam_;
  base::Mutex rmu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  std::map<std::string, fsEntry> snap_ GUARDED_BY(mu_);
  std::map<std::string, noted> pending_ GUARDED_BY(mu_);
  std::map<std::string, noted> transient_ GUARDED_BY(mu_);
  bool overflow_ GUARDED_BY(mu_) = false;
  int64_t dropped_ GUARDED_BY(mu_) = 0;
  std::string cutoff_ GUARDED_BY(mu_);
  bool baselined_ GUARDED_BY(mu_) = false;
  // The count of live changes and losses noted, so that a reconciliation clears only what was
  // noted before its walk began.
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  uint64_t overflowSeq_ GUARDED_BY(mu_) = 0;
};

// The whole life of a "file_watch" item, until the context ends.
void runFileWatch(fileHost& host, contentDigests& digests, const base::context& ctx, const planItem& item,
                  const grant::Set& grants, const changeCallback& onChange, const fileWatchSeam* seam = nullptr);
// One watch over a fixed list of resolved paths, until the context ends.
void runFileWatchOn(fileHost& host, contentDigests& digests, const base::context& ctx,
                    const std::vector<std::string>& paths, const planItem& item, const grant::Set& grants,
                    const changeCallback& onChange, const fileWatchSeam* seam = nullptr);

}  // namespace halvarine::agent
