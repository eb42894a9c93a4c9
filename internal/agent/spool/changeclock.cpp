/*
 * Remembers, per key, a keyed fingerprint of the latest content and the time text of the call that
 * first brought it, and answers with that time while the content stays the same. changedAt() loads
 * changes.json on first use, compares fingerprints, and on a change stores a new mark and asks for
 * a save. A save asked for too soon after the last one is put off through a timer; flush() writes
 * without waiting. The methods ending in Locked expect mu_ to be held.
 */
#include "internal/agent/spool/changeclock.h"

#include <openssl/hmac.h>

#include <algorithm>
#include <vector>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;

changeClock::changeClock(base::logger& log, base::clockSource& clock, std::string dataDir, bookWrites* writes)
    : log_(log), clock_(clock), dataDir_(std::move(dataDir)), writes_(writes) {}

changeClock::~changeClock() {
  // The timer's callback captures this, so it is cut off before the members it uses are destroyed.
  life_.end();
  if (timer_) timer_->stop();
}

void changeClock::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  marks_.clear();
  if (!dataDir_.empty()) {
    file_ = dataFile(dataDir_, "changes.json");
    if (auto v = readBook(log_, file_).value) {
      const bj::object* o = v->if_object();
      const bj::value* k = o ? o->if_contains("key") : nullptr;
      std::optional<std::string> key;
      if (k && k->is_string() && k->get_string().size() == 64) key = base::hexDecode(std::string_view(k->get_string()));
      // Marks are taken only along with a valid key, since fingerprints made under another key
      // would match nothing.
      if (key && key->size() == 32) {
        key_ = *key;
        if (const bj::value* m = o->if_contains("marks"); m && m->is_object()) {
          for (const auto& e : m->get_object()) {
            const bj::object* mo = e.value().if_object();
            if (!mo) continue;
            changeMark cm;
            if (auto* s = mo->if_contains("s"); s && s->is_string()) cm.s = std::string(s->get_string());
            if (auto* t = mo->if_contains("t"); t && t->is_string()) cm.t = std::string(t->get_string());
            marks_[std::string(e.key())] = std::move(cm);
          }
        }
      } else {
        setBookAside(log_, file_, "its key is not 64 hex digits");
      }
    }
  }
  if (key_.size() != 32) {
    key_.resize(32);
    randomBytes(key_.data(), key_.size());
    marks_.clear();
  }
}

std::string changeClock::changedAt(const std::string& key, std::string_view content, base::Time now) {
  base::mutexLock g(mu_);
  loadLocked();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(content.data()),
       content.size(), mac, &n);
  std::string fp = base::hexLower(std::string_view(reinterpret_cast<const char*>(mac), n));
  auto it = marks_.find(key);
  if (it != marks_.end() && it->second.s == fp) return it->second.t;
  std::string t = tsOf(now);
  // Only the latest content is kept: A, then B, then A again gives the time of the third call, not
  // of the first.
  marks_[key] = {fp, t};
  if (marks_.size() > kChangeMarks) {
    std::vector<std::map<std::string, changeMark>::iterator> order;
    order.reserve(marks_.size());
    for (auto i = marks_.begin(); i != marks_.end(); ++i) order.push_back(i);
    size_t drop = marks_.size() - kChangeMarks;
    // With 8193 marks drop is 1: the lowest time texts move to the front. A dropped key starts
    // anew at its next call.
    std::nth_element(order.begin(), order.begin() + static_cast<long>(drop), order.end(),
                     [](auto a, auto b) { return a->second.t < b->second.t; });
    std::vector<std::string> gone;
    for (size_t i = 0; i < drop; i++) gone.push_back(order[i]->first);
    for (const auto& k : gone) marks_.erase(k);
  }
  askSaveLocked(now);
  return t;
}

void changeClock::askSaveLocked(base::Time now) {
  if (file_.empty() || pending_) return;
  if (saved_ && now - lastSave_ < kChangeSaveEvery) {
    pending_ = true;
    // Saved at 10 s and asked again at 12 s, the timer waits 3 s. Changes until then need no timer
    // of their own, as a save writes the whole book.
    auto wait = lastSave_ + kChangeSaveEvery - now;
    timer_ = clock_.after(wait, life_.guard([this] {
      base::mutexLock g(mu_);
      pending_ = false;
      saveLocked(clock_.now());
    }));
    return;
  }
  saveLocked(now);
}

void changeClock::saveLocked(base::Time now) {
  if (file_.empty()) return;
  jsonWriter w;
  w.keepNul = true;
  w.open('{');
  w.key("key");
  w.text(base::hexLower(key_));
  w.key("marks");
  w.open('{');
  for (const auto& [k, m] : marks_) {
    w.key(k);
    w.open('{');
    w.key("s");
    w.text(m.s);
    w.key("t");
    w.text(m.t);
    w.close('}');
  }
  w.close('}');
  w.close('}');
  auto st = writeFileAtomic(file_, w.out, 0600);
  if (writes_) writes_->note(file_, st);
  // A failed write does not move lastSave_, so it starts no new waiting time.
  if (st) {
    lastSave_ = now;
    saved_ = true;
  }
}

void changeClock::flush() {
  base::mutexLock g(mu_);
  if (!loaded_) return;
  saveLocked(clock_.now());
}

size_t changeClock::marks() {
  base::mutexLock g(mu_);
  loadLocked();
  return marks_.size();
}

}  // namespace halvarine::agent
