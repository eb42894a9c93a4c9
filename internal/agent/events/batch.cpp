#include "internal/agent/events/batch.h"

#include <algorithm>

#include <boost/json.hpp>

#include "internal/agent/spool/observation.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;

eventBatch::eventBatch(eventHost& h, std::string kind, std::string channel)
    : from(h.clock().now()), host_(h), kind_(std::move(kind)), channel_(std::move(channel)) {}

std::unique_ptr<eventBatch> newItemEventBatch(eventHost& h, const std::string& channel, const planItem& item) {
  auto b = std::make_unique<eventBatch>(h, item.kind, channel);
  b->item_ = item;
  b->max_ =
      item.max_records >= 1 && item.max_records < kEventsPerObservation ? item.max_records : kEventsPerObservation;
  b->summary_ = item.summary;
  b->window_ = std::max<base::duration>(std::chrono::seconds(item.schedule.interval_s), kMinItemWindow);
  return b;
}

bj::object eventBatch::subject() const {
  bj::object s{{"channel", channel_}};
  if (auto k = instanceKey(); !k.empty()) s["instance_key"] = k;
  return s;
}

void eventBatch::begin() {
  auto nb = host_.beginObs(kind_, item_ ? &*item_ : nullptr);
  if (!nb) return;
  b_.emplace(std::move(*nb));
  bj::object s = subject();
  b_->doc.subject = subjectFromMap(&s);
  budget_ = recordBudget{};
}

void eventBatch::add(const eventLine& e) {
  bool secret = false;
  std::string secretName;
  for (int pass = 0; pass < 2; ++pass) {
    if (!b_) begin();
    if (!b_) return;  // no observation path
    mask::Obs& o = b_->o;
    o.SetRow(int64_t(events_.size()));
    size_t mark = o.Summaries().size();
    auto data = e.Data;
    auto msg = data.find("message");
    if (pass == 0 && msg != data.end()) std::tie(secret, secretName) = mask::InStream(o, stream_, msg->second);
    std::optional<std::string> raw;
    if (msg != data.end()) raw = msg->second;
    maskEventData(o, data);
    if (secret && raw) data["message"] = mask::Secret(o, *raw, secretName);
    o.SetRow(std::nullopt);
    eventLine stored = e;
    stored.Data = std::move(data);
    if (budget_.fits(&o, bj::value(stored.toJSON()), int64_t(mark)) || events_.empty()) {
      events_.push_back(std::move(stored));
      if (int64_t(events_.size()) >= max_) flush();
      return;
    }
    o.Rollback(mark);
    flush();
  }
}

void eventBatch::flushAt(base::Time now) {
  if (!b_ || events_.empty()) return;
  b_->doc.confirmedAt = b_->doc.collectedAt;
  std::optional<base::Time> earliest, latest;
  for (const auto& e : events_) {
    auto t = base::parseRFC3339(e.EventTime);
    if (!t) continue;
    if (!earliest || *t < *earliest) earliest = *t;
    if (!latest || *t > *latest) latest = *t;
  }
  std::optional<base::Time> start, end;
  if (window_ > base::duration{}) {
    start = earliest ? std::min(from, *earliest) : from;
    end = latest ? std::max(*latest, now) : now;
    from = *end;
  } else if (earliest) {
    start = earliest;
    end = latest;
  }
  if (start) b_->doc.window = windowV2{tsOf(*start), tsOf(*end)};
  bj::array list;
  for (const auto& e : events_) list.emplace_back(e.toJSON());
  bj::object data{{"events", std::move(list)}};
  if (summary_) data["summary"] = eventSummary(events_);
  b_->doc.data = bj::value(std::move(data));
  host_.emit(*b_);
  if (b_->spoolErr) failed_ = true;
  b_.reset();
  events_.clear();
}

void eventBatch::idle(base::Time now) {
  if (window_ <= base::duration{} || now - from < window_) return;
  if (!events_.empty()) {
    flushAt(now);
    return;
  }
  emitEmpty(from, now);
  from = now;
}

void eventBatch::open(base::Time now) {
  if (!item_ || opened_) return;
  opened_ = true;
  if (events_.empty() && now - from < window_) {
    emitEmpty(from, now);
    from = now;
  }
}

void eventBatch::emitEmpty(base::Time start, base::Time end) {
  auto b = host_.beginObs(kind_, item_ ? &*item_ : nullptr);
  if (!b) return;
  bj::object s = subject();
  b->doc.subject = subjectFromMap(&s);
  b->doc.confirmedAt = b->doc.collectedAt;
  b->doc.window = windowV2{tsOf(start), tsOf(end)};
  bj::object data{{"events", bj::array{}}};
  if (summary_) data["summary"] = eventSummary({});
  b->doc.data = bj::value(std::move(data));
  // An empty window that the spool refused is not read again.
  host_.emit(*b);
}

// ---- gap watch ----

gapWatch::gapWatch(std::string ch, enabledCheck enabled, healthFn health, eventBatch& batch)
    : channel(std::move(ch)), enabled_(std::move(enabled)), health_(std::move(health)), batch_(batch) {}

void gapWatch::tick(base::Time now) {
  while (auto n = clears_.tryPop()) cleared(now, n->at, n->recordID, n->via);
  if (enabled_ && (!next_ || now >= *next_)) {
    next_ = now + kEnabledCheckEvery;
    if (auto on = enabled_(channel)) {
      if (!*on && !disabledSince_) {
        disabledSince_ = now;
        reportDisabled(now, false);
      } else if (*on && disabledSince_) {
        reportDisabled(now, true);
        disabledSince_.reset();
      }
    }
  }
  if (blind() && lastReport_ && now - *lastReport_ >= repeat()) reportDisabled(now, false);
}

void gapWatch::reportDisabled(base::Time now, bool enabled) {
  base::Time since = disabledSince_.value_or(now);
  base::Time start = !lastReport_ || *lastReport_ < since ? since : *lastReport_;
  if (batch_.window() > base::duration{}) {
    start = batch_.from;
    batch_.from = now;
  }
  start = std::min(start, now);
  lastReport_ = now;
  health_("partial", "precondition_missing",
          bj::object{{"gap", "channel_disabled"}, {"enabled", enabled}, {"disabled_since", tsOf(since)}},
          obsWindowTimes{start, now});
}

void gapWatch::cleared(base::Time now, base::Time at, uint64_t recordID, std::string_view via) {
  base::Time when = base::isZero(at) || at > now ? now : at;
  if (lastClear_) {
    auto apart = when > *lastClear_ ? when - *lastClear_ : *lastClear_ - when;
    if (apart < kClearsApart) return;
  }
  lastClear_ = when;
  base::Time start = when;
  if (batch_.window() > base::duration{} && batch_.from < start) start = batch_.from;
  bj::object data{{"gap", "log_cleared"}, {"via", std::string(via)}, {"cleared_at", tsOf(when)}};
  if (recordID != 0) data["record_id"] = recordID;
  health_("partial", "partial_coverage", std::move(data), obsWindowTimes{start, now});
}

void gapWatch::noteRecord(uint64_t recordID, base::Time eventTime, base::Time now) {
  if (recordID == 0) return;
  if (lastRecord_ != 0 && recordID < lastRecord_) cleared(now, eventTime, recordID, "record_id_regressed");
  lastRecord_ = recordID;
}

// ---- clear hub ----

clearHub::clearHub(base::logger& log, base::clockSource& clock) : log_(log), clock_(clock) {}

clearHub::~clearHub() {
  std::optional<running> r;
  {
    base::mutexLock g(mu_);
    r = std::exchange(watcher_, std::nullopt);
  }
  if (r) {
    r->cancel();
    if (r->thread.joinable()) r->thread.join();
  }
}

std::function<void()> clearHub::join(gapWatch& w, const clearWatcher& starter) {
  std::string key = base::toLower(w.channel);
  {
    base::mutexLock g(mu_);
    subs_[key].insert(&w);
    if (n_++ == 0) {
      auto [ctx, cancel] = base::context::withCancel(base::context::background(clock_));
      try {
        watcher_ = running{cancel, std::thread([this, ctx, starter] {
                             starter(ctx, [this](const std::string& ch, const clearNote& n) { dispatch(ch, n); });
                           })};
      } catch (const std::system_error& e) {
        cancel();
        log_.warn("log-cleared watch", {{"err", std::string("no thread: ") + e.what()}});
      }
    }
  }
  return [this, key, &w] {
    std::optional<running> r;
    {
      base::mutexLock g(mu_);
      if (auto it = subs_.find(key); it != subs_.end()) {
        it->second.erase(&w);
        if (it->second.empty()) subs_.erase(it);
      }
      if (--n_ == 0) r = std::exchange(watcher_, std::nullopt);
    }
    if (r) {
      r->cancel();
      if (r->thread.joinable()) r->thread.join();
    }
  };
}

void clearHub::dispatch(const std::string& channel, const clearNote& note) {
  base::mutexLock g(mu_);
  auto it = subs_.find(base::toLower(base::trimSpace(channel)));
  if (it == subs_.end()) return;
  for (gapWatch* w : it->second) (void)w->offer(note);
}

size_t clearHub::joined() {
  base::mutexLock g(mu_);
  return n_;
}

}  // namespace halvarine::agent
