// The agent-run schedule entries and live queries: one scheduler per osqueryd lifetime asks each
// entry's query through the extension manager at its interval, at most four at a time with
// staggered starts, restarts osqueryd when a query does not answer in time and backs that entry
// off, and hands every result on as a snapshot result line.
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/osquery/supervisor.h"
#include "internal/base/text.h"
#include "internal/platform/pipe.h"

namespace halvarine::agent {

namespace bj = boost::json;
using namespace std::chrono_literals;

// One shared object that serves as a mark: Query puts it behind a refusal's own text, and
// runSnapshot recognises the refusal with is() whatever the text says.
const base::Error& errQueryFailed() {
  static const base::Error e("osquery query failed");
  return e;
}

// The mark runQuery puts on a time-out; runSnapshot backs an entry off on this error alone.
const base::Error& errQueryTimedOut() {
  static const base::Error e("osquery query timed out");
  return e;
}

bool isTimeout(const base::Error& err) {
  // The pipe's deadline is a system error of its own errno.
  return err.is(osqext::errTimedOut()) || err.is(base::errDeadlineExceeded()) || err.errnum() == ETIMEDOUT;
}

// Doubles the interval once for each time-out in a row: 60 s after three is 480 s. The cap is the
// longer of the interval and kOsqueryLongestBackoff, so an entry is never run more often than its
// own interval asks.
base::duration backoffInterval(base::duration interval, int timeouts) {
  base::duration cap = std::max(interval, base::duration(kOsqueryLongestBackoff));
  base::duration v = interval;
  // Comparing with half the cap before doubling keeps the value from overflowing, however many
  // time-outs there were.
  for (int t = timeouts; t > 0 && v < cap; --t) v = v > cap / 2 ? cap : v * 2;
  return std::min(v, cap);
}

std::string calendarTime(base::Time t) {
  // Fixed English names, so the text does not change with the process's locale. The day is not
  // padded: "Fri Jan 2 00:00:00 2026 UTC".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  return fmt::format("{} {} {} {:02}:{:02}:{:02} {} UTC", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

std::string snapshotLine::json() const {
  // The object keeps its members in the order they are put in, so the order of these lines is the
  // order in the output.
  bj::object o;
  o["name"] = name;
  o["action"] = action;
  if (!kyvError.empty()) o["kyv_error"] = kyvError;
  o["hostIdentifier"] = hostIdentifier;
  o["calendarTime"] = calendarTime;
  o["unixTime"] = unixTime;
  o["epoch"] = epoch;
  o["counter"] = counter;
  o["numerics"] = numerics;
  bj::array rows;
  rows.reserve(snapshot.size());
  for (const auto& r : snapshot) {
    bj::object row;
    for (const auto& [k, v] : r) row[k] = v;  // a map: ascending names
    rows.push_back(std::move(row));
  }
  o["snapshot"] = std::move(rows);
  return bj::serialize(o);
}

// ---- the scheduler's events ----

void snapEvents::wake() {
  {
    // A flag and not a count: several wakes before the next wait arrive as one. It is set under
    // the lock so that a waiter cannot miss it between its test and its sleep.
    base::mutexLock g(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool snapEvents::takeWake() {
  base::mutexLock g(mu_);
  return std::exchange(woken_, false);
}

void snapEvents::report(snapDone d) {
  {
    base::mutexLock g(mu_);
    // Reports are queued and never merged, since the scheduler must take each finished query off
    // its running list.
    reports_.push_back(std::move(d));
  }
  cv_.notify_all();
}

snapEvents::event snapEvents::wait(const base::context& ctx, std::optional<base::duration> d) {
  base::mutexLock lk(mu_);
  auto ready = [&]() REQUIRES(mu_) { return woken_ || !reports_.empty(); };
  // Without d there is no timer at all. A negative d, from a due time already past, counts as
  // zero.
  base::Wait w = d ? base::waitFor(ctx, cv_, lk, std::max(*d, base::duration::zero()), ready)
                   : base::waitUntilDone(ctx, cv_, lk, ready);
  if (w == base::Wait::timeout) return {event::kind::timer, std::nullopt};
  if (w == base::Wait::done) return {event::kind::done, std::nullopt};
  // A report first: the wake is kept and comes on the next wait.
  if (!reports_.empty()) {
    snapDone r = std::move(reports_.front());
    reports_.pop_front();
    return {event::kind::report, std::move(r)};
  }
  // Cleared only when the wake is handed out, so one that came together with a report is still
  // there.
  woken_ = false;
  return {event::kind::wake, std::nullopt};
}

// ---- queries ----

void Osquery::RunNow(const std::vector<std::string>& names) {
  if (names.empty()) return;
  {
    base::mutexLock g(snapMu_);
    for (const auto& n : names) {
      if (std::find(runNow_.begin(), runNow_.end(), n) != runNow_.end()) continue;
      runNow_.push_back(n);
      // A mark for a name no entry has waits for ever: the oldest go first.
      if (runNow_.size() > kOsqueryRunNowKept) runNow_.erase(runNow_.begin());
    }
  }
  // The marks must be stored before the wake, because the scheduler reads them when it handles it.
  reload.wake();
}

base::Result<std::vector<osqRow>> Osquery::Query(const base::context& ctx, const std::string& sql,
                                                 base::duration timeout) {
  base::Time deadline = now() + kOsqueryQueryConnect;
  for (;;) {
    // Read again on each try, since osqueryd may have been restarted in between under another pid.
    // Only connecting is tried again; once connected, the query is sent a single time.
    int pid = Pid();
    if (pid == 0) return base::fail("osqueryd is not running");
    // Only osqueryd's own process may answer on the pipe.
    osqext::endpoint ep{platform::pipeSocketPath(kOsqueryPipe), timeout, pid, {}};
    auto c = osqext::managerClient::connect(ep);
    if (c) {
      auto& client = **c;
      // Ends a call that is still waiting when ctx ends. Declared after c, the registration is
      // destroyed first, while the client its callback refers to still exists.
      auto cut = ctx.onDone([&client] { client.interrupt(); });
      auto r = client.query(sql);
      // osqueryd answered but refused the query. The text gets the prefix "osquery query failed:
      // ", which runSnapshot takes off again.
      if (!r && r.error().is(osqext::errRefused()))
        return base::fail(
            base::Error(fmt::format("{}: {}", errQueryFailed().text(), r.error().text()), errQueryFailed()));
      // A call cut short by the end of ctx ends with ctx's error.
      if (!r && ctx.done()) return base::fail(base::wrap(r.error().text(), *ctx.err()));
      return r;
    }
    if (now() >= deadline) return base::fail("osquery client", c.error());
    if (!base::sleepCtx(ctx, kOsqueryQueryRetry)) return base::fail(*ctx.err());
  }
}

base::Result<std::vector<osqRow>> Osquery::runQuery(const base::context& ctx, const std::string& sql,
                                                    base::duration timeout) {
  auto [qctx, release] = base::context::withTimeout(ctx, timeout);
  base::Time start = now();
  auto r = seam.query ? seam.query(qctx, sql, timeout) : Query(qctx, sql, timeout);
  // A time-out shows as the end of qctx, as a time-out error of the client, or as the time used up
  // on the clock. An answer that came late is still an answer, and a caller that gave up (ctx
  // done) is no time-out, so neither restarts osqueryd. It must be settled before release(), while
  // qctx still tells whether the limit passed.
  bool timedOut = !r && !ctx.done() && (qctx.done() || isTimeout(r.error()) || now() - start >= timeout);
  release();
  if (!timedOut) return r;
  restart();
  return base::fail(base::Error(fmt::format("{}: no answer within {}; osqueryd restarted to stop it",
                                            errQueryTimedOut().text(), base::goDuration(timeout)),
                                errQueryTimedOut()));
}

void Osquery::emitSnapshot(const std::string& name, std::vector<osqRow> rows, const std::string& err) {
  if (!Emit) return;
  // Read once, so calendarTime and unixTime name the same moment.
  base::Time t = now();
  snapshotLine l;
  l.name = name;
  l.kyvError = err;
  l.hostIdentifier = DeviceID;
  l.calendarTime = calendarTime(t);
  l.unixTime = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  l.snapshot = std::move(rows);
  Emit("result", l.json());
}

std::optional<snapRun> Osquery::lastRun(const std::string& name) {
  base::mutexLock g(snapMu_);
  auto it = snapRuns_.find(name);
  if (it == snapRuns_.end()) return std::nullopt;
  return it->second;
}

// Returns false when the scheduler has to stop, that is when ctx ended or the query timed out and
// osqueryd was restarted. A refused or otherwise failed query returns true, and the other entries
// go on.
bool Osquery::runSnapshot(const base::context& ctx, const std::string& name, const std::string& query,
                          base::duration interval) {
  stderrClaim claim = claimStart();
  // Ends the claim on every way out, the early returns included, and only after runError below has
  // used it.
  struct closer {
    Osquery& o;
    const stderrClaim& c;
    ~closer() { o.claimEnd(c); }
  } closeClaim{*this, claim};
  base::Time start = now();
  base::duration limit = QueryTimeout > base::duration::zero() ? QueryTimeout : base::duration(60s);
  auto r = runQuery(ctx, query, limit);
  base::duration took = now() - claim.start;
  bool timedOut = !r && r.error().is(errQueryTimedOut());
  // A time-out goes on even if ctx has ended by now, because the restart in runQuery can itself
  // end it; returning here would lose the back-off.
  if (ctx.done() && !timedOut) return false;

  int timeouts = 0;
  {
    base::mutexLock g(snapMu_);
    // The record starts clean and takes over the old one only for the same query text. The count
    // of time-outs is carried on only by another time-out, so any other outcome resets it, while
    // slow stays set until the query text changes.
    snapRun next{query, interval, start, 0, false};
    if (auto it = snapRuns_.find(name); it != snapRuns_.end() && it->second.query == query) {
      next.slow = it->second.slow;
      if (timedOut) next.timeouts = it->second.timeouts;
    }
    if (timedOut) {
      ++next.timeouts;
      next.slow = true;
    }
    timeouts = next.timeouts;
    snapRuns_[name] = std::move(next);
  }

  if (timedOut) {
    // The back-off counts from the start of the run: with an interval of 60 s and a limit of 10 s,
    // the first time-out leaves 120 - 10 = 110 s.
    base::duration nextIn = start + backoffInterval(interval, timeouts) - now();
    log_.warn("osquery query timed out; osqueryd restarted to stop it",
              {{"name", name},
               {"timeout", base::goDuration(limit)},
               {"timeouts", timeouts},
               {"next_run_s", std::chrono::duration_cast<std::chrono::seconds>(nextIn).count()}});
    if (TimedOut) TimedOut(name, limit, nextIn);
    return false;
  }
  // A refusal is a result to hand on, as a snapshot without rows and with the reason in kyv_error.
  // Other errors, such as osqueryd not running, are only logged.
  if (!r && r.error().is(errQueryFailed())) {
    log_.warn("snapshot query failed", {{"name", name}, {"err", r.error()}});
    std::string_view text = r.error().text();
    std::string prefix = errQueryFailed().text() + ": ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    emitSnapshot(name, {}, boundText(text, kOsqueryErrorText));
    return true;
  }
  if (!r) {
    log_.warn("snapshot query", {{"name", name}, {"err", r.error()}});
    return true;
  }
  std::vector<osqRow> rows = std::move(*r);
  if (took > kOsquerySlowQuery)
    log_.info("slow osquery query", {{"name", name},
                                     {"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()},
                                     {"rows", rows.size()}});
  // Cut after the log line above, which therefore gives the full number of rows.
  if (rows.size() > kOsqueryRowsKept) rows.resize(kOsqueryRowsKept);
  // Must come before the rows are moved out on the next line, as it needs to know whether there
  // were any.
  std::string err = runError(ctx, claim, !rows.empty());
  emitSnapshot(name, std::move(rows), err);
  return true;
}

std::vector<snapEntry> Osquery::snapOrder(const std::vector<snapEntry>& entries) {
  std::vector<snapEntry> out = entries;
  base::mutexLock g(snapMu_);
  // Slow entries go behind the others and both groups keep their order. An entry without a record,
  // or with a changed query text, does not count as slow.
  std::stable_partition(out.begin(), out.end(), [&](const snapEntry& e) REQUIRES(snapMu_) {
    auto it = snapRuns_.find(e.name);
    return it == snapRuns_.end() || !it->second.slow || it->second.query != e.query;
  });
  return out;
}

// Everything local here belongs to the scheduler's thread alone and needs no lock. Workers share
// nothing with it but reload, where they report, and the state under snapMu_.
void Osquery::runSnapshots(const base::context& ctx) {
  base::duration handoff = seam.handoff > base::duration::zero() ? seam.handoff : kOsqueryHandoff;
  if (!base::sleepCtx(ctx, seam.startDelay > base::duration::zero() ? seam.startDelay : kOsqueryStartDelay)) return;

  std::vector<snapEntry> entries = snapshotEntriesNow();
  (void)reload.takeWake();  // covered by this reading
  std::map<std::string, base::Time> due;
  // Sets every due time anew. A new or changed entry is due at once, any other at its last start
  // plus its interval, backed off after time-outs. This also holds across lifetimes, since
  // snapRuns_ outlives this call.
  auto schedule = [&] {
    base::Time t = now();
    due.clear();
    base::mutexLock g(snapMu_);
    for (const auto& e : entries) {
      auto mark = std::find(runNow_.begin(), runNow_.end(), e.name);
      bool marked = mark != runNow_.end();
      // A mark is used up whether or not it has an effect: it does not bring forward an entry that
      // is backing off, and for a running entry the report sets the due time again.
      if (marked) runNow_.erase(mark);
      base::Time d = t;
      if (auto it = snapRuns_.find(e.name); it != snapRuns_.end() && it->second.query == e.query &&
                                            it->second.interval == e.interval && !(marked && it->second.timeouts == 0))
        d = it->second.at + backoffInterval(e.interval, it->second.timeouts);
      due[e.name] = d;
    }
  };
  schedule();

  std::map<std::string, base::Time> running;
  std::map<std::string, std::jthread> workers;
  size_t completed = 0;
  bool stopping = false;
  for (;;) {
    std::optional<base::Time> gate;
    // The next start waits for handoff after the latest start that is still running. With nothing
    // running there is no gate, so short queries follow each other without a pause.
    for (const auto& [name, at] : running) gate = std::max(gate.value_or(at + handoff), at + handoff);
    bool blocked = false;
    if (!stopping) {
      for (const auto& e : snapOrder(entries)) {
        if (running.contains(e.name) || due[e.name] > now()) continue;
        base::Time t = now();
        if (running.size() >= kOsqueryParallel || (gate && t < *gate)) {
          blocked = true;
          // Stops instead of trying the next entry, as the limit and the gate hold for all of
          // them; the order of snapOrder is kept for the next round.
          break;
        }
        try {
          workers[e.name] = std::jthread([this, ctx, e, t] {
            bool ok = runSnapshot(ctx, e.name, e.query, e.interval);
            reload.report({e, t, ok});
          });
        } catch (const std::system_error& err) {
          log_.warn("snapshot query not started", {{"name", e.name}, {"err", std::string(err.what())}});
          workers.erase(e.name);
          // Put off by an interval; left due, the entry would be tried again at once, round after
          // round.
          due[e.name] = t + e.interval;
          continue;
        }
        // The worker may have reported already, but reports are read only at the wait below, so
        // the entry is always listed before it is taken off.
        running[e.name] = t;
        gate = t + handoff;
      }
    }
    if (running.empty()) {
      if (completed > 0) {
        log_.info("snapshot queries run", {{"queries", completed}, {"of", entries.size()}});
        completed = 0;
      }
      // The only way out once the loop has begun: after a stop, the queries still running are
      // waited for first.
      if (stopping) return;
    }
    std::optional<base::duration> timer;
    if (!stopping) {
      if (blocked) {
        // With all places taken no timer is set, since only a report can free one. Otherwise the
        // gate is what holds the start back.
        if (running.size() < kOsqueryParallel && gate) timer = *gate - now();
      } else {
        std::optional<base::Time> earliest;
        for (const auto& e : entries)
          if (!running.contains(e.name)) earliest = std::min(earliest.value_or(due[e.name]), due[e.name]);
        if (earliest) timer = *earliest - now();
      }
    }
    // Once stopping, only the reports of the running queries are waited for.
    auto ev = reload.wait(stopping ? base::context::background(*seam.clock) : ctx, timer);
    switch (ev.what) {
      case snapEvents::event::kind::wake:
        entries = snapshotEntriesNow();
        schedule();
        break;
      case snapEvents::event::kind::timer:
        break;
      case snapEvents::event::kind::report: {
        const snapDone& d = *ev.done;
        running.erase(d.e.name);
        // Destroying the jthread joins it, which is short because the report is the last thing a
        // worker does.
        workers.erase(d.e.name);
        if (d.ok) {
          auto it =
              std::find_if(entries.begin(), entries.end(), [&](const snapEntry& e) { return e.name == d.e.name; });
          // If the entry was changed or removed while its query ran, the due time from schedule()
          // stands, so a new query text is not held back by the old run. The interval counts from
          // the start and not from the answer.
          if (it != entries.end() && it->query == d.e.query && it->interval == d.e.interval)
            due[d.e.name] = d.start + d.e.interval;
          ++completed;
        } else {
          // The restart or the end of ctx concerns all entries, so nothing new is started in this
          // lifetime.
          stopping = true;
        }
        break;
      }
      case snapEvents::event::kind::done:
        stopping = true;
        break;
    }
  }
}

}  // namespace halvarine::agent
