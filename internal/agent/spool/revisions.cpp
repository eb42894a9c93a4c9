#include "internal/agent/spool/revisions.h"

#include <openssl/sha.h>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/spool/bookfile.h"

namespace halvarine::agent {

namespace bj = boost::json;

revisionBook::revisionBook(base::logger& log, std::string dataDir) : log_(log), dataDir_(std::move(dataDir)) {}

std::string revisionBook::encode(const std::map<std::string, int64_t>& revs) {
  jsonWriter w;
  w.keepNul = true;
  w.open('{');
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
  auto v = readBook(log_, file_);
  if (!v) return;
  std::map<std::string, int64_t> got;
  bool good = v->is_object();
  if (good) {
    for (const auto& m : v->get_object()) {
      const auto& n = m.value();
      if (!n.is_int64() && !(n.is_uint64() && n.get_uint64() <= uint64_t(INT64_MAX))) {
        good = false;
        break;
      }
      got[std::string(m.key())] = n.is_int64() ? n.get_int64() : int64_t(n.get_uint64());
    }
  }
  if (!good) {
    setBookAside(log_, file_, "not an object of revision numbers");
    return;
  }
  *revs_ = std::move(got);
}

void revisionBook::saveLocked() {
  if (file_.empty()) return;
  (void)writeFileAtomic(file_, encode(*revs_), 0600);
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
    (*revs_)[key] += 1;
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

int64_t revisionBook::revisionOf(const std::string& key) {
  base::mutexLock g(mu_);
  loadLocked();
  auto it = revs_->find(key);
  return it == revs_->end() ? 0 : it->second;
}

}  // namespace halvarine::agent
