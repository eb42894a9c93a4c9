#include "internal/agent/plan/runner.h"

#include <openssl/evp.h>

#include <algorithm>

#include <boost/json.hpp>

#include "internal/agent/osquery/inputs.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;
using namespace std::chrono_literals;

// ---- stamp ----

bool itemStamp::commit(const std::function<void()>& step) {
  base::readerMutexLock g(mu_);
  if (abandoned_.load()) return false;
  step();
  return true;
}

void itemStamp::abandon() {
  base::writerMutexLock g(mu_);
  abandoned_.store(true);
}

bool commitUnder(const planItem& item, const std::function<void()>& step) {
  if (!item.stamp) {
    step();
    return true;
  }
  return item.stamp->commit(step);
}

// ---- digest and spread ----

namespace {

void putText(bj::object& o, std::string_view k, const std::string& v) { o.emplace(k, v); }

bj::array texts(const std::vector<std::string>& v) {
  bj::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

bj::value predicateJSON(const predicate& p) {
  bj::object o;
  o.emplace("field", p.field);
  o.emplace("op", p.op);
  if (p.value) o.emplace("value", *p.value);
  bj::array vs;
  for (const auto& v : p.values) vs.push_back(v);
  o.emplace("values", std::move(vs));
  bj::array of;
  for (const auto& c : p.of) of.push_back(predicateJSON(c));
  o.emplace("of", std::move(of));
  return o;
}

bj::value sourceJSON(const planSource& s) {
  bj::object o;
  putText(o, "kind", s.kind);
  o.emplace("paths", texts(s.paths));
  putText(o, "read", s.read);
  o.emplace("recursive", s.recursive);
  o.emplace("list", s.list);
  putText(o, "after", s.after);
  o.emplace("exclude", texts(s.exclude));
  o.emplace("limits", bj::object{{"max_file_bytes", s.limits.max_file_bytes}, {"max_files", s.limits.max_files}});
  o.emplace("privacy",
            bj::object{{"secret_file", s.privacy.secret_file}, {"extra_masks", texts(s.privacy.extra_masks)}});
  putText(o, "format", s.format);
  putText(o, "log_syntax", s.log_syntax);
  putText(o, "log_format", s.log_format);
  putText(o, "time_format", s.time_format);
  putText(o, "query", s.query);
  putText(o, "probe_id", s.probe_id);
  o.emplace("params", s.params);
  putText(o, "process_path", s.process_path);
  if (s.ldap) {
    o.emplace("ldap", bj::object{{"base", s.ldap->base},
                                 {"scope", s.ldap->scope},
                                 {"filter", s.ldap->filter},
                                 {"attributes", texts(s.ldap->attributes)},
                                 {"max_entries", s.ldap->max_entries},
                                 {"decode_sd", s.ldap->decode_sd}});
  }
  o.emplace("keys", texts(s.keys));
  o.emplace("values", texts(s.values));
  putText(o, "channel", s.channel);
  bj::array ids;
  for (auto id : s.event_ids) ids.emplace_back(id);
  o.emplace("event_ids", std::move(ids));
  o.emplace("providers", texts(s.providers));
  o.emplace("units", texts(s.units));
  o.emplace("identifiers", texts(s.identifiers));
  if (s.priority_max) o.emplace("priority_max", *s.priority_max);
  putText(o, "transport", s.transport);
  putText(o, "pattern", s.pattern);
  o.emplace("max_lines", s.max_lines);
  o.emplace("presence_only", s.presence_only);
  o.emplace("port", s.port);
  putText(o, "protocol", s.protocol);
  putText(o, "http_path", s.http_path);
  putText(o, "sni", s.sni);
  putText(o, "address", s.address);
  o.emplace("body", s.body);
  putText(o, "sample", s.sample);
  putText(o, "socket", s.socket);
  return o;
}

}  // namespace

std::string itemDigest(const planItem& it) {
  bj::object o;
  putText(o, "id", it.id);
  putText(o, "publisher", it.publisher);
  putText(o, "pack", it.pack);
  o.emplace("pack_version", 0);
  putText(o, "watch_point", it.watch_point);
  putText(o, "instance_key", it.instance_key);
  putText(o, "kind", it.kind);
  putText(o, "source_ref", it.source_ref);
  if (it.source) o.emplace("source", sourceJSON(*it.source));
  o.emplace("schedule", bj::object{{"interval_s", it.schedule.interval_s}, {"on_change", it.schedule.on_change}});
  putText(o, "principal", it.principal);
  o.emplace("operations", texts(it.operations));
  if (it.hash_max_bytes) o.emplace("hash_max_bytes", *it.hash_max_bytes);
  o.emplace("actions", texts(it.actions));
  if (it.filter) {
    bj::object f;
    f.emplace("regex", it.filter->regex);
    if (it.filter->where) f.emplace("where", predicateJSON(*it.filter->where));
    bj::array cs;
    for (const auto& c : it.filter->count)
      cs.emplace_back(bj::object{{"name", c.name}, {"regex", c.regex}, {"by", c.by}});
    f.emplace("count", std::move(cs));
    o.emplace("filter", std::move(f));
  }
  o.emplace("max_records", it.max_records);
  o.emplace("summary", it.summary);
  putText(o, "template", it.template_);
  if (it.included_from)
    o.emplace("included_from", bj::object{{"item", it.included_from->item}, {"depth", it.included_from->depth}});
  o.emplace("read_with", texts(it.read_with));
  if (it.quota)
    o.emplace("quota",
              bj::object{{"records_per_min", it.quota->records_per_min}, {"bytes_per_day", it.quota->bytes_per_day}});
  std::string text = bj::serialize(o);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

base::duration spreadDelay(std::string_view id, base::duration interval, base::duration window) {
  base::duration w = std::min({window, kSpreadMax, interval});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(w).count();
  if (ms <= 0) return 0ms;
  uint32_t h = 2166136261u;
  for (unsigned char c : id) {
    h ^= c;
    h *= 16777619u;
  }
  return std::chrono::milliseconds(h % static_cast<uint64_t>(ms));
}

// ---- worker ----

base::Result<std::jthread> itemRunners::startThread(std::function<void()> fn) {
  try {
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    return base::fail(e.what());
  }
}

itemWorker::~itemWorker() = default;  // the jthreads join

void itemWorker::runNow() {
  {
    base::mutexLock g(mu_);
    if (!periodic_ || now_) return;
    now_ = true;
  }
  cv_.notify_all();
}

void itemWorker::readBatch(std::string batchAt) {
  {
    base::mutexLock g(mu_);
    if (!periodic_ || batch_) return;
    batch_ = std::move(batchAt);
  }
  cv_.notify_all();
}

void itemWorker::changed() {
  {
    base::mutexLock g(mu_);
    if (!periodic_ || change_) return;
    change_ = true;
  }
  cv_.notify_all();
}

bool itemWorker::periodic() {
  base::mutexLock g(mu_);
  return periodic_;
}

bool itemWorker::requestWaiting() {
  base::mutexLock g(mu_);
  return now_ || batch_ || change_;
}

bool itemWorker::wait(base::clockSource& clock, base::Time deadline) {
  auto [dctx, cancel] = base::context::withDeadline(base::context::background(clock), deadline);
  base::mutexLock lk(mu_);
  auto w = base::waitUntilDone(dctx, ended_, lk, [this]() REQUIRES(mu_) { return threads_ == 0; });
  cancel();
  return w == base::Wait::ready || threads_ == 0;
}

// ---- runner ----

planRunner::planRunner(base::logger& log, itemRunners& runners, const base::context& parent,
                       std::shared_ptr<const grant::Set> grants, std::string grantsFP, grant::quotaBook& quota,
                       readGate* gate, std::atomic<int64_t>& abandoned)
    : log_(log),
      runners_(runners),
      ctx_(base::context::background(parent.clock())),
      grants_(std::move(grants)),
      grantsFP_(std::move(grantsFP)),
      quota_(quota),
      gate_(gate),
      abandoned_(abandoned) {
  auto [c, cancel] = base::context::withCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

planRunner::~planRunner() {
  cancel_();
  // Workers (also abandoned ones) join their threads as they go.
  base::mutexLock g(mu_);
  workers_.clear();
}

int64_t planRunner::planVersion() {
  base::mutexLock g(mu_);
  return plan_ ? plan_->version : 0;
}

std::vector<std::string> planRunner::workerIDs() {
  base::mutexLock g(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, w] : workers_) ids.push_back(id);
  return ids;
}

std::vector<planItem> planRunner::workerItems() {
  base::mutexLock g(mu_);
  std::vector<planItem> out;
  out.reserve(workers_.size());
  for (const auto& [id, w] : workers_) out.push_back(w->it);
  return out;
}

bool planRunner::withinRoots(const std::string& path, const planItem& item) const {
  // The grant set is fixed for the runner's life: read without its lock.
  const grant::Grant* g = grants_ ? grants_->find(item.publisher) : nullptr;
  return g && g->WithinRoots(path);
}

std::vector<std::string> planRunner::itemIDs() {
  base::mutexLock g(mu_);
  std::vector<std::string> ids;
  if (!plan_) return ids;
  for (const auto& it : plan_->items)
    if (items_.contains(it.id)) ids.push_back(it.id);
  return ids;
}

std::shared_ptr<itemWorker> planRunner::worker(const std::string& id) {
  base::mutexLock g(mu_);
  auto it = workers_.find(id);
  return it == workers_.end() ? nullptr : it->second;
}

planRunner::applied planRunner::apply(const sensorPlan& plan, const std::vector<planItem>& items) {
  applied out;
  std::map<std::string, std::string> digests;
  std::map<std::string, int64_t> packs;
  std::map<std::string, std::shared_ptr<itemWorker>> workers;
  std::vector<std::shared_ptr<itemWorker>> stopList;
  std::vector<planItem> startList;
  bool hadPlan;
  std::map<std::string, std::string> oldDigests;
  std::map<std::string, int64_t> oldPacks;
  std::map<std::string, std::shared_ptr<itemWorker>> oldWorkers;
  {
    base::mutexLock g(mu_);
    hadPlan = plan_.has_value();
    oldDigests = items_;
    oldPacks = packs_;
    oldWorkers = workers_;
  }
  for (const auto& src : items) {
    planItem item = src;
    std::string d = itemDigest(item);
    digests[item.id] = d;
    packs[item.id] = item.pack_version;
    if (hadPlan) item.firstSpread = kLaterSpread;
    auto w = oldWorkers.find(item.id);
    auto od = oldDigests.find(item.id);
    if (od != oldDigests.end() && od->second == d) {
      auto op = oldPacks.find(item.id);
      if (op == oldPacks.end() || op->second != item.pack_version) {
        out.rerun.push_back(item);
        if (w != oldWorkers.end()) w->second->runNow();
      }
      if (w != oldWorkers.end()) {
        if (auto* st = dynamic_cast<itemStamp*>(w->second->it.stamp.get())) {
          st->plan.store(item.planVersion);
          st->pack.store(item.pack_version);
        }
        workers[item.id] = w->second;
      }
      out.unchanged++;
      continue;
    }
    if (w != oldWorkers.end()) stopList.push_back(w->second);
    startList.push_back(std::move(item));
    out.changed++;
  }
  for (const auto& [id, d] : oldDigests) {
    if (digests.count(id)) continue;
    if (auto w = oldWorkers.find(id); w != oldWorkers.end()) stopList.push_back(w->second);
    out.removed++;
  }
  stopWorkers(stopList);
  for (const auto& w : stopList) dropRerun(w->it.id);
  for (const auto& item : startList) {
    auto w = start(item);
    if (w) {
      if (*w) workers[item.id] = std::move(*w);
      continue;
    }
    // Not recorded as running: the next plan that names the item tries it again.
    digests.erase(item.id);
    packs.erase(item.id);
    out.changed--;
    planRejection r{item.id, item.publisher, "quota_exceeded",
                    "the item's worker could not start: " + w.error().text()};
    log_.warn("PLAN_ITEM_REFUSED",
              {{"item", r.item}, {"publisher", r.publisher}, {"reason", r.reason_code}, {"detail", r.detail}});
    out.refused.push_back(std::move(r));
  }
  {
    base::mutexLock g(mu_);
    plan_ = plan;
    items_ = std::move(digests);
    packs_ = std::move(packs);
    // A stopped worker that was given up stays here (unreachable by id) until the runner goes,
    // so its threads are joined and never left behind.
    for (auto& w : stopList)
      if (w->it.stamp->isAbandoned()) graveyard_.push_back(w);
    workers_ = std::move(workers);
  }
  return out;
}

base::Status planRunner::spawn(const std::shared_ptr<itemWorker>& w, std::function<void()> fn) {
  itemWorker* raw = w.get();
  auto ended = [raw] {
    base::mutexLock g(raw->mu_);
    raw->threads_--;
    raw->ended_.notify_all();
  };
  {
    base::mutexLock g(raw->mu_);
    raw->threads_++;
  }
  auto t = runners_.startThread([fn = std::move(fn), ended] {
    fn();
    ended();
  });
  if (!t) {
    ended();
    return std::unexpected(t.error());
  }
  raw->own_.push_back(std::move(*t));
  return base::ok();
}

base::Result<std::shared_ptr<itemWorker>> planRunner::start(const planItem& src) {
  planItem item = src;
  item.book = quota_.of(grants_->find(item.publisher));
  item.stamp = std::make_shared<itemStamp>(item.planVersion, item.pack_version);
  auto [wctx, cancel] = base::context::withCancel(ctx_);
  // A worker whose threads did not all start is stopped as any other, and never waited for
  // beyond the shared deadline.
  auto failed = [this, &item](const std::shared_ptr<itemWorker>& w,
                              const base::Error& err) -> base::Result<std::shared_ptr<itemWorker>> {
    dropRerun(item.id);
    stopWorkers({w});
    if (w->it.stamp->isAbandoned()) {
      base::mutexLock g(mu_);
      graveyard_.push_back(w);
    }
    return std::unexpected(err);
  };
  if (runners_.ownThread(item.kind)) {
    auto w = std::make_shared<itemWorker>(item, cancel);
    auto changed = [this](const std::vector<std::string>& paths) { filesChanged(paths); };
    if (auto st = spawn(w, [this, wctx, item, changed] { runners_.runThread(wctx, item, *grants_, changed); }); !st)
      return failed(w, st.error());
    return w;
  }
  if (!runners_.periodic(item.kind)) {
    cancel();
    return std::shared_ptr<itemWorker>();
  }
  auto w = std::make_shared<itemWorker>(item, cancel);
  {
    base::mutexLock g(w->mu_);
    w->periodic_ = true;
  }
  // A registry source gets its change signals from the registry sensors' own trigger.
  bool registry = item.source && item.source->kind == "registry";
  if (item.schedule.on_change && registry) {
    auto trigger = [this, wctx, raw = w.get(), item] {
      runners_.registryTrigger(wctx, item, [raw] { raw->changed(); });
    };
    if (auto st = spawn(w, trigger); !st) return failed(w, st.error());
  } else if (item.schedule.on_change && registerRerun(item, w)) {
    if (auto st = spawn(w, [wctx, raw = w.get(), item] { pollReads(wctx, *raw, item); }); !st)
      return failed(w, st.error());
  }
  if (auto st = spawn(w, [this, wctx, raw = w.get(), item] { loop(wctx, *raw, item); }); !st)
    return failed(w, st.error());
  return w;
}

bool planRunner::registerRerun(const planItem& item, const std::shared_ptr<itemWorker>& w) {
  readPaths rp = itemReadPaths(item);
  if (rp.files.empty() && rp.dirs.empty()) return false;
  rerunTarget t{w, std::move(rp.files), std::move(rp.dirs)};
  base::mutexLock g(mu_);
  reruns_[item.id] = std::move(t);
  return true;
}

void planRunner::dropRerun(const std::string& id) {
  base::mutexLock g(mu_);
  reruns_.erase(id);
}

std::vector<std::string> planRunner::rerunIDs() {
  base::mutexLock g(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, t] : reruns_) ids.push_back(id);
  return ids;
}

void planRunner::watchOsqueryInputs(const std::vector<planItem>& items,
                                    std::function<void(const std::vector<std::string>&)> callback) {
  std::vector<osqWatch> watches = osqueryWatches(items);
  std::jthread older;  // joined here, outside the lock: it ended a plan application ago
  base::mutexLock g(mu_);
  if (osqWatchStop_) osqWatchStop_();
  osqWatchStop_ = nullptr;
  older = std::exchange(osqWatchEnded_, std::move(osqWatch_));
  if (watches.empty()) return;
  auto [ctx, stop] = base::context::withCancel(ctx_);
  auto t = runners_.startThread([ctx, watches = std::move(watches), callback = std::move(callback)] {
    pollOsqueryInputs(ctx, watches, callback, kOsqueryInputPoll);
  });
  if (!t) {
    stop();
    log_.warn("osquery input watch not started; on-change osquery items run at their intervals only",
              {{"err", t.error()}});
    return;
  }
  osqWatch_ = std::move(*t);
  osqWatchStop_ = stop;
}

void planRunner::filesChanged(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  base::mutexLock g(mu_);
  for (const auto& [id, t] : reruns_) {
    if (!t.matches(paths)) continue;
    if (auto w = t.kick.lock()) w->changed();
  }
}

void planRunner::runNow(const std::vector<std::string>& ids) {
  base::mutexLock g(mu_);
  for (const auto& id : ids)
    if (auto it = workers_.find(id); it != workers_.end()) it->second->runNow();
}

void planRunner::runProbesNow() {
  base::mutexLock g(mu_);
  for (auto& [id, w] : workers_) {
    if (w->it.kind == "probe" || (w->it.source && w->it.source->kind == "probe")) w->runNow();
  }
}

std::vector<std::string> planRunner::readBatch(const std::vector<std::string>& ids, const std::string& batchAt) {
  std::vector<std::string> others;
  base::mutexLock g(mu_);
  for (const auto& id : ids) {
    auto it = workers_.find(id);
    if (it != workers_.end() && it->second->periodic())
      it->second->readBatch(batchAt);
    else
      others.push_back(id);
  }
  return others;
}

void planRunner::loop(const base::context& ctx, itemWorker& w, planItem item) {
  base::clockSource& clock = ctx.clock();
  base::duration interval = item.schedule.interval();
  base::duration window = item.firstSpread > 0s ? item.firstSpread : kSpreadMax;
  base::Time next = clock.now() + spreadDelay(item.id, interval, window);
  std::optional<base::Time> last;
  bool pendingChange = false;
  bool registry = item.source && item.source->kind == "registry";
  std::string batchAt;
  for (;;) {
    bool now = false, change = false;
    std::optional<std::string> batch;
    {
      base::mutexLock lk(w.mu_);
      auto pred = [&w]() REQUIRES(w.mu_) { return w.now_ || w.batch_ || w.change_; };
      base::duration left = next - clock.now();
      base::Wait r =
          left > 0s ? base::waitFor(ctx, w.cv_, lk, left, pred) : (pred() ? base::Wait::ready : base::Wait::timeout);
      if (ctx.done()) return;
      if (r == base::Wait::ready) {
        // One request at a time; none has priority over another.
        if (w.batch_) {
          batch = std::move(w.batch_);
          w.batch_.reset();
        } else if (w.now_) {
          now = true;
          w.now_ = false;
        } else {
          change = true;
          w.change_ = false;
        }
      }
    }
    base::Time t = clock.now();
    if (batch) {
      batchAt = std::move(*batch);
      next = t;
      continue;
    }
    if (now) {
      base::duration d = spreadDelay(item.id, interval, kLaterSpread);
      if (t + d < next) next = t + d;
      continue;
    }
    if (change) {
      base::Time r = rerunAt(t, last);
      if (r < next) {
        next = r;
        pendingChange = true;
      }
      continue;
    }
    if (t < next) continue;
    // Timer.
    if (pendingChange && !registry) {
      waitSettled(ctx, item);
      if (ctx.done()) return;
      t = clock.now();
    }
    if (auto refused = grant::take(item.book, t)) {
      log_.warn("QUOTA_DEFERRED", {{"item", item.id}, {"publisher", item.publisher}, {"quota", *refused}});
      next = t + kQuotaRetry;
      pendingChange = false;
      continue;
    }
    auto slot = enterGate(gate_, ctx);
    if (!slot.ok) return;
    planItem run = item;
    run.batchAt = batchAt;
    run.startedAt = clock.now();
    run.waited = slot.waited;
    // The worker keeps the release too: given up at the stop deadline, it gives the slot back
    // at once, and a run stuck on a hung share holds no read of the others.
    {
      base::mutexLock g(w.mu_);
      w.slot_ = slot.release;
    }
    struct releaser {
      itemWorker& w;
      std::function<void()>& f;
      ~releaser() {
        {
          base::mutexLock g(w.mu_);
          w.slot_ = nullptr;
        }
        f();
      }
    } rel{w, slot.release};
    runners_.runItemKind(ctx, run, *grants_);
    last = clock.now();
    next = *last + interval;
    pendingChange = false;
    batchAt.clear();
  }
}

void planRunner::stopWorkers(const std::vector<std::shared_ptr<itemWorker>>& ws) {
  if (ws.empty()) return;
  for (const auto& w : ws) w->cancel();
  base::clockSource& clock = ctx_.clock();
  base::Time deadline = clock.now() + kWorkerStopGrace;
  for (const auto& w : ws) {
    if (w->wait(clock, deadline)) continue;
    w->it.stamp->abandon();
    std::function<void()> slot;
    {
      base::mutexLock g(w->mu_);
      slot = std::move(w->slot_);
      w->slot_ = nullptr;
    }
    if (slot) slot();
    abandoned_.fetch_add(1);
    log_.warn("item worker did not stop in time; abandoned",
              {{"item", w->it.id}, {"kind", w->it.kind}, {"waited", kWorkerStopGrace}});
  }
}

bool planRunner::holdsAbandoned() {
  base::mutexLock g(mu_);
  if (!graveyard_.empty()) return true;
  for (const auto& [id, w] : workers_)
    if (w->it.stamp->isAbandoned()) return true;
  return false;
}

void planRunner::stop() {
  cancel_();
  std::vector<std::shared_ptr<itemWorker>> ws;
  {
    base::mutexLock g(mu_);
    for (const auto& [id, w] : workers_) ws.push_back(w);
  }
  stopWorkers(ws);
}

}  // namespace halvarine::agent
