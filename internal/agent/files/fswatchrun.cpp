// The runner of a "file_watch" item: path resolution, the watcher's timers and one watch thread
// per folder over the platform's directory-change notifications.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "internal/agent/core/access.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/files/effaccess.h"
#include "internal/agent/files/fswatch.h"
#include "internal/agent/files/walk.h"
#include "internal/agent/plan/reruns.h"
#include "internal/agent/plan/runner.h"
#include "internal/base/text.h"
#include "internal/platform/dirchanges.h"
#include "internal/platform/fs.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

// An unknown code gives an empty string, which watchHandle takes as a sign to skip the record.
std::string_view actionName(uint32_t code) {
  switch (code) {
    case platform::FILE_ACTION_ADDED:
      return "added";
    case platform::FILE_ACTION_REMOVED:
      return "removed";
    case platform::FILE_ACTION_MODIFIED:
      return "modified";
    case platform::FILE_ACTION_RENAMED_OLD_NAME:
      return "renamed_from";
    case platform::FILE_ACTION_RENAMED_NEW_NAME:
      return "renamed_to";
    default:
      return "";
  }
}

// The records of a completed read, following the next-record offsets until one is 0.
std::vector<std::pair<uint32_t, std::string>> notifyRecordsOf(std::string_view buf) {
  std::vector<std::pair<uint32_t, std::string>> out;
  size_t at = 0;
  // A record is read only if its whole fixed head fits in what is left, so an empty or cut-off
  // buffer ends the loop without reading past its end.
  while (at + platform::kNotifyRecordHead <= buf.size()) {
    uint32_t next, action, len;
    std::memcpy(&next, buf.data() + at, 4);
    std::memcpy(&action, buf.data() + at + 4, 4);
    std::memcpy(&len, buf.data() + at + 8, 4);
    // The remaining space is found by subtraction, which the loop condition keeps from going below
    // zero. A name that would run past the buffer ends the parse, and the records before it are
    // kept.
    if (len > buf.size() - at - platform::kNotifyRecordHead) break;
    // The length counts bytes, not characters: 10 bytes make 5 UTF-16 units, each put together low
    // byte first from offset 12 of the record.
    std::u16string name(len / 2, u'\0');
    for (size_t k = 0; k < name.size(); k++)
      name[k] = char16_t(uint8_t(buf[at + 12 + 2 * k]) | (uint8_t(buf[at + 13 + 2 * k]) << 8));
    out.emplace_back(action, base::fromUTF16(name));
    if (next == 0) break;
    // The offset is relative to the current record: a first record with 24 here puts the second at
    // byte 24, and another 24 there puts the third at 48.
    at += next;
  }
  return out;
}

// A folder deleted and created again under the same name passes the existence test, so its
// identity is compared as well.
bool sameRoot(std::string_view root, const std::string& identity) {
  return dirExists(root) && logFileID(root) == identity;
}

// The item's paths resolved, in order and without repeats; a refused pattern is reported.
std::vector<std::string> resolvePaths(fileHost& host, const planItem& item, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& p : paths) {
    if (!watchPattern(p)) {
      // A plain path that does not exist yet is kept as long as its parent folder does, so a file
      // can be watched before it is created.
      if (platform::statPath(p, false) || dirExists(pathFolder(p))) add(p);
      continue;
    }
    auto matches = accessGlobFold(p);
    if (!matches) {
      fsObs(host, "error", "invalid_value",
            bj::object{{"path", p}, {"error", "path pattern: " + matches.error().text()}}, item);
      continue;
    }
    for (const auto& m : *matches) add(m);
  }
  return out;
}

// A thread of its own for fn; none (and a warning) when the system gives none.
std::optional<std::jthread> startThread(fileHost& host, const planItem& item, std::function<void()> fn) {
  try {
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    host.log().warn("file watch: a thread could not start", {{"item", item.id}, {"err", e.what()}});
    return std::nullopt;
  }
}

}  // namespace

// With plain paths and none missing, the watch runs on the caller's thread until ctx ends.
// Otherwise it runs on a thread of its own while this one resolves the paths again at intervals,
// and it is restarted whenever the outcome differs.
void runFileWatch(fileHost& host, contentDigests& digests, const base::context& ctx, const planItem& item,
                  const grant::Set& grants, const changeCallback& onChange, const fileWatchSeam* seam) {
  std::vector<std::string> paths = item.paths();
  bool patterns = std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return watchPattern(p); });
  if (!patterns && fsMissing(paths).empty()) {
    runFileWatchOn(host, digests, ctx, paths, item, grants, onChange, seam);
    return;
  }
  std::vector<std::string> resolved = resolvePaths(host, item, paths);
  std::vector<std::string> missing = fsMissing(paths);
  while (!ctx.done()) {
    // The child context lets a change of paths end this one watch while ctx stays alive. The
    // thread holds its own copies of the child and of the resolved list.
    auto [child, cancel] = base::context::withCancel(ctx);
    auto watch = startThread(host, item, [&, child, resolved] {
      runFileWatchOn(host, digests, child, resolved, item, grants, onChange, seam);
    });
    std::vector<std::string> nowResolved, nowMissing;
    for (;;) {
      if (!base::sleepCtx(ctx, kWatchResolveEvery)) {
        cancel();
        return;  // the watch thread is joined as it goes
      }
      nowResolved = resolvePaths(host, item, paths);
      nowMissing = fsMissing(paths);
      // Both lists are compared because a plain path whose parent exists stays in the resolved
      // list whether or not it exists itself, so that list alone would not show it coming or
      // going.
      if (nowResolved != resolved || nowMissing != missing) break;
    }
    cancel();
    // This joins the old watch, its last flush included, before the next one starts, so two
    // watches of one item do not use the same snapshot at once.
    watch.reset();
    host.log().info("file watch paths changed", {{"item", item.id}, {"paths", int64_t(nowResolved.size())}});
    resolved = std::move(nowResolved);
    missing = std::move(nowMissing);
  }
}

void runFileWatchOn(fileHost& host, contentDigests& digests, const base::context& ctx,
                    const std::vector<std::string>& paths, const planItem& item, const grant::Set& grants,
                    const changeCallback& onChange, const fileWatchSeam* seam) {
  fsWatchParams params = watchParamsOf(item, paths);
  const grant::Grant* g = grants.find(item.publisher);
  fsWatchLayout layout;
  bool namedFolder = false;
  auto addRoot = [&](const std::string& root) {
    if (std::find(layout.roots.begin(), layout.roots.end(), root) == layout.roots.end()) layout.roots.push_back(root);
  };
  std::set<std::string> folders;
  for (const auto& p : paths) {
    // The check is made on the canonical path, not on the path as written. When the publisher has
    // no grant, every path that resolves here is refused.
    if (auto final = canonicalPath(p); final && (!g || !g->WithinRoots(*final))) {
      fsObs(host, "partial", "permission_boundary", bj::object{{"path", p}, {"error", "outside the publisher's roots"}},
            item);
      continue;
    }
    auto st = platform::statPath(p, true);
    if (st && S_ISDIR(st->st_mode)) {
      addRoot(p);
      folders.insert(p);
      namedFolder = true;
    } else if (st || dirExists(pathFolder(p))) {
      // A named file is watched through its parent folder, and its key in the set picks it out
      // from its neighbours there.
      layout.only.insert(pathKey(p));
      addRoot(pathFolder(p));
    }
  }
  // A root is a file root only if no path named it as a folder. Given both app and app\x.conf, app
  // is the single root and counts as a folder.
  for (const auto& r : layout.roots)
    if (!folders.count(r)) layout.fileRoots.insert(r);
  layout.recursive = params.Recursive && namedFolder;

  std::string snapPath = snapshotPath(host, item);
  auto makeFolder = [&] {
    if (auto dir = platform::volumes().toHost(host.dataPath({"fswatch"}))) ::mkdir(dir->c_str(), 0700);
  };
  if (layout.roots.empty()) {
    // An existing snapshot is left alone. An empty one makes a later start compare against
    // nothing, so files that turn up by then are reported as added instead of silently forming the
    // baseline.
    if (!snapPath.empty() && !platform::statPath(snapPath, false)) {
      makeFolder();
      (void)commitUnder(item, [&] { (void)writeFileAtomic(snapPath, "{}", 0600); });
    }
    fsObs(host, "ok", "",
          bj::object{
              {"reconciliation", false}, {"changes", bj::array()}, {"missing", textArray(fsMissing(item.paths()))}},
          item);
    return;
  }
  makeFolder();
  fsWatcher w(host, digests, onChange, item, std::move(params), item.paths(), std::move(layout), snapPath,
              g ? std::optional<grant::Grant>(*g) : std::nullopt, seam);
  // The snapshot has to be loaded before the first reconciliation, which compares the disk with it
  // to report what changed while no watch was running.
  w.loadSnapshot();
  w.reconcile("start");
  // The threads use the watcher by reference, so this vector is declared after it and would be
  // destroyed, and joined, first.
  std::vector<std::jthread> threads;
  for (const auto& root : w.roots())
    if (auto t = startThread(host, item, [&w, &ctx, root] { w.watchDir(ctx, root); })) threads.push_back(std::move(*t));

  auto& clock = ctx.clock();
  base::duration reconcileEvery = std::chrono::seconds(kWatchReconcileS);
  base::Time nextFlush = clock.now() + kWatchFlushEvery, nextReconcile = clock.now() + reconcileEvery;
  // Each round sleeps until the earlier of the two deadlines. When both are due, the flush comes
  // before the reconciliation.
  while (base::sleepCtx(ctx, std::min(nextFlush, nextReconcile) - clock.now())) {
    base::Time now = clock.now();
    if (now >= nextFlush) {
      w.flush();
      nextFlush = now + kWatchFlushEvery;
    }
    if (now >= nextReconcile) {
      w.reconcile("periodic");
      nextReconcile = now + reconcileEvery;
    }
  }
  w.flush();
  threads.clear();  // joined: each looks at its context at least every 500 ms
}

// Keeps one root watched until the context ends: it waits while the folder is missing, binds again
// at once when it was replaced, and retries other errors with a growing delay.
void fsWatcher::watchDir(const base::context& ctx, const std::string& root) {
  base::duration backoff = kWatchBackoffFirst;
  bool missingReported = false, rebound = false;
  std::string lastErr;
  while (!ctx.done()) {
    if (!dirExists(root)) {
      // A missing root is reported once per absence, however many rounds it lasts.
      if (!missingReported) rootMissing(root);
      (void)base::sleepCtx(ctx, kWatchBackoffFirst);
      missingReported = true;
      continue;
    }
    // Once the root has been missing or replaced, a new binding also asks for a reconciliation,
    // since changes made in between reached no watch.
    bound r = watchHandle(ctx, root, logFileID(root), rebound || missingReported);
    if (r.replaced) {
      backoff = kWatchBackoffFirst;
      missingReported = false;
      rebound = true;
      lastErr.clear();
      continue;
    }
    // Neither replaced nor an error means that the context ended.
    if (!r.err || ctx.done()) return;
    // The same error text in a row is reported once, though the retries go on.
    if (r.err->text() != lastErr) {
      a_.log().warn("ReadDirectoryChangesW", {{"root", root}, {"err", *r.err}});
      fsObs(a_, "error", base::isPermission(*r.err) ? "access_denied" : "source_unreadable",
            bj::object{{"path", root}, {"error", r.err->text()}}, it_);
      lastErr = r.err->text();
    }
    (void)base::sleepCtx(ctx, backoff);
    // The delay doubles with each failure up to the maximum, and goes back to the first value when
    // the root is replaced.
    backoff = std::min(backoff * 2, kWatchBackoffMost);
    missingReported = false;
  }
}

// An empty result means the context ended, an error means the watch failed on the same folder, and
// replaced means the path no longer leads to the folder that was opened.
fsWatcher::bound fsWatcher::watchHandle(const base::context& ctx, const std::string& root, const std::string& identity,
                                        bool rebind) {
  auto watch = platform::openDirChanges(root);
  if (!watch) return {false, watch.error()};
  auto& clock = ctx.clock();
  base::Time lastCheck = clock.now();
  for (bool first = true;; first = false) {
    if (ctx.done()) return {};
    // A folder of named files alone is watched without its subtree: nothing below it is wanted.
    if (auto st = (*watch)->read(recursiveRoot(root), kWatchFilter, kWatchBufferBytes); !st) return {false, st.error()};
    if (first && rebind) {
      a_.log().info("file watch root re-bound", {{"item", it_.id}, {"root", root}});
      reconcile("root_replaced");  // the read is issued: nothing between the walk and the watch goes unseen
    }
    bool replaced = false;
    while (!(*watch)->wait(ctx, kWatchSlice)) {
      if (ctx.done()) {
        (*watch)->cancel();
        break;
      }
      // The open handle stays with the original folder even if that is renamed away, so a quiet
      // watch compares the path's identity from time to time.
      if (clock.now() - lastCheck >= kWatchIdentityEvery) {
        lastCheck = clock.now();
        if (!sameRoot(root, identity)) {
          (*watch)->cancel();
          replaced = true;
          break;
        }
      }
    }
    auto got = (*watch)->result(ctx);
    if (ctx.done()) return {};
    if (replaced) return {true, std::nullopt};
    if (!got) {
      // This error says that there were too many changes to list. The handle is still good, so the
      // loss is noted and the next read issued.
      if (got.error().is(platform::errNotifyEnumDir())) {
        lost();
        continue;
      }
      // A failed read on a folder that is gone or exchanged counts as a replacement, which
      // watchDir handles without reporting an error.
      if (sameRoot(root, identity)) return {false, got.error()};
      return {true, std::nullopt};
    }
    if (got->empty()) {
      lost();  // the platform dropped the changes
      continue;
    }
    for (const auto& [code, name] : notifyRecordsOf(*got)) {
      std::string path = joinWinPath(root, name);
      if (excluded(path)) continue;
      std::string_view action = actionName(code);
      if (action.empty()) continue;
      // A modified folder is passed on separately and not recorded as a changed file.
      if (action == "modified" && dirExists(path)) {
        dirChanged(path);
        continue;
      }
      record(path, action);
      if (seam_ && seam_->noted) seam_->noted(path, action);
    }
  }
}

// Lost changes cannot be named, so only the overflow is marked, and a reconciliation has to find
// them. The seam is told with an empty path.
void fsWatcher::lost() {
  setOverflow();
  if (seam_ && seam_->noted) seam_->noted("", "overflow");
}

}  // namespace halvarine::agent
