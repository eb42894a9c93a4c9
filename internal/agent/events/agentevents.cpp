/*
 * Follows Windows event logs for two kinds of work: the channels of a profile section, each on a
 * thread of the collector, and single plan items, on the caller's thread. Both fill a subscription
 * with their own batch, bookmark file and health callback, and hand it to the one shared
 * subscriber. The collector has one more thread that compares the audit policy with the event ids
 * wanted from the Security channel. Its threads hold a bare pointer to it, so it is cancelled and
 * joined before it is freed. A separate watcher passes on notices of cleared logs.
 */
#include "internal/agent/events/agentevents.h"

#include <boost/json.hpp>

#include "internal/agent/core/config.h"
#include "internal/agent/events/evtapi.h"
#include "internal/agent/events/ldapitem.h"
#include "internal/agent/events/objaudit.h"
#include "internal/agent/plan/paths.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;
namespace plat = halvarine::platform;

namespace {

// Entries that are not integers are dropped without failing the list: [1, "2", 4] gives 1 and 4. A
// missing or non-array value gives an empty list.
std::vector<int64_t> intList(const bj::value* v) {
  std::vector<int64_t> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array())
    if (e.is_int64())
      out.push_back(e.get_int64());
    else if (e.is_uint64())
      out.push_back(int64_t(e.get_uint64()));
  return out;
}

// Zero stands for a missing member and for one of the wrong type alike; decodeEventConfig relies
// on this to put its defaults in place.
int64_t intOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return int64_t(v->get_uint64());
  return 0;
}

}  // namespace

// Only the outer shape is strict: the root and each channel entry must be objects, and "channels",
// when present, an array. A wrong type further in leaves that member empty or 0. A section without
// "channels" decodes to an empty list, which startEvents then declines to run.
std::optional<eventConfig> decodeEventConfig(std::string_view raw) {
  auto v = base::json::parse(raw);
  if (!v || !v->is_object()) return std::nullopt;
  const bj::object& o = v->get_object();
  eventConfig c;
  if (const bj::value* chs = o.if_contains("channels")) {
    if (!chs->is_array()) return std::nullopt;
    for (const auto& e : chs->get_array()) {
      if (!e.is_object()) return std::nullopt;
      const bj::object& co = e.get_object();
      eventChannelConfig ch;
      if (const bj::value* n = co.if_contains("name"); n && n->is_string()) ch.name = std::string(n->get_string());
      ch.event_ids = intList(co.if_contains("event_ids"));
      ch.level_max = intOf(co, "level_max");
      ch.priority_ids = intList(co.if_contains("priority_ids"));
      c.channels.push_back(std::move(ch));
    }
  }
  c.max_rate_per_min = intOf(o, "max_rate_per_min");
  c.health_interval_s = intOf(o, "health_interval_s");
  // Zero and negative settings take the default, then the interval is capped: 0 becomes 3600 s,
  // and 40000000 is cut to 31622400 s (366 days).
  if (c.max_rate_per_min <= 0) c.max_rate_per_min = kDefaultEventRate;
  if (c.health_interval_s <= 0) c.health_interval_s = kDefaultHealthIntervalS;
  c.health_interval_s = std::min(c.health_interval_s, kMaxHealthIntervalS);
  return c;
}

// The member order in the class matters: clears_ and subs_ are built from host_, and subs_ also
// from clears_. The callback keeps this object's address.
agentEvents::agentEvents(std::unique_ptr<eventHost> host)
    : host_(std::move(host)),
      clears_(host_->log(), host_->clock()),
      subs_{*host_, clears_, [this](const base::context& ctx, const clearDispatch& d) { watchLogClears(ctx, d); }} {
  // Before any item runs, and once: the summaries of other agents in this process read it.
  static std::once_flag namer;
  std::call_once(namer, [] { setAuditTrusteeName(accountNameOfSID); });
}

// The explicit stop is needed although the threads are jthreads: dropping events_ alone would join
// them without cancelling the context they wait on, while host_ and subs_ must still be there
// until they end.
agentEvents::~agentEvents() { stopEvents(); }

// Separators cannot stand in a file name, so "Microsoft-Windows-PowerShell/Operational" gives
// "bookmark-Microsoft-Windows-PowerShell_Operational.xml". The prefix keeps these files apart from
// the "item-" files of runEventlog.
std::string eventCollector::bookmarkPath(std::string_view channel) const {
  std::string name(channel);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  return dataFile(dataFile(a.host().dataDir(), "events"), "bookmark-" + name + ".xml");
}

// The old collector is stopped before the new section is looked at, so an empty or undecodable
// section leaves none running.
void agentEvents::startEvents(const base::context& ctx, const std::string& section) {
  stopEvents();
  if (section.empty()) return;
  auto cfg = decodeEventConfig(section);
  if (!cfg || cfg->channels.empty()) return;
  auto c = std::make_unique<eventCollector>(eventCollector{*this, std::move(*cfg), {}, {}});
  auto [cctx, cancel] = base::context::withCancel(ctx);
  c->cancel = cancel;
  if (!host_->dataDir().empty()) (void)ensureDataDir(dataFile(host_->dataDir(), "events"));
  // The heap object keeps its address when its owner is moved into events_, so the threads can go
  // on using this pointer.
  eventCollector* raw = c.get();
  // A thread that cannot start costs only its own channel or the health report; the failure is
  // logged and the others still start.
  auto start = [&](auto fn) {
    try {
      raw->threads.emplace_back(std::move(fn));
    } catch (const std::system_error& e) {
      host_->log().warn("event collector: a thread could not start", {{"err", std::string(e.what())}});
    }
  };
  // Each thread gets its index and context by value. They read cfg without a lock, so it must not
  // change from here on.
  for (size_t i = 0; i < raw->cfg.channels.size(); ++i) start([raw, cctx, i] { raw->runChannel(cctx, i); });
  start([raw, cctx] { raw->healthLoop(cctx); });
  host_->log().info("event collector started",
                    {{"channels", int64_t(raw->cfg.channels.size())}, {"max_rate_per_min", raw->cfg.max_rate_per_min}});
  base::mutexLock g(mu_);
  events_ = std::move(c);
}

// The collector is taken out under the lock but joined outside it, so collecting() need not wait
// for the join. A second caller finds nothing and returns at once, even if the first is still
// joining. A collector thread must not call this, as it would join itself.
void agentEvents::stopEvents() {
  std::unique_ptr<eventCollector> c;
  {
    base::mutexLock g(mu_);
    c = std::move(events_);
  }
  if (!c) return;
  // Cancel comes first: the channel and health threads stop on their context, so joining them
  // before it would wait without end.
  c->cancel();
  c->threads.clear();  // joins them
}

// The subscription holds a bare pointer to the local batch, and ch refers into cfg; both must last
// until runSubscription returns.
void eventCollector::runChannel(const base::context& ctx, size_t index) {
  const eventChannelConfig& ch = cfg.channels[index];
  eventHost& h = a.host();
  eventBatch batch(h, "eventlog", ch.name);
  subscription s;
  s.channel = ch.name;
  s.eventIDs = ch.event_ids;
  s.priorityIDs = ch.priority_ids;
  s.levelMax = ch.level_max;
  s.bookmarkPath = bookmarkPath(ch.name);
  s.ratePerMin = cfg.max_rate_per_min;
  s.batch = &batch;
  std::string name = ch.name;
  s.health = [&h, name](std::string_view status, std::string_view reason, bj::object data,
                        std::optional<obsWindowTimes> window) {
    // No plan item stands behind this report, so its item id is set by hand, for example
    // "channel.Security". When no observation can be begun, the report is dropped.
    auto b = h.beginObs("eventlog_health", nullptr);
    if (!b) return;
    b->doc.planItem = "channel." + name;
    (void)emitSmallVia(h, *b, status, reason, bj::object{{"channel", name}}, std::move(data), window);
  };
  a.subs().runSubscription(ctx, s);
}

// Duplicates are kept: event ids 4624 and 4688 with priority id 4688 give 4624, 4688, 4688, and
// the coverage report then lists 4688 twice.
std::vector<int64_t> eventCollector::auditedIDs() const {
  std::vector<int64_t> ids;
  for (const auto& ch : cfg.channels) {
    if (ch.name != "Security") continue;  // exactly: a "security" channel is followed, not held against the policy
    ids.insert(ids.end(), ch.event_ids.begin(), ch.event_ids.end());
    ids.insert(ids.end(), ch.priority_ids.begin(), ch.priority_ids.end());
  }
  return ids;
}

void eventCollector::healthLoop(const base::context& ctx) {
  // The ids come from the fixed configuration, so one check is enough. With none to compare, the
  // thread only waits for its context to end, and the policy is never read.
  if (auditedIDs().empty()) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lk(mu);
    (void)base::waitUntilDone(ctx, cv, lk, [] { return false; });
    return;
  }
  eventHost& h = a.host();
  auditPolicyWatch w;
  w.every = std::chrono::seconds(cfg.health_interval_s);
  w.poll = kAuditPolicyPoll;
  w.kick = h.auditKick();
  w.read = [&h](const base::context& c) { return h.readAuditPolicy(c); };
  // Coverage is reported for each reading, but the log line is kept for triggers other than the
  // start and the regular interval, so routine readings do not claim a change.
  w.report = [this, &h](const auditPolicyMap* policy, const base::Error* err, std::string_view trigger) {
    if (trigger != kAuditReasonStart && trigger != kAuditReasonInterval)
      h.log().info("AUDIT_POLICY_CHANGED", {{"trigger", std::string(trigger)}});
    auditCoverage(policy, err);
  };
  w.run(ctx);
}

// Sorts the wanted ids into covered, uncovered and unknown, an id being unknown when no
// subcategory is found for it. A failed reading is reported as an error of its own, so it cannot
// pass for a policy that audits nothing.
void eventCollector::auditCoverage(const auditPolicyMap* policy, const base::Error* err) {
  eventHost& h = a.host();
  auto b = h.beginObs("eventlog_health", nullptr);
  if (!b) return;
  b->doc.planItem = "audit_policy";
  const bj::object subject{{"channel", "Security"}};
  if (err || !policy) {
    (void)emitSmallVia(h, *b, "error", "source_unreadable", subject,
                       bj::object{{"error", err ? err->text() : std::string("no audit policy")}}, std::nullopt);
    return;
  }
  bj::array covered, uncovered, unknown;
  for (int64_t id : auditedIDs()) {
    auto sub = auditSubcategoryOfEvent(id);
    if (!sub) {
      unknown.push_back(id);
      continue;
    }
    // An id whose subcategory is empty counts as audited whatever the policy says. Otherwise
    // Success or Failure alone is enough, and a subcategory missing from the policy counts as not
    // audited.
    bool audited = sub->empty();
    if (auto it = policy->find(std::string(*sub)); it != policy->end())
      audited = audited || it->second.Success || it->second.Failure;
    (audited ? covered : uncovered).push_back(id);
  }
  bj::object subcategories;
  for (const auto& [guid, s] : *policy) subcategories[guid] = auditSettingJSON(s);
  // One uncovered id makes the whole report "partial"; unknown ids are listed but leave it "ok".
  bool off = !uncovered.empty();
  (void)emitSmallVia(h, *b, off ? "partial" : "ok", off ? "audit_policy_off" : "", subject,
                     bj::object{{"covered_ids", std::move(covered)},
                                {"uncovered_ids", std::move(uncovered)},
                                {"unknown_ids", std::move(unknown)},
                                {"subcategories", std::move(subcategories)}},
                     std::nullopt);
}

// The health callback keeps a reference to item, and the subscription a bare pointer to the batch
// owned here, so item must outlive this call.
void agentEvents::runEventlog(const base::context& ctx, const planItem& item) {
  subscription s;
  s.channel = item.source ? item.source->channel : std::string();
  // A missing quota, or one below 1, falls back to the default rate, so 0 does not mean "no
  // events".
  s.ratePerMin = item.quota && item.quota->records_per_min >= 1 ? item.quota->records_per_min : kDefaultEventRate;
  if (item.filter && !item.filter->regex.empty()) {
    RE2::Options o;
    o.set_log_errors(false);
    // RE2 does not throw on a bad pattern but answers it through ok(), so the filter is set only
    // from a pattern that compiled.
    auto re = std::make_shared<RE2>(item.filter->regex, o);
    if (re->ok()) s.filter = std::move(re);
  }
  bj::object subject{{"channel", s.channel}};
  if (!item.instance_key.empty()) subject["instance_key"] = item.instance_key;
  // Named after the item's id rather than its channel, so that items following the same channel
  // keep separate bookmarks.
  s.bookmarkPath = dataFile(dataFile(host_->dataDir(), "events"), "item-" + fileSafeName(item.id) + ".xml");
  if (!host_->dataDir().empty()) (void)ensureDataDir(dataFile(host_->dataDir(), "events"));
  auto batch = newItemEventBatch(*host_, s.channel, item);
  if (item.source) {
    s.eventIDs = item.source->event_ids;
    s.providers = item.source->providers;
  }
  s.batch = batch.get();
  eventHost& h = *host_;
  s.health = [&h, &item, subject](std::string_view status, std::string_view reason, bj::object data,
                                  std::optional<obsWindowTimes> window) {
    auto b = h.beginObs(item.kind, &item);
    if (!b) return;
    (void)emitSmallVia(h, *b, status, reason, subject, std::move(data), window);
  };
  subs_.runSubscription(ctx, s);
}

void agentEvents::runLDAP(const base::context& ctx, const planItem& item, const grant::Set&) {
  // The qualified name is needed: a plain runLDAP would find this member instead of the free
  // function. The grants are not passed on.
  agent::runLDAP(*host_, ctx, item);
}

void agentEvents::runObjectAudit(const base::context& ctx, const planItem& item, const grant::Set& grants) {
  agent::runObjectAudit(*host_, ctx, item, grants);
}

// Sees only clears that happen after it subscribes. It runs until the context ends, or returns
// early when subscribing or reading fails.
void agentEvents::watchLogClears(const base::context& ctx, const clearDispatch& dispatch) {
  auto signal = std::make_shared<plat::autoResetEvent>();
  auto sub = evtSubscribe(signal, "System", "*[System[Provider[@Name='Microsoft-Windows-Eventlog'] and EventID=104]]",
                          0, plat::kEvtSubscribeToFutureEvents);
  if (!sub) {
    host_->log().warn("log-cleared watch", {{"err", sub.error()}});
    return;
  }
  evtOwned owned(*sub);
  std::vector<evtHandle> handles(16, 0);
  while (!ctx.done()) {
    (void)plat::waitAny(ctx, {signal}, kSignalWait);
    // The signal resets itself after one wake, which may stand for several events, so the queue is
    // drained before the next wait. The wait's result is not looked at: a timeout leads to a read
    // as well.
    for (;;) {
      auto n = evtNext(owned.get(), handles, 0);
      if (!n) {
        // This code is taken as nothing to read for now and leads back to the wait; other errors
        // end the watch.
        if (evtErrno(n.error()) == plat::kErrorInvalidOperation) break;
        host_->log().warn("log-cleared watch", {{"err", n.error()}});
        return;
      }
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) {
        // The slot is zeroed as the handle passes to its owner, so each handle has one owner on
        // the skipping paths below too, and no old handle stays in the array.
        evtOwned ev(std::exchange(handles[i], 0));
        auto xml = evtRender(ev.get(), plat::kEvtRenderEventXml);
        if (!xml) continue;
        auto e = parseEvent(*xml, "System", host_->clock().now());
        if (!e) continue;
        std::string ch = clearedChannel(*e);
        if (ch.empty()) continue;
        // A time that does not parse does not hold the notice back; it goes out with the zero time
        // instead.
        auto at = base::parseRFC3339(e->EventTime);
        host_->log().info("event log cleared", {{"channel", ch}, {"record_id", e->RecordID}});
        dispatch(ch, clearNote{at ? *at : base::zeroTime(), e->RecordID, "system_104"});
      }
      // A short read ends the drain: 40 waiting events come as 16, 16 and 8, and the 8 stops it.
      // With 32, a third read is needed to find none left.
      if (*n < handles.size()) break;
    }
  }
}

}  // namespace halvarine::agent
