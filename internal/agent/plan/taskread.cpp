/*
 * Turns a task's arguments into an admitted plan item and reads it once, or repeatedly on a thread
 * of its own until the task expires or is cancelled. A watch passes from startWatch or
 * restoreWatches through startIn to loop, and ends in endWatch, which reports it and erases its
 * record. Three pieces of state must agree: the runner's running book, the live count and the
 * stored watch book. An id enters the running book before its watch starts and leaves it after its
 * record is settled, which keeps a concurrent restore from starting it twice.
 */
#include "internal/agent/plan/taskread.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/plan/admit.h"
#include "internal/agent/plan/grants.h"
#include "internal/agent/plan/runner.h"
#include "internal/agent/plan/tasks.h"
#include "internal/agent/spool/agentobs.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;
using base::duration;
using base::Time;

namespace {

// The publisher whose grant bounds these tasks; taskItem also stamps it on the item.
constexpr const char* kKyv = "kyv";
// A period this long is past any task's expiry; the bound only keeps the arithmetic in range.
constexpr int64_t kLongestPeriodS = int64_t(100) * 365 * 86'400;

// Shares the core instead of copying it, so that countSent raises the very counter readOnce
// compares before and after a reading.
struct coreTask final : obsTask {
  explicit coreTask(std::shared_ptr<taskCore> c) : core(std::move(c)) {}
  std::string id() override { return core->task_id; }
  std::string type() override { return core->type; }
  std::string requester() override { return core->requested_by; }
  void countSent() override { core->sent.fetch_add(1); }
  std::shared_ptr<taskCore> core;
};

// Drops the fraction: 15.9 seconds are stored as 15, so a resumed watch never gains time by the
// rounding.
int64_t wholeSeconds(duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Takes integers only: 1.5, "x" or a number beyond int64 gives nullopt, and decodeWatchBook then
// leaves out the whole record.
std::optional<int64_t> intOf(std::string_view raw) {
  auto v = base::json::parse(raw);
  if (!v || !v->is_int64()) return std::nullopt;
  return v->get_int64();
}

}  // namespace

std::vector<std::string> taskReadKinds(const std::set<std::string, std::less<>>& built) {
  static const char* const table[] = {"config",    "ldap",         "effective_access", "log_reader",
                                      "registry",  "registry_acl", "object_audit",     "probe",
                                      "file_meta", "file_grep",    "local_probe"};
  std::vector<std::string> out;
  for (const char* k : table)
    if (built.contains(k)) out.emplace_back(k);
  return out;
}

std::set<std::string, std::less<>> builtItemKinds(const Agent& a) {
  std::set<std::string, std::less<>> out;
  for (auto* s : a.services()) {
    if (!s || !s->inBuild()) continue;
    for (auto& k : s->sensors()) out.insert(k);
  }
  return out;
}

std::shared_ptr<obsTask> obsTaskOf(std::shared_ptr<taskCore> core) {
  if (!core) return nullptr;
  return std::make_shared<coreTask>(std::move(core));
}

std::string encodeWatchBook(const std::map<std::string, watchRecord>& book) {
  // Written by hand: the task's core must stay the bytes it was signed as.
  std::string out = "{";
  for (const auto& [id, rec] : book) {
    // The opening brace is one character, so a longer text already holds a record and needs a
    // comma.
    if (out.size() > 1) out += ',';
    out += bj::serialize(bj::value(id));
    out += R"(:{"task":)";
    out += encodeTaskWire(rec.task);
    out += fmt::format(R"(,"remaining_s":{},"runs":{}}})", rec.remaining_s, rec.runs);
  }
  out += '}';
  return out;
}

std::map<std::string, watchRecord> decodeWatchBook(std::string_view text) {
  std::map<std::string, watchRecord> book;
  auto members = rawMembers(text);
  if (!members) return book;
  for (const auto& [id, raw] : *members) {
    auto fields = rawMembers(raw);
    if (!fields) continue;
    // A missing remaining_s or runs stays 0, and a remaining time of 0 makes restoreWatches end
    // the watch as expired. A missing task drops the record.
    watchRecord rec;
    bool haveTask = false, ok = true;
    for (const auto& [name, value] : *fields) {
      if (name == "task") {
        auto w = decodeTaskWire(value);
        if (!w) {
          ok = false;
          break;
        }
        rec.task = std::move(*w);
        haveTask = true;
      } else if (name == "remaining_s" || name == "runs") {
        auto n = intOf(value);
        if (!n) {
          ok = false;
          break;
        }
        (name == "runs" ? rec.runs : rec.remaining_s) = *n;
      }
    }
    if (ok && haveTask) book[id] = std::move(rec);
  }
  return book;
}

// The floor comes last, so an expiry already past gives 0 with or without a cap. With 40 seconds
// to the expiry, a cap of 15 gives 15 and a cap of -1 gives 40.
duration watchRemaining(Time expiry, duration cap, Time now) {
  duration d = expiry - now;
  if (cap >= duration::zero()) d = std::min(d, cap);
  return std::max(d, duration::zero());
}

// ---- the task runner's book of running tasks, as the watches use it ----

bool taskRunner::enterRunning(const std::string& taskId, base::cancelFn cancel) {
  base::mutexLock g(mu_);
  // An id already present keeps its first cancel function, and the false result tells the caller
  // to back off.
  return running_.emplace(taskId, std::move(cancel)).second;
}

void taskRunner::leaveRunning(const std::string& taskId) {
  base::mutexLock g(mu_);
  running_.erase(taskId);
}

// ---- reads and watches ----

taskReads::taskReads(Agent& a, taskRunner& tasks, grantState* grants, itemRunners& items)
    : a_(a), tasks_(tasks), grants_(grants), items_(items) {}

// The loops use this object's members, so they must be over before it goes. Cancel their contexts
// first, or this waits for the watches to run out.
taskReads::~taskReads() { join(); }

void taskReads::join() { loops_.joinAll(); }

std::string taskReads::bookPath() const { return dataFile(dataFile(a_.DataDir, "tasks"), "watch.json"); }

// Checks run from the arguments to the item kind, the task type's grant and last the full
// admission; the first failure sets err, and the rest of the result is then not to be used.
taskReads::taskItemResult taskReads::taskItem(const taskCore& core) {
  taskItemResult r;
  bj::value itemJSON;
  int64_t everyS = 0;
  auto st = base::json::binder()
                .raw("item", itemJSON)
                .integer("every_s", everyS)
                .decode(std::string_view(core.args), base::json::parseMode::lenient);
  if (st && !itemJSON.is_null()) st = decodeItem(itemJSON, r.item, false);
  if (!st) {
    r.err = taskError("invalid_value", "args: " + st.error().text());
    return r;
  }
  auto built = builtItemKinds(a_);
  auto kinds = taskReadKinds(built);
  if (std::find(kinds.begin(), kinds.end(), r.item.kind) == kinds.end()) {
    r.err = taskError("capability_missing",
                      fmt::format("a {} task cannot make a {} read", core.type, base::goQuote(r.item.kind)));
    return r;
  }
  // One snapshot serves both grant checks below, so a grant replaced meanwhile cannot be half
  // applied.
  auto set = grants_ ? grants_->current() : std::make_shared<const grant::Set>();
  if (!set->TaskAllowed(kKyv, core.type)) {
    r.err = taskError("permission_boundary", core.type + " is outside the grant's tasks");
    return r;
  }
  // Whatever id and publisher the arguments carried are overwritten before itemReason runs, so
  // admission judges the item under this publisher. endWatch drops the revision numbers by the
  // same id.
  r.item.id = "task/" + core.task_id;
  r.item.publisher = kKyv;
  r.item.task = std::make_shared<taskCore>(core);
  admissionEnv env;
  env.builtKinds = std::move(built);
  env.probes = a_.probes->admission();
  if (auto [code, detail] = itemReason(r.item, *set, {}, env); !code.empty()) {
    r.err = taskError(code, detail);
    return r;
  }
  everyS = std::min(everyS, kLongestPeriodS);
  // An every_s of 5 becomes 10 seconds, 120 stays 120, and 0, a negative number or none gives 60.
  r.every = std::max<duration>(everyS > 0 ? std::chrono::seconds(everyS) : kWatchPeriod, kShortestWatchPeriod);
  return r;
}

int64_t taskReads::readOnce(const base::context& ctx, const taskCore&, const planItem& item) {
  auto slot = enterGate(grants_ ? &grants_->gate : nullptr, ctx);
  // The context ended before a slot came free: nothing was read, so nothing was emitted.
  if (!slot.ok) return 0;
  // The counter runs on over all readings of a watch, so only the difference belongs to this one:
  // 3 before and 4 after gives 1.
  uint32_t before = item.task ? item.task->sent.load() : 0;
  // The start and waiting times belong to one run, so they go on a copy; its task pointer still
  // leads to the same counter.
  planItem run = item;
  run.startedAt = a_.clock.now();
  run.waited = slot.waited;
  // Fetched anew for each reading and after the wait for a slot, so a grant changed during a watch
  // reaches its next reading.
  auto set = grants_ ? grants_->current() : std::make_shared<const grant::Set>();
  items_.runItemKind(ctx, run, *set);
  slot.release();
  return item.task ? int64_t(item.task->sent.load() - before) : 0;
}

std::pair<bool, std::optional<base::Error>> taskReads::execRead(const base::context& ctx, const taskCore& core) {
  auto r = taskItem(core);
  if (r.err) return {false, r.err};
  return {readOnce(ctx, core, r.item) > 0, std::nullopt};
}

void taskReads::startWatch(const base::context& ctx, const taskCore& core, const taskWire& wire, duration cap,
                           int64_t runs) {
  auto [c, cancel] = base::context::withCancel(ctx);
  // Entered in the running book at once, so a second start of the same watch finds it there.
  if (!tasks_.enterRunning(core.task_id, cancel)) {
    cancel();
    return;
  }
  startIn({c, cancel}, core, wire, cap, runs);
}

// Expects the id to be in the running book already. From here each way out must leave that book
// and cancel the context: the failures do it here, a started watch at the end of loop.
void taskReads::startIn(slot s, const taskCore& core, const taskWire& wire, duration cap, int64_t runs) {
  Time now = a_.clock.now();
  auto exp = base::parseRFC3339(core.expires_at);
  // An expiry that does not parse counts as now, which leaves no time and ends the watch as
  // expired.
  duration remaining = watchRemaining(exp ? *exp : now, cap, now);
  auto ti = taskItem(core);
  bool admitted = false;
  {
    // Test and increment share one lock; apart, two starts that both saw 7 live watches would make
    // 9.
    base::mutexLock g(watches_.mu);
    if (!ti.err && remaining > duration::zero() && watches_.live < kMostWatches) {
      ++watches_.live;
      admitted = true;
    }
  }
  // Handled after the lock is released, because endWatch reaches saveWatch, which takes the same
  // lock.
  if (!admitted) {
    if (ti.err)
      endWatch(core, "refused", "error", taskReason(*ti.err), ti.err->text(), runs);
    else if (remaining <= duration::zero())
      endWatch(core, "expired", "ok", "", "", runs);
    else
      endWatch(core, "refused", "error", "quota_exceeded", "too many watches are running on this agent", runs);
    tasks_.leaveRunning(core.task_id);
    s.cancel();
    return;
  }
  // Stored before the thread starts. Stored afterwards, it could overwrite a newer record of the
  // loop or bring back one the loop had already erased.
  saveWatch(core.task_id, watchRecord{wire, wholeSeconds(remaining), runs});
  // Taken before ti.item is moved into the closure, which empties the item's own pointer.
  auto shared = ti.item.task;
  auto started = loops_.start([this, s, shared, wire, item = std::move(ti.item), every = ti.every, remaining, runs] {
    loop(s, shared, wire, item, every, remaining, runs);
  });
  // Undoes the admission: the live count goes back, and endWatch erases the record just stored.
  if (!started) {
    {
      base::mutexLock g(watches_.mu);
      --watches_.live;
    }
    endWatch(core, "refused", "error", "quota_exceeded", "the watch could not be started: " + started.error().text(),
             runs);
    tasks_.leaveRunning(core.task_id);
    s.cancel();
  }
}

void taskReads::loop(slot s, std::shared_ptr<taskCore> core, taskWire wire, planItem item, duration every,
                     duration remaining, int64_t runs) {
  const std::string& id = core->task_id;
  // Two limits hold at once: end comes from the time granted at the start, expiry from the task
  // itself. A stored watch with 15 seconds left stops at end even if its task is valid for another
  // hour.
  Time end = a_.clock.now() + remaining;
  auto exp = base::parseRFC3339(core->expires_at);
  Time expiry = exp ? *exp : end;
  a_.Log.info("watch started",
              {{"task_id", id}, {"kind", item.kind}, {"every", every}, {"remaining", remaining}, {"runs", runs}});
  auto cancelled = [&] { endWatch(*core, "cancelled", "error", "incomplete", "cancelled", runs); };
  for (;;) {
    (void)readOnce(s.ctx, *core, item);
    ++runs;
    // Tested before the expiry and before the save, so a cancelled watch is reported as cancelled
    // and its record is not written again.
    if (tasks_.taskCancelled(id)) {
      cancelled();
      break;
    }
    Time now = a_.clock.now();
    duration left = std::min(end - now, expiry - now);
    if (left <= duration::zero()) {
      endWatch(*core, "expired", "ok", "", "", runs);
      break;
    }
    // Written before the sleep, so a stop during it resumes with this reading counted.
    saveWatch(id, watchRecord{wire, wholeSeconds(left), runs});
    // The last sleep is cut to the time left. With a period of 10 and a life of 25 seconds,
    // readings fall at 0, 10, 20 and 25, and the fourth finds no time left.
    if (!base::sleepCtx(s.ctx, std::min(every, left))) {
      // The agent stopping ends the loop too: the record stays and the watch goes on at the next start.
      if (tasks_.taskCancelled(id)) cancelled();
      break;
    }
  }
  s.cancel();
  // Must follow endWatch: restoreWatches enters the id and then looks for its record, so a record
  // still there at that point would start the ended watch again.
  tasks_.leaveRunning(id);
  base::mutexLock g(watches_.mu);
  --watches_.live;
}

void taskReads::endReport(const taskCore& core, std::string_view ended, std::string_view status,
                          std::string_view reason, std::string_view text, int64_t runs) {
  obsHub* hub = obsHubOf(a_);
  // Without a hub there is no report, but endWatch still erases the record.
  if (!hub) return;
  auto b = hub->beginObs("task");
  b.doc.source.taskId = core.task_id;
  b.doc.source.taskKind = core.type;
  b.doc.confirmedAt = b.doc.collectedAt;
  b.doc.status = std::string(status);
  b.doc.reasonCode = std::string(reason);
  bj::object data;
  data.emplace("ended", ended);
  data.emplace("runs", runs);
  b.doc.data = bj::value(std::move(data));
  if (!text.empty()) b.errorf(text);
  b.emitTo("task");
}

void taskReads::endWatch(const taskCore& core, std::string_view ended, std::string_view status, std::string_view reason,
                         std::string_view text, int64_t runs) {
  // Reported before the record is erased, so a stop between the two leaves the watch in the book
  // for the next restore.
  endReport(core, ended, status, reason, text, runs);
  saveWatch(core.task_id, std::nullopt);
  // The watch's item is never read again: its revision numbers go with it.
  if (obsHub* hub = obsHubOf(a_)) hub->revs.dropItem("task/" + core.task_id);
  a_.Log.info("watch ended", {{"task_id", core.task_id}, {"why", ended}, {"runs", runs}});
}

// Takes no lock, since saveWatch calls it while holding watches_.mu.
std::map<std::string, watchRecord> taskReads::loadWatches() {
  if (a_.DataDir.empty()) return {};
  auto text = readRegular(bookPath(), kWatchBookMax);
  // A book of 4 MiB or more is not one this agent wrote: it reads as empty.
  if (!text || int64_t(text->size()) >= kWatchBookMax) return {};
  return decodeWatchBook(*text);
}

void taskReads::saveWatch(const std::string& taskId, const std::optional<watchRecord>& rec) {
  if (a_.DataDir.empty()) return;
  base::mutexLock g(watches_.mu);
  // The whole book is read, changed and written under the lock; otherwise two loops saving at once
  // could lose one another's records.
  auto book = loadWatches();
  if (rec)
    book[taskId] = *rec;
  else if (book.erase(taskId) == 0)
    return;
  (void)ensureDataDir(dataFile(a_.DataDir, "tasks"));
  // A failed write is only logged: the watch runs on, but a restart would find the older book.
  if (auto st = writeFileAtomic(bookPath(), encodeWatchBook(book), 0600); !st)
    a_.Log.warn("watch record not written", {{"task_id", taskId}, {"err", st.error()}});
}

void taskReads::restoreWatches(const base::context& ctx) { restoreWatches(ctx, loadWatches()); }

void taskReads::restoreWatches(const base::context& ctx, std::map<std::string, watchRecord> book) {
  for (auto& [id, rec] : book) {
    // Checked and entered in one step: a second restore running beside this one skips it.
    auto [c, cancel] = base::context::withCancel(ctx);
    if (!tasks_.enterRunning(id, cancel)) {
      cancel();
      continue;
    }
    // For the exits that do not reach startIn, which takes over this duty once called.
    auto leave = [&, cancel = cancel] {
      tasks_.leaveRunning(id);
      cancel();
    };
    // The watch may have ended between the reading of the book and its entry here: its record is
    // gone then, and it is not started again.
    auto now = loadWatches();
    auto fresh = now.find(id);
    if (fresh == now.end()) {
      leave();
      continue;
    }
    // The newer record replaces the one passed in, so its runs and time left are the ones
    // continued.
    rec = std::move(fresh->second);
    auto v = tasks_.verifyTask(rec.task);
    // A task without a readable core, or stored under another task's id, is dropped without an end
    // report.
    if (!v.core || v.core->task_id != id) {
      saveWatch(id, std::nullopt);
      leave();
      continue;
    }
    // The core reads but the task is no longer accepted, so its end is reported with the runs made
    // so far.
    if (!v.reason.empty()) {
      a_.Log.info("stored watch not continued", {{"task_id", id}, {"reason", v.reason}});
      saveWatch(id, std::nullopt);
      endReport(*v.core, "expired", "ok", "", "", rec.runs);
      if (obsHub* hub = obsHubOf(a_)) hub->revs.dropItem("task/" + id);
      leave();
      continue;
    }
    // The lower bound matters because watchRemaining takes a negative cap as none: a stored -3
    // becomes 0 and ends the watch, where -3 itself would let it run to the task's expiry.
    startIn({c, cancel}, *v.core, rec.task,
            std::chrono::seconds(std::clamp<int64_t>(rec.remaining_s, 0, kLongestPeriodS)), rec.runs);
  }
}

}  // namespace halvarine::agent
