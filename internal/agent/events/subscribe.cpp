/*
 * Follows one event-log channel for each runSubscription call and keeps its place across restarts.
 * subscribeOnce reads the saved position, reports records that have rotated away, subscribes, and
 * then makes passes: wait for the signal, read handles, filter and rate-limit the events, flush
 * the batch, save the bookmark. The bookmark moves only after the spool has taken the batch, so
 * refused events are read again. A true result asks for another life, a false one ends the
 * subscription. The gap watch, the batch and the minute's counters all run on the host's clock.
 */
#include "internal/agent/events/subscribe.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/events/evtapi.h"
#include "internal/base/text.h"
#include "internal/platform/eventlog.h"

namespace halvarine::agent {

namespace bj = boost::json;
namespace plat = halvarine::platform;

namespace {

constexpr int64_t kBookmarkFileMax = 1 << 20;

base::Time minuteOf(base::Time t) { return std::chrono::floor<std::chrono::minutes>(t); }

std::string localHHMM(base::Time t) {
  time_t s = base::unixSeconds(t);
  struct tm tm {};
  localtime_r(&s, &tm);
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}

bool ownTraceChannel(std::string_view ch) {
  return ch == "Windows PowerShell" || ch == "Microsoft-Windows-WinRM/Operational" ||
         ch == "Microsoft-Windows-PowerShell/Operational";
}

// The minute's counters of one life.
struct guardWindow {
  base::Time minute;
  // own counts events of the agent's own processes; they are in neither kept nor dropped.
  int64_t kept = 0, dropped = 0, own = 0, renderFailed = 0;
};

}  // namespace

// Each kind of limit gives one clause, and the clauses are joined with "and". Event ids 1 and 2,
// priority ids 2 and 3, level 4 and no marker give *[System[(EventID=1 or EventID=2 or EventID=3)
// and (Level<=4 or Level=0)]].
std::string xpathQuery(const std::vector<int64_t>& eventIDs, const std::vector<int64_t>& priorityIDs, int64_t levelMax,
                       int64_t markerID, const std::vector<std::string>& providers) {
  std::vector<std::string> clauses;
  if (!providers.empty()) {
    std::vector<std::string> ps;
    for (auto p : providers) {
      // The name stands between single quotes and XPath 1.0 has no escape for them, so a quote
      // inside would end the literal. p is a copy; the caller's list stays as it is.
      std::erase(p, '\'');
      ps.push_back("Provider[@Name='" + p + "']");
    }
    clauses.push_back("(" + fmt::format("{}", fmt::join(ps, " or ")) + ")");
  }
  if (!eventIDs.empty() || !priorityIDs.empty()) {
    std::vector<int64_t> ids;
    auto addID = [&](int64_t id) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    for (auto id : eventIDs) addID(id);
    for (auto id : priorityIDs) addID(id);
    // A limit on ids would otherwise shut out the marker event, and with it the news that the log
    // was cleared.
    if (markerID > 0) addID(markerID);
    std::vector<std::string> is;
    for (auto id : ids) is.push_back("EventID=" + std::to_string(id));
    clauses.push_back("(" + fmt::format("{}", fmt::join(is, " or ")) + ")");
  }
  if (levelMax > 0) clauses.push_back(fmt::format("(Level<={} or Level=0)", levelMax));
  if (clauses.empty()) return "*";
  return "*[System[" + fmt::format("{}", fmt::join(clauses, " and ")) + "]]";
}

// Returns 0 for no usable record: a text without a RecordId, or a number beyond 64 bits.
uint64_t bookmarkRecord(std::string_view text) {
  static const RE2 re("RecordId='(\\d+)'");
  std::string digits;
  if (!RE2::PartialMatch(text, re, &digits)) return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() ? v : 0;
}

// The whole trimmed text must be a number: "12x" gives 0, not 12, because a wrong position could
// make unread records be skipped.
uint64_t readThrough(const std::string& path) {
  auto text = readRegular(path, 64);
  if (!text) return 0;
  std::string_view t = base::trimSpace(*text);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size() ? v : 0;
}

void subscriber::runSubscription(const base::context& ctx, const subscription& s) {
  while (!ctx.done()) {
    // False is final: either the context is done or the failure has gone to health. Only a spool
    // that refused events gives true and a new life.
    if (!subscribeOnce(ctx, s)) return;
    host.log().warn(
        "event subscription stopped: the spool refused an observation; reading again from the saved "
        "bookmark",
        {{"channel", s.channel}});
    if (!base::sleepCtx(ctx, kRestartWait)) return;
  }
}

bool subscriber::subscribeOnce(const base::context& ctx, const subscription& s) {
  base::logger& log = host.log();
  base::clockSource& clock = host.clock();
  eventBatch& batch = *s.batch;
  const std::string& ch = s.channel;
  // The bookmark moves only with delivered events. This second file holds the record number up to
  // which quiet passes found nothing to deliver, which may be far ahead of the bookmark.
  const std::string throughPath = s.bookmarkPath + ".through";

  // 1. The channel.
  if (!channelExists(ch)) {
    s.health("unsupported", "not_found", bj::object{{"error", "channel not found"}}, std::nullopt);
    return false;
  }

  // 2. Where the last life stopped, and whether the log has rotated past it.
  std::string saved;
  if (auto text = readRegular(s.bookmarkPath, kBookmarkFileMax)) saved = *text;
  uint64_t through = readThrough(throughPath);
  uint64_t t = std::max(bookmarkRecord(saved), through);
  bool lostReported = false;
  if (t > 0) {
    // With t = 100 and an oldest record of 101 nothing is lost; with 151, records 101 to 150 are
    // gone, at most 50. It is a maximum because the numbers also count records the query would not
    // match.
    if (auto info = evtLogInfo(ch); info && t + 1 < info->first) {
      base::Time now = clock.now();
      s.health("partial", "partial_coverage",
               bj::object{{"gap", "rotated"},
                          {"bookmark_record", t},
                          {"oldest_record", info->first},
                          {"lost_records_max", info->first - t - 1}},
               obsWindowTimes{now - std::chrono::hours(1), now});
      lostReported = true;
    }
  }

  // 3. The bookmark.
  auto bm = evtCreateBookmark(saved);
  // An unusable text gives way to an empty bookmark, but saved keeps its value, so step 6 still
  // takes the bookmark branch.
  if (!bm && !saved.empty()) bm = evtCreateBookmark("");
  if (!bm) {
    s.health("error", "source_unreadable", bj::object{{"error", "bookmark: " + bm.error().text()}}, std::nullopt);
    return false;
  }
  evtOwned bookmark(*bm);

  // 4, 5. The signal and the query.
  auto signal = std::make_shared<plat::autoResetEvent>();
  const int64_t marker = clearMarkerIDs(ch);
  const std::string query = xpathQuery(s.eventIDs, s.priorityIDs, s.levelMax, marker, s.providers);

  // 6. Subscribe after the bookmark; else from the oldest record, skipping what the through
  // number says was read.
  uint64_t startAfter = 0;
  base::Result<evtHandle> sub = base::fail("not subscribed");
  if (!saved.empty()) {
    // Strict makes the call fail when the bookmarked record is gone, instead of quietly starting
    // elsewhere.
    sub = evtSubscribe(signal, ch, query, bookmark.get(),
                       plat::kEvtSubscribeStartAfterBookmark | plat::kEvtSubscribeStrict);
    if (!sub) {
      auto info = evtLogInfo(ch);
      // Inside the log: at or above the oldest record less one, and not above the newest. Above
      // the newest, the log was cleared and numbered again: its records are all new.
      bool inside = through > 0 && info && through + 1 >= info->first && through < info->first + info->second;
      // With an oldest record of 100 and 50 records the newest is 149, so a through number from 99
      // to 149 is inside.
      if (!inside) {
        // A rotation reported in step 2 already covers this loss, so it is not reported twice.
        if (!lostReported)
          s.health("partial", "partial_coverage",
                   bj::object{{"gap", "bookmark_invalid"},
                              {"bookmark_record", bookmarkRecord(saved)},
                              {"error", sub.error().text()}},
                   std::nullopt);
      } else {
        startAfter = through;
      }
      // This start brings back records already read; startAfter lets handleOne skip them. When it
      // stays 0 the whole log is read.
      sub = evtSubscribe(signal, ch, query, 0, plat::kEvtSubscribeStartAtOldestRecord);
    }
  } else {
    // Without a saved bookmark only events from now on are read, not the log's past.
    sub = evtSubscribe(signal, ch, query, 0, plat::kEvtSubscribeToFutureEvents);
  }
  if (!sub) {
    s.health("error", evtErrno(sub.error()) == plat::kErrorAccessDenied ? "access_denied" : "source_unreadable",
             bj::object{{"error", sub.error().text()}, {"query", query}}, std::nullopt);
    return false;
  }
  evtOwned subscription(*sub);

  // 7.
  log.info("event subscription", {{"channel", ch}, {"query", query}, {"bookmark", bookmarkRecord(saved)}});

  // 8. The gap watch; channels without a marker of their own hear of clears from the System log.
  gapWatch gaps(
      ch, [](std::string_view c) { return channelEnabled(c); }, s.health, batch);
  // The joined gapWatch is a local of this call, so it must leave on every return. The guard is
  // declared after gaps and therefore runs before gaps is destroyed.
  std::function<void()> leave;
  if (marker == 0) leave = clears.join(gaps, watchLogClears);
  struct leaveOnEnd {
    std::function<void()>& fn;
    ~leaveOnEnd() {
      if (fn) fn();
    }
  } leaveGuard{leave};

  // 9.
  gaps.tick(clock.now());
  if (!gaps.blind()) batch.open(clock.now());

  // 10.
  const std::set<int64_t> priority(s.priorityIDs.begin(), s.priorityIDs.end());
  guardWindow gw{minuteOf(clock.now())};
  // Closes the counted minute and starts the next. Failed renderings and dropped events are
  // reported separately, and a minute with neither leaves no report.
  auto reportGuard = [&](base::Time now) {
    if (gw.dropped > 0 || gw.renderFailed > 0)
      log.info("event guard window", {{"channel", ch},
                                      {"minute", localHHMM(gw.minute)},
                                      {"kept", gw.kept},
                                      {"dropped", gw.dropped},
                                      {"own_dropped", gw.own},
                                      {"render_failed", gw.renderFailed}});
    obsWindowTimes minute{gw.minute, gw.minute + std::chrono::seconds(60)};
    if (gw.renderFailed > 0)
      s.health("partial", "source_unreadable", bj::object{{"render_failed", gw.renderFailed}, {"kept", gw.kept}},
               minute);
    if (gw.dropped > 0)
      s.health("partial", "quota_exceeded",
               bj::object{{"dropped", gw.dropped}, {"kept", gw.kept}, {"max_rate_per_min", s.ratePerMin}}, minute);
    gw = guardWindow{minuteOf(now)};
  };
  std::vector<evtHandle> handles(kEventHandles, 0);
  // The newest record number measured by the last pass if it delivered nothing, else 0.
  uint64_t prevMeasure = 0;

  auto handleOne = [&](evtHandle h, base::Time batchTime, uint64_t& first, uint64_t& last) {
    auto xml = evtRender(h, plat::kEvtRenderEventXml);
    if (!xml) {
      ++gw.renderFailed;
      log.warn("event render failed", {{"channel", ch}, {"err", xml.error()}});
      return;
    }
    auto e = parseEvent(*xml, ch, batchTime);
    if (!e) {
      ++gw.renderFailed;
      log.warn("event parse failed", {{"channel", ch}, {"xml_len", int64_t(xml->size())}});
      return;
    }
    if (startAfter > 0 && e->RecordID <= startAfter) return;
    if (first == 0) first = e->RecordID;
    last = e->RecordID;
    host.noteAuditPolicyEvent(ch, e->EventID);
    auto when = base::parseRFC3339(e->EventTime);
    base::Time eventTime = when ? *when : base::zeroTime();
    if (marker > 0 && e->EventID == marker && clearsChannel(*e, ch))
      gaps.cleared(batchTime, eventTime, e->RecordID, "marker");
    // Called before the own-process, filter and rate checks, so an event they drop has still shown
    // its number to the gap watch.
    gaps.noteRecord(e->RecordID, eventTime, batchTime);
    if (ownTraceChannel(ch) && host.isOwnPID(e->pid)) {
      ++gw.own;
      return;
    }
    if (s.filter && !RE2::PartialMatch(e->text(), *s.filter)) return;
    // Priority and marker events pass at any rate but still count as kept. With a limit of 100, a
    // hundred priority events leave no room for an ordinary one in that minute.
    if (priority.contains(e->EventID) || (marker > 0 && e->EventID == marker) || gw.kept < s.ratePerMin) {
      batch.add(*e);
      ++gw.kept;
    } else {
      ++gw.dropped;
    }
  };

  // 11. Passes.
  for (;;) {
    if (ctx.done()) {
      reportGuard(clock.now());
      return false;
    }
    (void)plat::waitAny(ctx, {signal}, kSignalWait);
    // Signal or time-out, the pass runs the same, so reports, gap checks and idle batches move on
    // without events.
    base::Time now = clock.now();
    if (minuteOf(now) != gw.minute) reportGuard(now);
    gaps.tick(now);
    if (!gaps.blind()) {
      batch.idle(now);
      if (batch.spoolFailed()) return true;
    }
    uint64_t measure = 0;
    // Measured before the reading, so a record written meanwhile is not counted as passed. First
    // 100 and 50 records give 149.
    if (auto info = evtLogInfo(ch); info && info->second > 0) measure = info->first + info->second - 1;

    bool delivered = false;
    for (;;) {
      auto n = evtNext(subscription.get(), handles, 0);
      if (!n) {
        if (evtErrno(n.error()) == plat::kErrorInvalidOperation) {
          (void)base::sleepCtx(ctx, kStaleWait);
          break;
        }
        log.warn("EvtNext", {{"channel", ch}, {"err", n.error()}});
        s.health("error", "source_unreadable", bj::object{{"error", n.error().text()}}, std::nullopt);
        return false;
      }
      if (*n == 0) break;
      delivered = true;
      base::Time batchTime = clock.now();
      if (minuteOf(batchTime) != gw.minute) reportGuard(batchTime);
      uint64_t first = 0, last = 0;
      std::span<evtHandle> got(handles.data(), *n);
      for (evtHandle h : got) handleOne(h, batchTime, first, last);
      log.debug("event batch", {{"channel", ch},
                                {"n", int64_t(*n)},
                                {"first", first},
                                {"last", last},
                                {"kept", gw.kept},
                                {"dropped", gw.dropped},
                                {"own", gw.own}});
      batch.flush();
      auto closeAll = [&] {
        for (evtHandle& h : got) evtClose(std::exchange(h, 0));
      };
      // The saved bookmark still stands before these events, so the next life reads them again.
      if (batch.spoolFailed()) {
        closeAll();
        return true;
      }
      // The last handle stands for the whole batch, so filtered and dropped events are passed for
      // good as well. A failed save is ignored; the older file would repeat events, not lose them.
      if (got.back() != 0 && plat::EvtUpdateBookmark(bookmark.get(), got.back())) {
        if (auto xml = evtRender(bookmark.get(), plat::kEvtRenderBookmark))
          (void)writeFileAtomic(s.bookmarkPath, *xml, 0600);
      }
      // Not sooner, because the bookmark update needs the last handle open.
      closeAll();
      if (*n < kEventHandles) break;
    }

    if (delivered) {
      prevMeasure = 0;
    } else {
      // A number is saved only after a second quiet pass. If one pass measures 500 and delivers
      // nothing, and the next delivers nothing either, 500 is written; a delivery in between
      // starts the count again.
      if (prevMeasure > through) {
        (void)writeFileAtomic(throughPath, std::to_string(prevMeasure), 0600);
        through = prevMeasure;
      }
      prevMeasure = measure;
    }
  }
}

}  // namespace halvarine::agent
