// Event batches (`eventBatch`: kept events masked and grouped into "eventlog" observations, and for
// plan items into windows that leave no gaps), the gap watch of one subscription's life
// (`gapWatch`: a disabled channel, a cleared log) and the agent's clear hub (`clearHub`: one
// System-log watcher shared by the subscriptions of channels that record no clear marker).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/events/eventhost.h"
#include "internal/agent/events/eventline.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/plan/tasks.h"
#include "internal/base/ctx.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/mask/cells.h"

namespace halvarine::agent {

inline constexpr int64_t kEventsPerObservation = 500;
inline constexpr base::duration kMinItemWindow = std::chrono::seconds(60);
inline constexpr base::duration kDisabledRepeat = std::chrono::seconds(900);
inline constexpr base::duration kEnabledCheckEvery = std::chrono::seconds(60);
inline constexpr base::duration kClearsApart = std::chrono::seconds(60);
inline constexpr size_t kClearNotes = 8;

// A health report of a subscription: status, reason code, data, window.
using healthFn = std::function<void(std::string_view status, std::string_view reason, boost::json::object data,
                                    std::optional<obsWindowTimes> window)>;

class eventBatch {
 public:
  // The batch of a profile channel: no item, no window, no summary.
  eventBatch(eventHost& h, std::string kind, std::string channel);
  eventBatch(const eventBatch&) = delete;
  eventBatch& operator=(const eventBatch&) = delete;

  void add(const eventLine& e);
  void flush() { flushAt(host_.clock().now()); }
  void flushAt(base::Time now);
  void idle(base::Time now);
  void open(base::Time now);
  void emitEmpty(base::Time from, base::Time to);
  // Whether the last emit was refused by the spool; clears the mark.
  bool spoolFailed() { return std::exchange(failed_, false); }

  std::string instanceKey() const { return item_ ? item_->instance_key : std::string(); }
  base::duration window() const { return window_; }
  const std::string& channel() const { return channel_; }

  // Where the next observation's window begins (items); the gap watch moves it.
  base::Time from;

 private:
  friend std::unique_ptr<eventBatch> newItemEventBatch(eventHost& h, const std::string& channel, const planItem& item);
  void begin();
  boost::json::object subject() const;

  eventHost& host_;
  std::string kind_;
  std::string channel_;
  std::optional<obsBuilder> b_;
  std::optional<planItem> item_;
  int64_t max_ = kEventsPerObservation;
  bool summary_ = false;
  std::vector<eventLine> events_;
  recordBudget budget_;
  mask::Stream stream_;
  base::duration window_{};
  bool opened_ = false;
  bool failed_ = false;
};

// The batch of a plan item: its kind, its max_records (1 to 499, else 500), its summary flag, a
// window of its interval (at least 60 s) beginning now.
std::unique_ptr<eventBatch> newItemEventBatch(eventHost& h, const std::string& channel, const planItem& item);

struct clearNote {
  base::Time at;
  uint64_t recordID = 0;
  std::string via;  // "marker", "system_104", "record_id_regressed"
};

class gapWatch {
 public:
  using enabledCheck = std::function<base::Result<bool>(std::string_view channel)>;
  gapWatch(std::string channel, enabledCheck enabled, healthFn health, eventBatch& batch);

  void tick(base::Time now);
  void reportDisabled(base::Time now, bool enabled);
  void cleared(base::Time now, base::Time at, uint64_t recordID, std::string_view via);
  void noteRecord(uint64_t recordID, base::Time eventTime, base::Time now);
  bool blind() const { return disabledSince_.has_value(); }
  base::duration repeat() const { return batch_.window() > base::duration{} ? batch_.window() : kDisabledRepeat; }
  // A note of the clear hub, without blocking; a full queue drops it.
  bool offer(clearNote n) { return clears_.tryPush(std::move(n)); }

  const std::string channel;

 private:
  enabledCheck enabled_;
  healthFn health_;
  eventBatch& batch_;
  std::optional<base::Time> next_;
  std::optional<base::Time> disabledSince_;
  std::optional<base::Time> lastReport_;
  base::Queue<clearNote> clears_{kClearNotes};
  std::optional<base::Time> lastClear_;
  uint64_t lastRecord_ = 0;
};

// The System-log watcher's callback: the channel a System 104 event names, and the note.
using clearDispatch = std::function<void(const std::string& channel, const clearNote& note)>;
// Runs the watcher until the context ends, handing each clear to the callback.
using clearWatcher = std::function<void(const base::context& ctx, const clearDispatch& dispatch)>;

class clearHub {
 public:
  clearHub(base::logger& log, base::clockSource& clock);
  ~clearHub();
  clearHub(const clearHub&) = delete;
  clearHub& operator=(const clearHub&) = delete;

  // Adds the watch under its lower-case channel and starts the watcher for the first one;
  // answers the leave operation, which stops the watcher when the last one leaves.
  std::function<void()> join(gapWatch& w, const clearWatcher& starter) EXCLUDES(mu_);
  void dispatch(const std::string& channel, const clearNote& note) EXCLUDES(mu_);
  size_t joined() EXCLUDES(mu_);

 private:
  struct running {
    base::cancelFn cancel;
    std::thread thread;
  };
  base::logger& log_;
  base::clockSource& clock_;
  base::Mutex mu_;
  std::map<std::string, std::set<gapWatch*>> subs_ GUARDED_BY(mu_);
  size_t n_ GUARDED_BY(mu_) = 0;
  std::optional<running> watcher_ GUARDED_BY(mu_);
};

}  // namespace halvarine::agent
