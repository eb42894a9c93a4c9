/*
 * Each reading passes through decide(), which compares its digest with the one recorded for the
 * source and proposes a sequence number without recording anything. A changed or due reading then
 * goes through sent(), which journals the number, stores the observation and only afterwards
 * updates the entry; an equal one goes through confirmUnchanged() into a queue that
 * flushConfirms() spools as one record. Entries are loaded on first use and saved by a delayed
 * write(), which also replaces the journal. Emitters, timers and the centre's requests share this
 * state under mu_, which is released while an observation is stored or the snapshot file is
 * written.
 */
#include "internal/agent/spool/sentbook.h"

#include <algorithm>

#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/spool/digest.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/store/crashpoint.h"

namespace halvarine::agent {

namespace bj = boost::json;

// Optional members are left out instead of written empty: "resync" appears only when true, "at"
// and "read_batch_at" only when the entry has them. An entry of a re-sync therefore holds just
// item, seq and digest.
std::string encodeConfirm(const std::string& nodeKey, const std::string& tenantId, const std::string& sentAt,
                          bool resync, const std::vector<confirmEntry>& items) {
  jsonWriter w;
  w.open('{');
  w.key("schema");
  w.text(kConfirmSchema);
  w.key("node_key");
  w.text(nodeKey);
  w.key("tenant_id");
  w.text(tenantId);
  w.key("sent_at");
  w.text(sentAt);
  if (resync) {
    w.key("resync");
    w.boolean(true);
  }
  w.key("items");
  w.open('[');
  for (const auto& e : items) {
    w.comma();
    w.open('{');
    w.key("item");
    w.text(e.item);
    w.key("seq");
    w.integer(e.seq);
    w.key("digest");
    w.text(e.digest);
    if (!e.at.empty()) {
      w.key("at");
      w.text(e.at);
    }
    if (!e.readBatchAt.empty()) {
      w.key("read_batch_at");
      w.text(e.readBatchAt);
    }
    w.close('}');
  }
  w.close(']');
  w.close('}');
  return std::move(w.out);
}

sentBook::sentBook(base::logger& log, base::clockSource& clock, std::string dataDir, obsHost& host, revisionBook* revs,
                   bookWrites* writes)
    : log_(log), clock_(clock), dataDir_(std::move(dataDir)), host_(host), revs_(revs), writes_(writes) {}

// The lifeline ends before the timers are stopped, because both timer callbacks are guarded by it.
// Nothing is saved or flushed here: a clean stop has to call flushConfirms() and write() first.
sentBook::~sentBook() {
  life_.end();
  if (flushTimer_) flushTimer_->stop();
  if (saveTimer_) saveTimer_->stop();
}

// The flag is set before reading, so a book that cannot be read is not tried again on each call.
// The snapshot has to come before the journal, since the replay compares its lines with the
// snapshot's numbers.
void sentBook::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  items_.clear();  // confirmations queued before the first load stay
  if (dataDir_.empty()) return;
  file_ = dataFile(dataDir_, "sent.json");
  journal_.emplace(dataFile(dataDir_, "sent.journal"));
  readSnapshotLocked();
  // A number in the journal above the snapshot's was handed out after the last save: the source
  // goes on above it, and since what was sent under it is not known, its next reading is full.
  journal_->replay([&](std::string_view line) REQUIRES(mu_) {
    std::string key;
    int64_t n = 0;
    if (!readNumberLine(line, key, n)) return;
    auto& e = items_[key];
    // With a snapshot at 1 and a line of 64, the entry becomes 64 without a digest and the next
    // number is 65. A line at or below the snapshot's number adds nothing, and the digest stays
    // usable.
    if (n <= e.n) return;
    e.n = n;
    e.d.clear();
    e.f = 0;
  });
}

// The load is all or nothing: entries gather in a separate map that replaces items_ only when the
// last one was good, and a single bad entry sets the whole file aside. A missing or null "items"
// means an empty book, and a null entry is skipped.
void sentBook::readSnapshotLocked() {
  auto r = readBook(log_, file_);
  auto& v = r.value;
  if (!v) return;
  const bj::object* o = v->if_object();
  const bj::value* items = o ? o->if_contains("items") : nullptr;
  if (!o || (items && !items->is_object() && !items->is_null())) {
    setBookAside(log_, file_, "not a sent book");
    return;
  }
  if (!items || items->is_null()) return;
  std::map<std::string, sentItem> got;
  // A missing or null member keeps the default 0 and counts as good; text, a fraction or a number
  // above INT64_MAX makes the entry bad.
  auto intOf = [](const bj::value* v, int64_t& out) {
    if (!v || v->is_null()) return true;
    if (v->is_int64()) {
      out = v->get_int64();
      return true;
    }
    if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
      out = int64_t(v->get_uint64());
      return true;
    }
    return false;
  };
  for (const auto& m : items->get_object()) {
    if (m.value().is_null()) continue;
    const bj::object* e = m.value().if_object();
    sentItem it;
    bool good = e && intOf(e->if_contains("n"), it.n) && intOf(e->if_contains("f"), it.f);
    if (good) {
      if (auto* d = e->if_contains("d"); d && d->is_string())
        it.d = std::string(d->get_string());
      else if (d && !d->is_null())
        good = false;
    }
    if (!good) {
      setBookAside(log_, file_, "entry " + base::goQuote(m.key()) + " is not a sent item");
      return;
    }
    got[std::string(m.key())] = std::move(it);
  }
  items_ = std::move(got);
}

// Calling this twice without sent() in between gives the same number twice, because the number is
// taken only by sent(). The digest is computed before the lock is taken, so hashing does not hold
// up other emitters.
sentDecision sentBook::decide(const observationV2& o, bool fileRevs) {
  sentDecision d;
  d.key = sourceKey(o);
  obsDigestResult dg = obsDigest(o, fileRevs);
  base::Time now = clock_.now();
  base::mutexLock g(mu_);
  loadLocked();
  auto it = items_.find(d.key);
  d.seq = it == items_.end() ? 1 : nextNumber(it->second.n);
  if (dg.alwaysFull || dg.digest.empty()) return d;
  // A confirmation repeats the recorded number instead of taking a new one. A digest cleared by
  // needFull() or by the replay cannot match here, as an empty dg.digest has already returned
  // above.
  if (it != items_.end() && !dg.fileRead && it->second.d == dg.digest && !fullDue(d.key, it->second.f, now)) {
    d.seq = it->second.n;
    d.digest = dg.digest;
    d.unchanged = true;
    return d;
  }
  d.digest = dg.digest;
  return d;
}

// The first change starts the wait and later ones do not extend it, so a burst of sends costs one
// save. An empty file_ means there is nowhere to save.
void sentBook::scheduleSaveLocked() {
  if (file_.empty() || saving_) return;
  saving_ = true;
  saveTimer_ = clock_.after(kSentSaveWait, life_.guard([this] { write(); }));
}

base::Status sentBook::sent(const std::string& key, int64_t seq, const std::string& digest,
                            const std::function<base::Status()>& store) {
  bookJournal* journal = nullptr;  // made once, at the load; it locks itself
  uint64_t line = 0;               // the journal line that holds seq
  {
    base::mutexLock g(mu_);
    loadLocked();
    pending_.erase(key);
    if (journal_) {
      journal = &*journal_;
      journaled& j = ahead_[key];
      if (seq > j.top) {
        // Seq 1 writes a line for 64, so 2 to 64 need no new line and 65 writes one for 128. Close
        // to INT64_MAX the top is held at INT64_MAX, as the addition would overflow.
        int64_t top = seq > INT64_MAX - (kSeqAhead - 1) ? INT64_MAX : seq + (kSeqAhead - 1);
        auto st = journal->append(numberLine(key, top));
        if (!st) {
          // The lookup above may just have created the entry; without it the next attempt appends
          // a line again.
          ahead_.erase(key);
          if (writes_) writes_->note(journal->path(), st);
          return st;
        }
        j = {top, journal->lines()};
      }
      line = j.line;
    }
    // Until the send is recorded, a snapshot written meanwhile holds the number (the journal it
    // replaces held it).
    sending_[key] = seq;
  }
  // The flush and the store run outside the book's lock, so that emitters share them.
  base::Status st = base::ok();
  if (journal) {
    // The wait is needed even when this call appended nothing: another emitter may have appended
    // the covering line and not have flushed it yet.
    st = journal->sync(line);
    if (writes_) writes_->note(journal->path(), st);
  }
  if (st) st = store();
  // The kill tests end the process here: stored, and not yet in sent.json.
  if (st) store::crashPoint("sent.stored");
  base::mutexLock g(mu_);
  // Another send of the same source may have put its own number here meanwhile, and that one must
  // stay until its own call ends. After a failure the entry in items_ is untouched.
  if (auto it = sending_.find(key); it != sending_.end() && it->second == seq) sending_.erase(it);
  if (!st) return st;
  auto& e = items_[key];
  e.n = seq;
  e.d = digest;
  e.f = base::unixSeconds(clock_.now());
  scheduleSaveLocked();
  return base::ok();
}

// The map is keyed by source, so a newer confirmation replaces a queued one. The batch goes out at
// 500 entries or when the timer fires, whichever comes first; flushConfirms() takes mu_ itself and
// so is called after the block.
void sentBook::confirmUnchanged(const std::string& key, int64_t seq, const std::string& digest, const std::string& at,
                                const std::string& readBatchAt) {
  bool now = false;
  {
    base::mutexLock g(mu_);
    pending_[key] = confirmEntry{key, seq, digest, at, readBatchAt};
    if (pending_.size() >= kConfirmBatch) {
      now = true;
    } else if (!flushing_) {
      flushing_ = true;
      flushTimer_ = clock_.after(kConfirmWait, life_.guard([this] { flushConfirms(); }));
    }
  }
  if (now) flushConfirms();
}

base::Status sentBook::spoolConfirm(const std::vector<confirmEntry>& entries, bool resync) {
  Buffer* b = host_.spool();
  if (!b) return base::fail("spool: not open");
  std::string line = encodeConfirm(host_.nodeKey(), host_.tenantId(), nowTS(clock_), resync, entries);
  return b->appendClosed(kKindObs, line);
}

void sentBook::flushConfirms() {
  base::mutexLock g(mu_);
  flushing_ = false;
  if (!pending_.empty()) {
    std::vector<confirmEntry> entries;
    entries.reserve(pending_.size());
    for (auto& [k, e] : pending_) entries.push_back(std::move(e));
    if (auto st = spoolConfirm(entries, false); !st) log_.warn("confirmation spool", {{"err", st.error()}});
  }
  pending_.clear();
}

void sentBook::maybeResync(base::duration interval) {
  {
    base::mutexLock g(mu_);
    base::Time now = clock_.now();
    // An unset time lets the first call through. The time is recorded under the lock before the
    // work starts, so a second caller arriving meanwhile returns here.
    if (lastResync_ && now - *lastResync_ < interval) return;
    lastResync_ = now;
  }
  resyncSent();
}

// The lock is kept for the whole walk, so the records state one moment of the book. The first
// failure ends it, and the rest waits for a later re-sync.
void sentBook::resyncSent() {
  if (!host_.spool()) return;
  base::mutexLock g(mu_);
  loadLocked();
  std::vector<confirmEntry> batch;
  for (const auto& [k, e] : items_) {
    // Without a digest there is nothing to state: the record was of a kind sent in full each time,
    // or its digest was cleared.
    if (e.d.empty()) continue;
    batch.push_back({k, e.n, e.d, "", ""});
    if (batch.size() == kConfirmBatch) {
      if (auto st = spoolConfirm(batch, true); !st) {
        log_.warn("resync spool", {{"err", st.error()}});
        return;
      }
      batch.clear();
    }
  }
  if (!batch.empty())
    if (auto st = spoolConfirm(batch, true); !st) log_.warn("resync spool", {{"err", st.error()}});
}

void sentBook::needFull(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::vector<std::string> readNow;
  {
    base::mutexLock g(mu_);
    loadLocked();
    base::Time now = clock_.now();
    for (const auto& k : keys) {
      auto it = items_.find(k);
      if (it == items_.end()) continue;
      // Only the digest goes and the number stays, so the next reading is full and numbered above
      // the last one. This happens on each request, while the damping below limits only the
      // immediate re-reading.
      it->second.d.clear();
      pending_.erase(k);
      if (!it->second.asked || now - *it->second.asked >= kNeedFullDamping) {
        it->second.asked = now;
        readNow.push_back(k);
      }
    }
    scheduleSaveLocked();
  }
  if (revs_)
    for (const auto& k : keys) revs_->forgetItem(k);
  log_.info("NEED_FULL", {{"items", keys.size()}, {"read_now", readNow.size()}});
  if (!readNow.empty()) host_.rerunItems(readNow);
  maybeResync(std::chrono::minutes(10));
}

void sentBook::write() {
  base::mutexLock w(writeMu_);
  std::string text;
  std::string file;
  {
    base::mutexLock g(mu_);
    // Cleared before the text is built, so a send recorded while the file is being written
    // schedules another save.
    saving_ = false;
    if (file_.empty()) return;
    // The entries with the oldest full sends are dropped: with 16,385 entries, one goes.
    // nth_element is enough, as the order among the dropped ones does not matter.
    if (items_.size() > kSentKeys) {
      std::vector<std::pair<int64_t, std::string>> order;
      order.reserve(items_.size());
      for (const auto& [k, e] : items_) order.emplace_back(e.f, k);
      size_t drop = items_.size() - kSentKeys;
      std::nth_element(order.begin(), order.begin() + static_cast<long>(drop), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < drop; i++) items_.erase(order[i].second);
    }
    jsonWriter j;
    j.keepNul = true;
    j.out.reserve(items_.size() * 80 + 16);
    j.open('{');
    j.key("items");
    j.open('{');
    auto sending = [&](const std::string& k) REQUIRES(mu_) {
      auto it = sending_.find(k);
      return it == sending_.end() ? 0 : it->second;
    };
    // A source on its first send has no entry yet, so its number is written here alone; the others
    // are left to the next loop, which keeps each key single.
    for (const auto& [k, n] : sending_) {
      if (items_.contains(k)) continue;
      j.key(k);
      j.open('{');
      j.key("n");
      j.integer(n);
      j.close('}');
    }
    for (const auto& [k, e] : items_) {
      j.key(k);
      j.open('{');
      j.key("n");
      // A number still being sent: what went out under it is not known yet, as after a replay.
      int64_t n = sending(k);
      bool known = n <= e.n;
      j.integer(known ? e.n : n);
      if (known && !e.d.empty()) {
        j.key("d");
        j.text(e.d);
      }
      if (known && e.f != 0) {
        j.key("f");
        j.integer(e.f);
      }
      j.close('}');
    }
    j.close('}');
    j.close('}');
    text = std::move(j.out);
    file = file_;
    // The journal's lines so far are in this text: once it is on disk they are not needed, and
    // the numbers they held ahead are held no more.
    if (journal_) (void)journal_->rotate();
    ahead_.clear();
  }
  auto st = writeFileAtomic(file, text, 0600);
  if (writes_) writes_->note(file, st);
  // After a failed write the rotated journal is kept, since the file on disk may lack the numbers
  // it holds.
  if (!st) return;
  base::mutexLock g(mu_);
  if (journal_) journal_->dropOld();
}

std::optional<sentBook::sentItem> sentBook::item(const std::string& key) {
  base::mutexLock g(mu_);
  loadLocked();
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

size_t sentBook::pendingCount() {
  base::mutexLock g(mu_);
  return pending_.size();
}

size_t sentBook::size() {
  base::mutexLock g(mu_);
  loadLocked();
  return items_.size();
}

}  // namespace halvarine::agent
