#include "internal/agent/spool/revisions.h"

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/spool/bookfile.h"
#include "internal/agent/spool/digest.h"
#include "internal/store/crashpoint.h"

namespace halvarine::agent {

namespace bj = boost::json;

revisionBook::revisionBook(base::logger& log, std::string dataDir, bookWrites* writes)
    : log_(log), dataDir_(std::move(dataDir)), writes_(writes) {}

std::string revisionBook::encode(const std::map<std::string, int64_t>& revs, int64_t floor) {
  jsonWriter w;
  w.keepNul = true;
  w.open('{');
  if (floor > 0) {
    w.key(kRevisionFloorKey);
    w.integer(floor);
  }
  for (const auto& [k, n] : revs) {
    w.key(k);
    w.integer(n);
  }
  w.close('}');
  return std::move(w.out);
}

void revisionBook::loadLocked() {
  if (revs_) return;
  revs_.emplace();
  seen_.clear();
  if (dataDir_.empty()) return;
  file_ = dataFile(dataDir_, "revisions.json");
  auto r = readBook(log_, file_);
  std::map<std::string, int64_t> got;
  int64_t floor = 0;
  bool good = !r.setAside;
  if (r.value) {
    static const bj::object kNone;
    const bj::object* o = r.value->if_object();
    good = o != nullptr;
    for (const auto& m : o ? *o : kNone) {
      const auto& n = m.value();
      if (!n.is_int64() && !(n.is_uint64() && n.get_uint64() <= uint64_t(INT64_MAX))) {
        good = false;
        break;
      }
      int64_t v = n.is_int64() ? n.get_int64() : int64_t(n.get_uint64());
      if (m.key() == kRevisionFloorKey)
        floor = v;
      else
        got[std::string(m.key())] = v;
    }
    if (!good) r.aside = setBookAside(log_, file_, "not an object of revision numbers");
  }
  if (good) {
    floor_ = floor;
    *revs_ = std::move(got);
  } else {
    // The numbers it held are not known, only that none lies above the largest number written in
    // it: every key starts above that, and the floor is saved at once so a restart keeps it.
    floor_ = largestNumberIn(r.aside.empty() ? file_ : r.aside);
    log_.warn("revision numbers go on above the set-aside book's largest", {{"file", file_}, {"floor", floor_}});
  }
  // Numbers in the journal were handed out after the snapshot was written: the highest per key
  // holds. A torn last line is left out by the replay, and one that does not parse is skipped.
  journal_.emplace(dataFile(dataDir_, "revisions.journal"));
  size_t replayed = 0;
  journal_->replay([&](std::string_view line) REQUIRES(mu_) {
    std::string k;
    int64_t n = 0;
    if (!readNumberLine(line, k, n) || k == kRevisionFloorKey) return;
    replayed++;
    int64_t& have = (*revs_)[k];
    have = std::max(have, n);
  });
  if (!good || replayed > 0) saveLocked();
}

void revisionBook::saveLocked() {
  if (file_.empty()) return;
  auto st = writeFileAtomic(file_, encode(*revs_, floor_), 0600);
  if (writes_) writes_->note(file_, st);
  if (!st) return;
  // Every number a line of the journal holds was handed out under this lock, so the snapshot on
  // disk covers them; a kill before they are gone only replays numbers it holds already.
  if (journal_) journal_->clear();
  journalLines_ = 0;
  unsynced_ = false;
  unsaved_ = false;
}

std::optional<std::string> revisionBook::journalLineLocked(const std::string& key, int64_t n) {
  if (!journal_) return std::nullopt;
  // A journal longer than the snapshot costs more to replay than a new snapshot costs to write.
  if (journalLines_ >= std::max<size_t>(revs_->size(), 64)) {
    saveLocked();
    if (journalLines_ == 0) return std::nullopt;
  }
  return numberLine(key, n);
}

void revisionBook::journal(const std::string& line) {
  bookJournal* journal = nullptr;  // made once, at the load; it locks itself
  {
    base::mutexLock g(mu_);
    journal = &*journal_;
  }
  // Written outside the book's lock, so that the other items' readers number their files
  // meanwhile: a number is journaled before its caller can store anything that carries it, and
  // sync() counts a line only once it is written. A snapshot written meanwhile holds the number
  // already, and the line only repeats it.
  auto st = journal->append(line);
  base::mutexLock g(mu_);
  if (writes_) writes_->note(journal->path(), st);
  if (st) {
    journalLines_++;
    journaled_++;
    unsynced_ = true;
    // The kill tests end the process here: handed out, journaled, not yet in the snapshot.
    store::crashPoint("revisions.journaled");
    return;
  }
  // The journal cannot hold it: the snapshot does, or sync() answers the failure.
  unsaved_ = true;
  saveLocked();
}

base::Status revisionBook::sync() {
  bookJournal* journal = nullptr;  // made once, at the load; it locks itself
  uint64_t seen = 0;
  {
    base::mutexLock g(mu_);
    if (unsaved_) {
      saveLocked();
      if (unsaved_) return base::fail("revision book: numbers handed out are not on disk");
    }
    if (!unsynced_ || !journal_) return base::ok();
    journal = &*journal_;
    seen = journaled_;
  }
  // The flush runs outside the book's lock, so that the other items' readers number their files
  // meanwhile; it covers every line appended before it, this caller's among them.
  auto st = journal->sync();
  base::mutexLock g(mu_);
  if (writes_) writes_->note(journal->path(), st);
  if (!st) {
    // What the journal holds may not be on disk: the snapshot is the way left.
    unsaved_ = true;
    saveLocked();
    if (unsaved_) return st;
    return base::ok();
  }
  // Lines journaled while it ran may not be covered: they wait for the next sync.
  if (journaled_ == seen) unsynced_ = false;
  return base::ok();
}

void revisionBook::write() {
  base::mutexLock g(mu_);
  if (!revs_ || file_.empty()) return;
  if (journalLines_ == 0 && !unsaved_) return;
  saveLocked();
}

revObserved revisionBook::observe(const std::string& key, std::string_view raw, const std::string& maskKey,
                                  base::Time now) {
  // Hashed before the lock: the readers of other items hash their files meanwhile.
  std::array<unsigned char, 32> h{};
  sha256Of(raw, h.data());
  std::optional<std::string> line;
  revObserved out = observeLocked(key, h, maskKey, now, line);
  if (line) journal(*line);
  return out;
}

revObserved revisionBook::observeLocked(const std::string& key, const std::array<unsigned char, 32>& h,
                                        const std::string& maskKey, base::Time now, std::optional<std::string>& line) {
  base::mutexLock g(mu_);
  loadLocked();
  revObserved out;
  auto it = seen_.find(key);
  if (it != seen_.end()) {
    out.changed = it->second.raw != h ? rawChange::yes : rawChange::no;
  } else {
    it = seen_.emplace(key, revSeen{}).first;
    out.changed = rawChange::unknown;
  }
  revSeen& e = it->second;
  e.raw = h;
  if (out.changed != rawChange::no) {
    int64_t& n = (*revs_)[key];
    n = nextNumber(std::max(n, floor_));
    line = journalLineLocked(key, n);
  }
  if (out.changed == rawChange::no && !e.cls.empty())
    out.sendAgain = maskKey != e.mask || now - e.sentAt >= kResendAfter;
  else
    out.sendAgain = true;
  auto r = revs_->find(key);
  out.revision = r == revs_->end() ? 0 : r->second;
  out.lastClass = e.cls;
  return out;
}

void revisionBook::sent(const std::string& key, const std::string& maskKey, const std::string& cls, base::Time at) {
  base::mutexLock g(mu_);
  auto it = seen_.find(key);
  if (it == seen_.end()) return;
  it->second.mask = maskKey;
  it->second.cls = cls;
  it->second.sentAt = at;
}

void revisionBook::forgetLocked(std::string_view itemId, const std::set<std::string>* keep) {
  std::string prefix(itemId);
  prefix += '\0';
  for (auto it = seen_.lower_bound(prefix); it != seen_.end() && it->first.starts_with(prefix);) {
    if (keep && keep->contains(it->first))
      ++it;
    else
      it = seen_.erase(it);
  }
}

void revisionBook::keepOnly(std::string_view itemId, const std::set<std::string>& keys) {
  base::mutexLock g(mu_);
  forgetLocked(itemId, &keys);
}

void revisionBook::forgetItem(std::string_view itemId) {
  base::mutexLock g(mu_);
  forgetLocked(itemId, nullptr);
}

void revisionBook::dropItem(std::string_view itemId) {
  base::mutexLock g(mu_);
  loadLocked();
  forgetLocked(itemId, nullptr);
  std::string prefix(itemId), probe("probe");
  prefix += '\0';
  probe += '\0';
  probe += itemId;
  size_t before = revs_->size();
  for (auto it = revs_->lower_bound(prefix); it != revs_->end() && it->first.starts_with(prefix);)
    it = revs_->erase(it);
  revs_->erase(probe);
  seen_.erase(probe);
  if (revs_->size() != before) saveLocked();
}

int64_t revisionBook::revisionOf(const std::string& key) {
  base::mutexLock g(mu_);
  loadLocked();
  auto it = revs_->find(key);
  return it == revs_->end() ? 0 : it->second;
}

}  // namespace halvarine::agent
