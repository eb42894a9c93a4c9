#include "internal/agent/spool/revisions.h"

#include <openssl/sha.h>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/spool/bookfile.h"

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
    return;
  }
  // The numbers it held are not known, only that none lies above the largest number written in
  // it: every key starts above that, and the floor is saved at once so a restart keeps it.
  floor_ = largestNumberIn(r.aside.empty() ? file_ : r.aside);
  log_.warn("revision numbers go on above the set-aside book's largest", {{"file", file_}, {"floor", floor_}});
  saveLocked();
}

void revisionBook::saveLocked() {
  if (file_.empty()) return;
  auto st = writeFileAtomic(file_, encode(*revs_, floor_), 0600);
  if (writes_) writes_->note(file_, st);
}

revObserved revisionBook::observe(const std::string& key, std::string_view raw, const std::string& maskKey,
                                  base::Time now) {
  base::mutexLock g(mu_);
  loadLocked();
  std::array<unsigned char, 32> h{};
  SHA256(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), h.data());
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
    saveLocked();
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
