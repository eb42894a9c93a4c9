/*
 * Turns live notices and folder walks into file_watch observations, both measured against one
 * snapshot of sizes, times and digests. Live changes enter through record, which merges them per
 * path, and leave through flush, which describes them from disk and updates the snapshot. A
 * reconcile walks the roots, reports the differences and puts the walk's result in the snapshot's
 * place. Call loadSnapshot before the first reconcile, because it decides whether that walk is a
 * comparison or a baseline. mu_ guards the snapshot and the waiting changes; rmu_ keeps
 * reconciliations apart and is taken first.
 */
#include "internal/agent/files/fswatch.h"

#include <algorithm>

#include <boost/json.hpp>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/files/effaccess.h"
#include "internal/agent/files/fileops.h"
#include "internal/agent/files/walk.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/plan/reruns.h"
#include "internal/agent/plan/runner.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

std::string_view lastElement(std::string_view p) {
  size_t i = p.find_last_of('\\');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// The code points of a text, each byte of an invalid sequence one of its own.
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = uint8_t(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. 0 marks a byte that cannot
    // start a sequence, such as a continuation byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(c);
      i++;
      continue;
    }
    // 0x7F >> n keeps the value bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and 3 << 6
    // joined with 0x29 gives U+00E9.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool ok = true;
    for (size_t k = 1; k < n; k++) {
      auto d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      // Only the lead byte is consumed, so a valid character right behind a broken sequence is
      // still decoded as itself.
      out.push_back(c);
      i++;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Malformed is kept apart from no so that the search under a * gives up at once instead of trying
// further run lengths.
enum class matched { yes, no, malformed };

// One bracket expression at p (just past "["): whether c is in its set, and where it ends.
matched bracket(const std::u32string& pat, size_t& p, char32_t c) {
  bool negate = p < pat.size() && pat[p] == U'^';
  if (negate) p++;
  bool in = false, first = true;
  for (;;) {
    if (p >= pat.size()) return matched::malformed;
    // A "]" in first place is a member of the set, not its end: "[]a]" holds "]" and "a".
    if (pat[p] == U']' && !first) {
      p++;
      break;
    }
    first = false;
    char32_t lo = pat[p++], hi = lo;
    // "a-z" is read as a range, while a "-" just before the closing bracket, as in "[a-]", is a
    // plain member.
    if (p + 1 < pat.size() && pat[p] == U'-' && pat[p + 1] != U']') {
      hi = pat[p + 1];
      p += 2;
    }
    if (lo == U'\\' || hi == U'\\' || hi < lo) return matched::malformed;
    // A hit does not end the loop: p must still reach the closing bracket, where the caller goes
    // on, and the rest of the set must prove well formed.
    if (lo <= c && c <= hi) in = true;
  }
  return in != negate ? matched::yes : matched::no;
}

// The whole text against the pattern: * any run without a backslash, ? one such character, a
// bracket one character of its set; the rest itself, letter case significant.
matched globMatch(const std::u32string& pat, size_t p, const std::u32string& s, size_t i) {
  while (p < pat.size()) {
    char32_t pc = pat[p];
    if (pc == U'*') {
      while (p < pat.size() && pat[p] == U'*') p++;
      // The shortest run is tried first: for "*.log" and "a.log", k = 0 fails on "." against "a"
      // and k = 1 matches to the end. The position of a backslash is itself tried, so the pattern
      // may name it next, but the run never goes past it.
      for (size_t k = i;; k++) {
        matched m = globMatch(pat, p, s, k);
        if (m != matched::no) return m;
        if (k >= s.size() || s[k] == U'\\') return matched::no;
      }
    }
    if (pc == U'[') {
      size_t q = p + 1;
      if (i >= s.size() || s[i] == U'\\') {
        // The set must still be well formed for the pattern to mean anything.
        return bracket(pat, q, 0) == matched::malformed ? matched::malformed : matched::no;
      }
      matched m = bracket(pat, q, s[i]);
      if (m != matched::yes) return m;
      p = q;
      i++;
      continue;
    }
    if (i >= s.size()) return matched::no;
    if (pc == U'?') {
      if (s[i] == U'\\') return matched::no;
    } else if (pc != s[i]) {
      return matched::no;
    }
    p++;
    i++;
  }
  return i == s.size() ? matched::yes : matched::no;
}

// A malformed pattern counts as no match, so an exclusion written that way excludes nothing.
bool patternMatches(std::string_view pattern, std::string_view text) {
  return globMatch(codePoints(pattern), 0, codePoints(text), 0) == matched::yes;
}

std::string rfc3339Of(int64_t unixSec) { return base::rfc3339Unix(unixSec); }

}  // namespace

bool watchPattern(std::string_view path) { return path.find_first_of("*?") != std::string_view::npos; }

std::string pathFolder(std::string_view path) {
  size_t i = path.find_last_of("\\/");
  if (i == std::string_view::npos) return "";
  std::string dir(path.substr(0, i));
  // On Windows a bare "T:" means the current folder of that drive, not its root, so the backslash
  // is put back.
  if (dir.size() == 2 && dir[1] == ':') dir += '\\';
  return dir;
}

fsWatchParams watchParamsOf(const planItem& item, std::vector<std::string> paths) {
  fsWatchParams p;
  p.Paths = std::move(paths);
  if (item.source) {
    p.Recursive = item.source->recursive;
    p.Exclude = item.source->exclude;
  }
  p.Actions = item.actions;
  // A negative limit becomes 0, which turns digests off; an absent one keeps the default.
  if (item.hash_max_bytes) p.HashMaxBytes = std::max<int64_t>(*item.hash_max_bytes, 0);
  // Values below 1 keep the default, and the cap at INT32_MAX keeps the conversion to int in
  // range.
  if (item.max_records >= 1) p.MaxRecords = int(std::min<int64_t>(item.max_records, INT32_MAX));
  return p;
}

bj::object fsChange::json() const {
  bj::object o{{"path", path}, {"action", action}};
  // Zero stands for "not known" here, so the change of an empty file carries no size either.
  if (size != 0) o["size"] = size;
  if (!mtime.empty()) o["mtime"] = mtime;
  if (!sha256.empty()) o["sha256"] = sha256;
  if (!hmac.empty()) o["hmac"] = hmac;
  if (!file_class.empty()) o["file_class"] = file_class;
  if (!owner.empty()) o["owner"] = owner;
  return o;
}

void fsEntry::stamp(fsChange& c) const {
  c.file_class = fileClass;
  // The prefix tells which kind of digest the entry holds, so at most one of the two fields is
  // filled; an empty digest fills neither.
  if (digest.starts_with("sha256:")) c.sha256 = digest.substr(7);
  if (digest.starts_with("hmac:")) c.hmac = digest.substr(5);
}

std::vector<std::string> fsMissing(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (!watchPattern(p)) {
      if (!platform::statPath(p, false)) out.push_back(p);
      continue;
    }
    // A pattern whose lookup fails is listed as missing just like one that matches nothing.
    auto m = accessGlobFold(p);
    if (!m || m->empty()) out.push_back(p);
  }
  return out;
}

std::string changeOwner(std::string_view path, const struct stat* info) {
  // A caller that already has the file's status passes it only to spare this second look; its
  // content is not used.
  if (!info && !platform::statPath(path, true)) return "";
  fileMetadata md;
  if (!fileOwnership(path, md)) return "";
  return md.owner;
}

bool dirExists(std::string_view path) {
  auto st = platform::statPath(path, true);
  return st && S_ISDIR(st->st_mode);
}

std::string snapshotPath(fileHost& host, const planItem& item) {
  return host.dataPath({"fswatch", fileSafeName(item.id) + ".json"});
}

void fsObs(fileHost& host, std::string_view status, std::string_view reason, bj::object data, const planItem& item) {
  auto b = host.beginObs("file_watch", item);
  if (!b) return;
  subjectV2 subject;
  subject.instanceKey = item.instance_key;
  if (auto* p = data.if_contains("path"); p && p->is_string()) {
    subject.path = std::string(p->as_string());
  } else if (auto* r = data.if_contains("roots");
             r && r->is_array() && !r->as_array().empty() && r->as_array().front().is_string()) {
    subject.path = std::string(r->as_array().front().as_string());
  }
  if (auto* e = data.if_contains("error"); e && e->is_string()) {
    std::string text(e->as_string());
    // The error text moves from the data to the observation's own error. The erase has to follow
    // the copy, because e points into data.
    data.erase("error");
    if (!text.empty()) b->errorf(text);
  }
  // Status and reason are set after errorf, so the caller's values are the ones sent: rootMissing
  // reports an error text under status "ok".
  b->doc.status = status;
  b->doc.reasonCode = reason;
  b->doc.confirmedAt = b->doc.collectedAt;
  if (!subject.empty()) b->doc.subject = subject;
  b->doc.data = std::move(data);
  host.emit(*b);
}

fsWatcher::fsWatcher(fileHost& host, contentDigests& digests, changeCallback onChange, planItem it, fsWatchParams pr,
                     std::vector<std::string> pats, fsWatchLayout layout, std::string snapPath,
                     std::optional<grant::Grant> grant, const fileWatchSeam* seam)
    : a_(host),
      digests_(digests),
      onChange_(std::move(onChange)),
      it_(std::move(it)),
      pr_(std::move(pr)),
      pats_(std::move(pats)),
      roots_(std::move(layout.roots)),
      recursive_(layout.recursive),
      only_(std::move(layout.only)),
      fileRoots_(std::move(layout.fileRoots)),
      snapPath_(std::move(snapPath)),
      grant_(std::move(grant)),
      seam_(seam) {}

void fsWatcher::loadSnapshot() {
  base::mutexLock g(mu_);
  snap_.clear();
  pending_.clear();
  transient_.clear();
  if (snapPath_.empty()) return;
  auto raw = readRegular(snapPath_, base::kStateFileMax);
  if (!raw) return;
  // A readable snapshot file is enough to make the next reconciliation a comparison, even if no
  // entry comes out of it.
  baselined_ = true;
  // A snapshot that does not decode whole keeps the entries that do.
  boost::system::error_code ec;
  bj::value doc = bj::parse(*raw, ec);
  if (!ec && doc.is_object()) {
    for (const auto& [path, v] : doc.as_object()) {
      const bj::object* o = v.if_object();
      if (!o) continue;
      const bj::value* size = o->if_contains("size");
      const bj::value* mtime = o->if_contains("mtime");
      // Size and time are what reconcile compares, so an entry lacking either is dropped, and its
      // file can then turn up as added.
      if (!size || !mtime || !size->is_int64() || !mtime->is_int64()) continue;
      fsEntry e{size->as_int64(), mtime->as_int64(), "", ""};
      if (auto* d = o->if_contains("digest"); d && d->is_string()) e.digest = std::string(d->as_string());
      if (auto* c = o->if_contains("class"); c && c->is_string()) e.fileClass = std::string(c->as_string());
      snap_[std::string(path)] = std::move(e);
    }
  }
  // The cutoff is not stored in the file. A snapshot as large as MaxRecords is taken for one cut
  // short, and its last path in walk order becomes the cutoff again.
  if (snap_.size() >= size_t(pr_.MaxRecords)) {
    std::string last;
    for (const auto& [p, e] : snap_)
      if (last.empty() || walkBefore(last, p)) last = p;
    cutoff_ = last;
  }
}

void fsWatcher::saveSnapshot() {
  bj::object doc;
  for (const auto& [path, e] : snap_) {
    bj::object o{{"size", e.size}, {"mtime", e.mtime}};
    if (!e.digest.empty()) o["digest"] = e.digest;
    if (!e.fileClass.empty()) o["class"] = e.fileClass;
    doc[path] = std::move(o);
  }
  if (snapPath_.empty()) return;
  // A failed write is ignored: the watch goes on with the snapshot in memory, and the next save
  // writes the whole of it again.
  std::string text = bj::serialize(doc);
  (void)commitUnder(it_, [&] { (void)writeFileAtomic(snapPath_, text, 0600); });
}

bool fsWatcher::wanted(std::string_view path) const {
  // An empty only_ means no file was named singly, so whatever lies in the roots is wanted.
  if (only_.empty()) return true;
  std::string key = pathKey(path);
  if (only_.count(key)) return true;
  for (const auto& root : roots_) {
    // Such a root is watched only for files named in it, and those were already found by key
    // above; its other files are not wanted.
    if (fileRoots_.count(root)) continue;
    std::string k = pathKey(root);
    if (recursive_) {
      // Dropping the end backslash lets "T:\" be handled like "T:\app". Asking for a backslash
      // right after the root keeps "T:\apple" from counting as inside "T:\app".
      if (!k.empty() && k.back() == '\\') k.pop_back();
      if (key.size() > k.size() && key.starts_with(k) && key[k.size()] == '\\') return true;
    } else if (pathFolder(key) == k) {
      return true;
    }
  }
  return false;
}

bool fsWatcher::excluded(std::string_view path) const {
  std::string_view last = lastElement(path);
  for (const auto& pat : pr_.Exclude) {
    if (patternMatches(pat, last)) return true;
    // The whole path is tried only for patterns with a backslash. As * stops at one,
    // "T:\app\*.log" excludes "T:\app\a.log" but not "T:\app\old\a.log".
    if (pat.find('\\') != std::string::npos && patternMatches(pat, path)) return true;
  }
  return false;
}

size_t fsWatcher::rootIndex(std::string_view path) const {
  for (size_t i = 0; i < roots_.size(); i++) {
    std::string_view r = roots_[i];
    if (path == r) return i;
    if (!r.empty() && r.back() == '\\') r.remove_suffix(1);
    if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '\\') return i;
  }
  // A path under no root gets the index past the last one, and so sorts after everything that has
  // a root.
  return roots_.size();
}

// Must agree with the order in which walk visits files, since cutoff_ and walkResult::last are
// positions in it. Roots come in list order, then paths element by element: "T:\a\x" is before
// "T:\a.b", because "a" sorts before "a.b", while a plain string comparison would put "." before
// the backslash and turn them round.
bool fsWatcher::walkBefore(std::string_view a, std::string_view b) const {
  size_t ia = rootIndex(a), ib = rootIndex(b);
  if (ia != ib) return ia < ib;
  size_t pa = 0, pb = 0;
  for (;;) {
    bool endA = pa > a.size(), endB = pb > b.size();
    // A path that runs out first is the parent of the other and comes before it; equal paths run
    // out together and give false.
    if (endA || endB) return endA && !endB;
    size_t na = a.find('\\', pa), nb = b.find('\\', pb);
    if (na == std::string_view::npos) na = a.size();
    if (nb == std::string_view::npos) nb = b.size();
    std::string_view partA = a.substr(pa, na - pa), partB = b.substr(pb, nb - pb);
    if (partA != partB) return partA < partB;
    pa = na + 1;
    pb = nb + 1;
  }
}

bool fsWatcher::recursiveRoot(const std::string& root) const { return recursive_ && !fileRoots_.count(root); }

bool fsWatcher::inScope(std::string_view path) const {
  // Without a grant nothing is in scope, so changes are still reported but flush adds no size,
  // owner or digest to them.
  if (!grant_) return false;
  // A file that cannot be opened still has a final path: its links resolved.
  auto final = canonicalPath(path);
  if (!final) final = platform::resolveLinks(path);
  return final && grant_->WithinRoots(*final);
}

fsEntry fsWatcher::digestEntry(std::string_view path, int64_t size, int64_t mtime) {
  fsEntry e{size, mtime, "", ""};
  // A file above the limit, or any file when the limit is 0, keeps an empty digest and class. The
  // limit also goes to digestFile, as the file may have grown since its size was read.
  if (pr_.HashMaxBytes > 0 && pr_.HashMaxBytes >= size) {
    fileDigest d = digests_.digestFile(path, pr_.HashMaxBytes);
    e.digest = std::move(d.digest);
    e.fileClass = std::move(d.fileClass);
  }
  return e;
}

fsWatcher::walkResult fsWatcher::walk(bool fresh) {
  walkResult out;
  for (const auto& root : roots_) {
    (void)walkRoot(
        root,
        [&](const std::string& path, const walkEntry* entry, const base::Error* err) -> base::Result<walkVerdict> {
          if (err || !entry) return walkVerdict::goOn;
          if (entry->folder) {
            // The root itself is entered in any case; folders below it only when the watch is
            // recursive and the root was not added just for a file named in it.
            if (path != root && !recursiveRoot(root)) return walkVerdict::skipFolder;
            return excluded(path) ? walkVerdict::skipFolder : walkVerdict::goOn;
          }
          if (excluded(path) || !wanted(path)) return walkVerdict::goOn;
          // Checked before adding, so a tree with exactly MaxRecords files is not truncated; one
          // more wanted file makes it so.
          if (out.entries.size() >= size_t(pr_.MaxRecords)) {
            out.truncated = true;
            return walkVerdict::stop;
          }
          auto st = entry->stat();
          if (!st) return walkVerdict::goOn;
          // A link below the root is walked as an entry; what it points to is described only within
          // the publisher's roots.
          if (S_ISLNK(st->mode) && !inScope(path)) return walkVerdict::goOn;
          int64_t mtime = std::chrono::duration_cast<std::chrono::seconds>(st->mtime.time_since_epoch()).count();
          std::optional<fsEntry> reuse;
          // An unchanged size and time let the old digest stand, which spares reading the file. A
          // fresh walk does without this, since a replaced root may hold other files with the same
          // size and time. mu_ is held for the lookup only, not while digesting.
          if (!fresh) {
            base::mutexLock g(mu_);
            if (auto it = snap_.find(path); it != snap_.end() && it->second.size == st->size &&
                                            it->second.mtime == mtime && !it->second.digest.empty())
              reuse = it->second;
          }
          out.entries[path] = reuse ? *reuse : digestEntry(path, st->size, mtime);
          out.last = path;
          return walkVerdict::goOn;
        });
  }
  return out;
}

void fsWatcher::reconcile(std::string_view why) {
  base::mutexLock rg(rmu_);
  uint64_t began;
  {
    base::mutexLock g(mu_);
    // Marks the point up to which this walk stands in for live changes. mu_ is then released, so
    // record can go on noting while the walk runs.
    began = seq_;
  }
  walkResult w = walk(why == "root_replaced");
  std::vector<fsChange> changes;
  size_t differences = 0;
  bool wasBaselined;
  int64_t files;
  {
    base::mutexLock g(mu_);
    for (const auto& [path, e] : w.entries) {
      auto old = snap_.find(path);
      std::string action;
      if (old == snap_.end()) {
        // A path past the cutoff was never reached by the earlier, truncated walk, so its absence
        // from the snapshot does not show that it is new.
        if (!cutoff_.empty() && walkBefore(cutoff_, path)) continue;
        action = "added";
      } else if (old->second.size != e.size || old->second.mtime != e.mtime ||
                 (!old->second.digest.empty() && !e.digest.empty() && old->second.digest != e.digest)) {
        // Digests are compared only when both sides have one; otherwise turning digests on or off
        // would make unchanged files look modified.
        action = "modified";
      } else {
        continue;
      }
      fsChange c{path, action, e.size, rfc3339Of(e.mtime), "", "", "", changeOwner(path)};
      e.stamp(c);
      changes.push_back(std::move(c));
    }
    for (const auto& [path, e] : snap_) {
      if (w.entries.count(path)) continue;
      // A truncated walk says nothing about paths after its last entry, so those count as removed
      // only if they are gone from disk.
      if (!w.truncated || !walkBefore(w.last, path) || !platform::statPath(path, false))
        changes.push_back(fsChange{path, "removed"});
    }
    differences = changes.size();
    wasBaselined = baselined_;
    baselined_ = true;
    snap_ = std::move(w.entries);
    // Set together with the snapshot, so that files this walk did not reach are not called added
    // next time.
    cutoff_ = w.truncated ? w.last : "";
    // The walk has seen the state of what was noted before it began (seq up to began, the last
    // one given out then); what was noted meanwhile waits for the next flush.
    if (overflowSeq_ <= began) overflow_ = false;
    std::erase_if(pending_, [&](const auto& kv) { return kv.second.seq <= began; });
    std::erase_if(transient_, [&](const auto& kv) { return kv.second.seq <= began; });
    files = int64_t(snap_.size());
    saveSnapshot();
  }
  std::sort(changes.begin(), changes.end(), [](const fsChange& x, const fsChange& y) { return x.path < y.path; });
  bj::value list;
  // Three results are told apart: a baseline gives an empty array, a comparison without
  // differences leaves null, and one with differences lists them.
  if (!wasBaselined) {
    list = bj::array();
  } else if (!changes.empty()) {
    bj::array arr;
    for (const auto& c : changes) arr.push_back(c.json());
    list = std::move(arr);
  }
  bj::object data{{"reconciliation", true},
                  {"why", why},
                  {"baseline", !wasBaselined},
                  {"files", files},
                  {"changes", list},
                  {"truncated", w.truncated},
                  {"roots", textArray(roots_)},
                  {"missing", textArray(missing())}};
  fsObs(a_, w.truncated ? "partial" : "ok", w.truncated ? "quota_exceeded" : "", std::move(data), it_);
  // A baseline wakes nobody, since its files are not changes. rmu_ is still held here, so the
  // callback must not start a reconciliation of this watcher.
  if (wasBaselined && !changes.empty()) changed(changes);
  a_.log().info("file watch reconciled", {{"item", it_.id},
                                          {"why", why},
                                          {"files", files},
                                          {"changes", int64_t(differences)},
                                          {"baseline", !wasBaselined}});
}

void fsWatcher::record(const std::string& path, std::string_view action) {
  if (!wanted(path)) return;
  if (!pr_.Actions.empty() && std::find(pr_.Actions.begin(), pr_.Actions.end(), action) == pr_.Actions.end()) return;
  base::mutexLock g(mu_);
  // Both maps share the limit, and at the limit even a change to a path already waiting is
  // dropped. The overflow flag makes the next flush reconcile, which finds by walking what was
  // lost here.
  if (pending_.size() + transient_.size() >= size_t(pr_.MaxRecords)) {
    dropped_++;
    overflow_ = true;
    overflowSeq_ = ++seq_;
    return;
  }
  noted n{fsChange{path, std::string(action)}, ++seq_};
  auto it = pending_.find(path);
  if (it == pending_.end()) {
    pending_.emplace(path, std::move(n));
    return;
  }
  // A file that is new since the last flush stays "added"; flush reads its current size and digest
  // anyway.
  if (it->second.change.action == "added" && action == "modified") return;
  if (it->second.change.action == "added" && action == "removed") {
    // A file that came and went between two flushes is reported with both changes: the "added"
    // waits in transient_, the "removed" takes its place in pending_.
    transient_[path] = std::move(it->second);
    it->second = std::move(n);
    return;
  }
  // In the other cases the latest action wins, with its newer number, so a reconciliation that
  // began before it leaves it waiting.
  it->second = std::move(n);
}

void fsWatcher::setOverflow() {
  base::mutexLock g(mu_);
  overflow_ = true;
  // A new number keeps a reconciliation already walking from clearing a loss that its walk may
  // have missed.
  overflowSeq_ = ++seq_;
}

size_t fsWatcher::pendingCount() {
  base::mutexLock g(mu_);
  return pending_.size() + transient_.size();
}

void fsWatcher::flush() {
  std::vector<fsChange> list;
  bool overflow;
  int64_t dropped;
  {
    base::mutexLock g(mu_);
    if (pending_.empty() && transient_.empty() && !overflow_) return;
    // These files are gone again, so their changes go out with path and action alone.
    for (const auto& [path, n] : transient_) list.push_back(n.change);
    for (const auto& [path, n] : pending_) {
      fsChange c = n.change;
      if (c.action == "removed" || c.action == "renamed_from") {
        // The snapshot follows each live change, so that the next reconciliation does not report
        // the same one again.
        snap_.erase(path);
      } else if (auto st = platform::statPath(path, true); st && !S_ISDIR(st->st_mode) && inScope(path)) {
        int64_t mtime = int64_t(st->st_mtim.tv_sec);
        c.size = int64_t(st->st_size);
        c.mtime = rfc3339Of(mtime);
        c.owner = changeOwner(path, &*st);
        fsEntry e = digestEntry(path, c.size, mtime);
        e.stamp(c);
        // After a truncated walk, a path past the cutoff is not added, which keeps the snapshot to
        // the part that walk covered; an entry already there is still updated.
        if (snap_.count(path) || cutoff_.empty() || !walkBefore(cutoff_, path)) snap_[path] = std::move(e);
      }
      list.push_back(std::move(c));
    }
    overflow = overflow_;
    dropped = dropped_;
    pending_.clear();
    transient_.clear();
    overflow_ = false;
    dropped_ = 0;
    saveSnapshot();
  }
  // The sort must be stable: transient changes were put in first, so for one path "added" stays
  // ahead of "removed".
  std::stable_sort(list.begin(), list.end(), [](const fsChange& x, const fsChange& y) { return x.path < y.path; });
  bj::array arr;
  for (const auto& c : list) arr.push_back(c.json());
  fsObs(
      a_, overflow ? "partial" : "ok", overflow ? "partial_coverage" : "",
      bj::object{{"reconciliation", false}, {"changes", std::move(arr)}, {"overflow", overflow}, {"dropped", dropped}},
      it_);
  changed(list);
  // Runs after mu_ is released, because reconcile takes rmu_ and then mu_; calling it under mu_
  // would deadlock.
  if (overflow) reconcile("overflow");
}

void fsWatcher::changed(const std::vector<fsChange>& list) {
  if (!onChange_ || list.empty()) return;
  std::vector<std::string> paths;
  paths.reserve(list.size());
  // A path that was added and removed within one flush appears twice in the list.
  for (const auto& c : list) paths.push_back(c.path);
  onChange_(paths);
}

// Patterns are checked as they were written, when there are any, because the resolved roots cannot
// show that a pattern matches nothing.
std::vector<std::string> fsWatcher::missing() const { return fsMissing(pats_.empty() ? roots_ : pats_); }

void fsWatcher::rootMissing(const std::string& root) {
  a_.log().warn("file watch root missing", {{"item", it_.id}, {"root", root}});
  fsObs(a_, "ok", "",
        bj::object{{"path", root},
                   {"reconciliation", false},
                   {"changes", bj::array()},
                   {"missing", textArray(missing())},
                   {"error", "watched root disappeared; live watching resumes when it is back"}},
        it_);
}

void fsWatcher::dirChanged(const std::string& path) {
  if (onChange_) onChange_({path});
}

}  // namespace halvarine::agent
