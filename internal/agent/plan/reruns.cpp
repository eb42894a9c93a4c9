/*
 * Detects that the files a plan item reads have changed, and decides when and whether a new
 * reading matters. Paths pass through pathKey, so change notices, watch lists and snapshots
 * compare as equal strings. itemReadPaths yields the keys that rerunTarget::matches tests against
 * notices, while pollReads finds changes by itself, comparing successive snapshots and signalling
 * the worker. waitSettled uses the same snapshots to wait for quiet, and rerunAt spaces the runs.
 * The two mutex-guarded books at the end remember the last digest per item and subject, and batch
 * times not yet taken.
 */
#include "internal/agent/plan/reruns.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "internal/agent/files/fileops.h"
#include "internal/agent/plan/configrun.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/plan/runner.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

bool hasWildcard(std::string_view p) { return p.find_first_of("*?[") != std::string_view::npos; }

bool isFolder(const std::string& winPath) {
  auto st = platform::statPath(winPath, true);
  return st && S_ISDIR(st->st_mode);
}

// A path without wildcards is one file; a pattern stands for its folder part, wildcards and all.
void addPath(readPaths& out, const std::string& p) {
  if (p.empty()) return;
  if (!hasWildcard(p)) {
    out.files.insert(pathKey(p));
    return;
  }
  size_t i = p.find_last_of("\\/");
  // C:\Sites\*\web.config becomes c:\sites\*. The wildcard is later compared literally, so a
  // notice for c:\sites\a\web.config does not match it.
  out.dirs.push_back(pathKey(i == std::string::npos ? std::string_view() : std::string_view(p).substr(0, i)));
}

bool under(std::string_view k, std::string_view dir) {
  // The size test comes first so that k[dir.size()] is in range. The separator test keeps
  // c:\logsx\a.log from counting as inside c:\logs.
  return k.size() > dir.size() && k.compare(0, dir.size(), dir) == 0 && k[dir.size()] == '\\';
}

int64_t unixNanos(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

// The paths one item path stands for in a snapshot. A config item reads the files of a folder it
// names, so its snapshot holds those files (as the config runner finds them), not the folder.
std::vector<std::string> snapshotPaths(const planItem& item, const std::string& p) {
  if (item.kind == "config") {
    // Stands in for a missing source with default options; it must outlive src, which refers to
    // it.
    const planSource empty;
    const planSource& src = item.source ? *item.source : empty;
    return configMatches(p, src.recursive, src.exclude);
  }
  auto out = globFold(p);
  if (out.empty()) out.push_back(p);
  return out;
}

std::string sha256(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  // The result is the raw 32 bytes, not hex text.
  return std::string(reinterpret_cast<const char*>(md), n);
}

}  // namespace

std::string pathKey(std::string_view path) { return base::toLower(base::cleanWindowsPath(path)); }

readPaths itemReadPaths(const planItem& item) {
  readPaths out;
  auto paths = item.paths();
  if (item.kind == "config") {
    // A folder named by a config item is read whole: changes inside it count.
    for (const auto& p : paths) {
      // The disk is consulted at the time of the call: a name that is not a folder then is watched
      // as a single file.
      if (!p.empty() && !hasWildcard(p) && isFolder(p))
        out.dirs.push_back(pathKey(p));
      else
        addPath(out, p);
    }
  } else if (item.kind == "file_grep") {
    for (const auto& p : paths) addPath(out, p);
  } else if (item.kind == "file_meta") {
    bool recursive = item.source && item.source->recursive;
    for (const auto& p : paths) {
      // A recursive item keeps its whole path as a folder key, pattern included: C:\Data\*.db
      // gives c:\data\*.db, where a flat item would give c:\data.
      if (recursive && !p.empty())
        out.dirs.push_back(pathKey(p));
      else
        addPath(out, p);
    }
  } else if (item.kind == "effective_access") {
    if (!paths.empty()) addPath(out, paths.front());
  }
  return out;
}

bool rerunTarget::matches(const std::vector<std::string>& changed) const {
  for (const auto& p : changed) {
    std::string k = pathKey(p);
    if (files.count(k)) return true;
    // A notice may name only the folder: c:\app matches the watched file c:\app\app.config.
    for (const auto& f : files)
      if (under(f, k)) return true;
    for (const auto& d : dirs)
      if (k == d || under(k, d)) return true;
  }
  return false;
}

pollSnap pollSnapshot(bool deep, const planItem& item) {
  pollSnap out;
  for (const auto& p : item.paths()) {
    for (const auto& q : snapshotPaths(item, p)) {
      auto st = platform::statPath(q, true);
      // A path that cannot be read by stat is left out, so a deleted file shows up as a missing
      // key in the next snapshot.
      if (!st) continue;
      if (S_ISDIR(st->st_mode) && !deep) continue;
      out[pathKey(q)] =
          pollStat{int64_t(st->st_size), unixNanos(st->st_mtim), uint32_t(st->st_mode), fileStamp(q, *st, deep)};
    }
  }
  return out;
}

bool snapDiffers(const pollSnap& before, const pollSnap& now) {
  if (before.size() != now.size()) return true;
  // With equal sizes, finding each current key in the older map proves the key sets equal. Going
  // from {a, b} to {a, c} is caught when c is not found.
  for (const auto& [k, s] : now) {
    auto it = before.find(k);
    if (it == before.end() || !(it->second == s)) return true;
  }
  return false;
}

void pollReads(const base::context& ctx, itemWorker& w, const planItem& item) {
  base::clockSource& clock = ctx.clock();
  bool deep = item.kind == "file_meta" || item.kind == "effective_access";
  // The first snapshot is only the baseline and signals nothing.
  pollSnap previous = pollSnapshot(deep, item);
  base::Time tick = clock.now() + kPollPeriod;
  for (;;) {
    // With a tick due at 10 s and the clock at 35 s, tick moves to 30 s: one snapshot is taken at
    // once, and the next is due at 40 s.
    base::Time now = clock.now();
    // Ticks missed while a snapshot was being taken are dropped.
    while (tick <= now - kPollPeriod) tick += kPollPeriod;
    if (tick > now && !base::sleepCtx(ctx, tick - now)) return;
    // Needed for an overdue tick, which skips the sleep and with it that check of the context.
    if (ctx.done()) return;
    tick += kPollPeriod;
    pollSnap current = pollSnapshot(deep, item);
    if (snapDiffers(previous, current)) w.changed();
    // Replaced on every round, so one change is signalled once and not again at each later tick.
    previous = std::move(current);
  }
}

void waitSettled(const base::context& ctx, const planItem& item) {
  base::clockSource& clock = ctx.clock();
  base::Time deadline = clock.now() + kSettleMost;
  // Shallow for every kind: folders named by the item do not hold up the wait.
  pollSnap previous = pollSnapshot(false, item);
  base::Time quietSince = clock.now();
  for (;;) {
    base::Time now = clock.now();
    if (now - quietSince >= kSettleQuiet) return;
    if (now >= deadline) return;
    if (!base::sleepCtx(ctx, kSettleCheck)) return;
    pollSnap current = pollSnapshot(false, item);
    if (snapDiffers(previous, current)) {
      // Quiet is counted from the end of the snapshot that saw the change, so the full
      // kSettleQuiet must pass again; the deadline stays where it was.
      quietSince = clock.now();
      previous = std::move(current);
    }
  }
}

base::Time rerunAt(base::Time now, std::optional<base::Time> last) {
  base::Time r = now + kRerunAfterChange;
  // A zero time counts as no run. With now at 1000 s, a run at 998 s gives 1013 s, and a run at
  // 988 s gives 1003 s.
  if (last && *last != base::Time{} && *last + kRerunAfterRun > r) r = *last + kRerunAfterRun;
  return r;
}

std::string readDigest(const observationV2& obs) {
  jsonWriter w;
  w.keepNul = true;
  w.open('{');
  w.key("Status");
  w.text(obs.status == "unchanged" ? "ok" : obs.status);
  w.key("Reason");
  w.text(obs.reasonCode);
  w.key("Data");
  if (!obs.data) {
    w.out += "null";
  } else if (obs.data->is_object()) {
    // Works on a copy, since the observation must keep these members. Only top-level ones are
    // dropped; the same names nested deeper still count.
    bj::object d = obs.data->get_object();
    d.erase("revision");
    d.erase("changed_at");
    d.erase("took_ms");
    w.value(d, true);
  } else {
    w.value(*obs.data, true);
  }
  w.key("Files");
  w.open('[');
  // File content is not hashed; the revision stands for it, so new content under the same revision
  // leaves the digest equal. The order of the files counts.
  for (const auto& f : obs.files) {
    w.comma();
    w.open('{');
    w.key("Path");
    w.text(f.path);
    w.key("RealPath");
    w.text(f.realPath);
    w.key("Reason");
    w.text(f.reasonCode);
    w.key("Rev");
    w.integer(f.sourceRevision);
    w.key("Meta");
    if (f.metadata)
      w.value(*f.metadata, false);
    else
      w.out += "null";
    w.close('}');
  }
  w.close(']');
  w.key("Errors");
  w.open('[');
  for (const auto& e : obs.errors) {
    w.comma();
    w.text(e);
  }
  w.close(']');
  w.close('}');
  return sha256(w.out);
}

bool readDigests::changed(const observationV2& obs) {
  // Hashed before the lock is taken, so large readings do not hold up other callers.
  std::string digest = readDigest(obs);
  std::string key = obs.planItem;
  if (obs.subject) {
    for (const std::string* part : {&obs.subject->instanceKey, &obs.subject->path, &obs.subject->principal,
                                    &obs.subject->resource, &obs.subject->channel}) {
      // The NUL before each part keeps its position in the key: the same text as path or as
      // principal gives two different keys, and an item without a subject gets a third.
      key += '\0';
      key += *part;
    }
  }
  base::mutexLock g(mu_);
  auto it = last_.find(key);
  if (it == last_.end()) {
    // Only a new key can empty the book; known keys still compare at the limit. After clearing,
    // each forgotten key reports a change once on its next reading.
    if (last_.size() >= kReadDigestKeys) last_.clear();
    last_.emplace(std::move(key), std::move(digest));
    return true;
  }
  bool differs = it->second != digest;
  // The comparison is with the last reading only, so going from A to B and back to A reports a
  // change both times.
  it->second = std::move(digest);
  return differs;
}

size_t readDigests::size() {
  base::mutexLock g(mu_);
  return last_.size();
}

void osqBatchBook::record(const std::vector<std::string>& names, const std::string& batchAt) {
  base::mutexLock g(mu_);
  for (const auto& n : names) times_[n] = batchAt;
}

std::string osqBatchBook::take(const std::string& name) {
  base::mutexLock g(mu_);
  auto it = times_.find(name);
  if (it == times_.end()) return "";
  // Moved out before erase, which destroys the stored string.
  std::string t = std::move(it->second);
  times_.erase(it);
  return t;
}

}  // namespace halvarine::agent
