// The osqueryd supervisor: keeps osqueryd running as the agent's child, one lifetime after another,
// and is at the same time the extension "kyv" that osqueryd requires: its configuration plugin
// hands osqueryd the configuration merged from the collection profile and the sensor plan, its
// logger plugin takes osqueryd's result and status lines. Before every start the osqueryd file is
// checked against the pinned digest, on an open file that is then the one run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/agent/core/children.h"
#include "internal/agent/osquery/osqueryservices.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/osqext/osqext.h"

namespace halvarine::agent {

// The fixed pipe osqueryd's extension manager listens on.
inline constexpr std::string_view kOsqueryPipe = R"(\\.\pipe\halvarine-agent-osquery)";
inline constexpr std::string_view kOsqueryExtension = "kyv";
inline constexpr int kOsqueryConnectAttempts = 20;
inline constexpr base::duration kOsqueryConnectWait = std::chrono::milliseconds(1500);
inline constexpr base::duration kOsqueryNoConfigWait = std::chrono::seconds(3);
inline constexpr base::duration kOsqueryErrorWait = std::chrono::seconds(5);
inline constexpr base::duration kOsqueryDigestWait = std::chrono::seconds(60);
inline constexpr base::duration kOsqueryPausedWait = std::chrono::seconds(5);
inline constexpr base::duration kOsqueryShutdownWait = std::chrono::seconds(5);
inline constexpr base::duration kOsqueryCallTimeout = std::chrono::seconds(10);
// osqueryd's standard error: a line longer than this without its line feed is taken whole; the
// warning, error and fatal lines of the last minute are kept, at most this many.
inline constexpr size_t kOsqueryStderrLine = 65536;
inline constexpr size_t kOsqueryMarksKept = 256;
inline constexpr base::duration kOsqueryMarkAge = std::chrono::seconds(60);
// What a query waits after its answer for osqueryd's lines about it, and its error text's bound.
inline constexpr base::duration kOsqueryClaimSettle = std::chrono::milliseconds(50);
inline constexpr size_t kOsqueryErrorText = 512;
// An interval that does not make a usable duration counts as this.
inline constexpr double kOsqueryDefaultIntervalS = 3600;
// The snapshot scheduler: its wait at the start of a lifetime, queries at once, the stagger
// between starts while earlier queries run, the longest back-off, the rows a result line keeps,
// a run that is logged as slow, and the run-now marks kept (the oldest goes first).
inline constexpr base::duration kOsqueryStartDelay = std::chrono::seconds(3);
inline constexpr size_t kOsqueryParallel = 4;
inline constexpr base::duration kOsqueryHandoff = std::chrono::seconds(2);
inline constexpr base::duration kOsqueryLongestBackoff = std::chrono::hours(1);
inline constexpr size_t kOsqueryRowsKept = 10001;
inline constexpr base::duration kOsquerySlowQuery = std::chrono::seconds(10);
inline constexpr size_t kOsqueryRunNowKept = 4096;
// A query's client: how long the pipe is tried, and how often.
inline constexpr base::duration kOsqueryQueryConnect = std::chrono::seconds(20);
inline constexpr base::duration kOsqueryQueryRetry = std::chrono::milliseconds(500);

// The failed digest check: the expected digest as compared and the one found.
struct digestMismatchErr {
  std::string want, got;
  std::string text() const;
};

// One agent-run schedule entry.
struct snapEntry {
  std::string name;
  std::string query;
  base::duration interval{};
  bool operator==(const snapEntry&) const = default;
};

// The last finished run of one agent-run entry.
struct snapRun {
  std::string query;
  base::duration interval{};
  base::Time at{};    // its start
  int timeouts = 0;   // time-outs in a row of this query text
  bool slow = false;  // this query text has timed out
};

// A worker's report: the entry, when it was launched, and false when it timed out or the
// lifetime ended under it.
struct snapDone {
  snapEntry e;
  base::Time start{};
  bool ok = false;
};

// The interval of an entry after that many time-outs in a row: doubled each time, up to the
// larger of the interval and 1 h.
base::duration backoffInterval(base::duration interval, int timeouts);

// "Thu Dec 17 20:40:39 2026 UTC": osquery's calendarTime.
std::string calendarTime(base::Time t);

// One result line of an agent-run query, in the form of osquery's snapshot result log.
struct snapshotLine {
  std::string name;
  std::string action = "snapshot";
  std::string kyvError;  // left out when empty
  std::string hostIdentifier;
  std::string calendarTime;
  int64_t unixTime = 0;
  int64_t epoch = 0;
  int64_t counter = 0;
  bool numerics = false;
  std::vector<osqRow> snapshot;
  // Compact JSON, members in this order, each row's in ascending name order.
  std::string json() const;
};

// Whether a schedule entry is run by the agent rather than by osqueryd: "snapshot" the JSON true,
// a query that is not blank, and no members but query, value, interval, snapshot, description.
bool agentRuns(const boost::json::object& entry);
// Compact JSON with every object's members in ascending byte order of their names; integers
// exact, other numbers in their shortest form.
std::string sortedJSON(const boost::json::value& v);
// An entry's interval: a JSON number or a numeric text of seconds; absent, unreadable, not
// positive, not finite or too large for 64-bit nanoseconds: 3600 s.
base::duration entryInterval(const boost::json::value* interval);

// One warning, error or fatal line of osqueryd's standard error.
struct glogMark {
  base::Time at{};   // when the chunk that ended the line arrived
  int severity = 0;  // 1 warning, 2 error, 3 fatal
  std::string tid;
  std::string file;
  std::string line;
  std::string msg;
  uint64_t owner = 0;  // the claim that took it; 0 while none has
};

// A query's claim on the lines osqueryd writes while it runs.
struct stderrClaim {
  uint64_t id = 0;
  base::Time start{};
  std::set<std::string> foreign;  // threads already writing for another open claim
};

// A line of osqueryd's glog form with severity W, E or F, as a mark (no time, no owner).
std::optional<glogMark> parseGlog(std::string_view line);

class Osquery;

// The scheduler's wake signal (one slot: further wakes are absorbed) and its workers' reports
// (four places, one per possible worker); the scheduler waits for the first of them.
class snapEvents {
 public:
  void wake();
  bool takeWake();
  void report(snapDone d);
  struct event {
    enum class kind { wake, report, timer, done } what;
    std::optional<snapDone> done;
  };
  // Waits for a wake, a report, d (none: no timer) or the end of ctx.
  event wait(const base::context& ctx, std::optional<base::duration> d);

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  bool woken_ GUARDED_BY(mu_) = false;
  std::deque<snapDone> reports_ GUARDED_BY(mu_);
};

// The writer of osqueryd's standard error: lines logged at DEBUG, complaints kept as marks.
struct osqStderr {
  Osquery& osq;
  size_t Write(std::string_view chunk);
};

class Osquery {
 public:
  Osquery(base::logger& log, base::clockSource& clock);
  ~Osquery();
  Osquery(const Osquery&) = delete;
  Osquery& operator=(const Osquery&) = delete;

  // What the agent fills in before Run (Bin and DeviceID may change until then).
  std::string Bin;       // host path of the osqueryd program
  std::string DataDir;   // host path of the data directory
  std::string DeviceID;  // osqueryd's host identifier
  std::string Digest;    // expected SHA-256 in hexadecimal; empty: not pinned
  std::function<void(std::string_view kind, std::string_view line)> Emit;
  std::vector<osqext::tablePlugin> Tables;
  base::duration QueryTimeout = std::chrono::seconds(60);
  // An agent-run query that ran out of time: its name, the limit, the time until its next run.
  std::function<void(const std::string& name, base::duration limit, base::duration next)> TimedOut;

  // What tests replace: the clock (the constructor's), the wait at a scheduler's start and the
  // stagger (3 s and 2 s when not above zero), and the query function (Query when unset).
  using queryFn = std::function<base::Result<std::vector<osqRow>>(const base::context&, const std::string& sql,
                                                                  base::duration timeout)>;
  struct seams {
    base::clockSource* clock = nullptr;
    base::duration startDelay{};
    base::duration handoff{};
    queryFn query;
  } seam;
  base::Time now() { return seam.clock->now(); }

  void Run(const base::context& ctx);
  void Stop();
  void restart();
  bool Running();
  int Pid();
  std::string Version();
  std::optional<boost::json::object> Warning();
  void setPaused(bool p) { paused_ = p; }
  bool paused() const { return paused_; }

  void SetConfig(std::string config);
  void SetExtraSchedule(std::map<std::string, boost::json::object> entries);
  std::string mergedConfig() REQUIRES(mu_);
  std::string daemonConfig() REQUIRES(mu_);
  std::vector<snapEntry> snapshotEntries() REQUIRES(mu_);
  // The same, taking the lock.
  std::string daemonConfigNow();
  std::vector<snapEntry> snapshotEntriesNow();

  // The 17 arguments osqueryd is started with.
  std::vector<std::string> args() const;
  // The digest check; on success the open osqueryd file (the file that is then run).
  base::Result<int> checkBin();
  // One lifetime; used by Run only.
  base::Status runOnce(const base::context& ctx);

  // The claims of agent-run queries on osqueryd's complaints: opened right before the query,
  // closed by runError (which gives the query's error text; rows: it returned some) or claimEnd.
  stderrClaim claimStart() EXCLUDES(stderrMu_);
  std::string runError(const base::context& ctx, const stderrClaim& claim, bool rows) EXCLUDES(stderrMu_);
  void claimEnd(const stderrClaim& claim) EXCLUDES(stderrMu_);
  void noteStderr(glogMark mark) REQUIRES(stderrMu_);

  // Agent-run queries.
  void RunNow(const std::vector<std::string>& names) EXCLUDES(snapMu_, mu_);
  // One query through a fresh extension manager client, while osqueryd runs.
  base::Result<std::vector<osqRow>> Query(const base::context& ctx, const std::string& sql, base::duration timeout);
  // The same through the seam, within timeout; past it osqueryd is restarted (errQueryTimedOut).
  base::Result<std::vector<osqRow>> runQuery(const base::context& ctx, const std::string& sql, base::duration timeout);
  // The scheduler of one lifetime; returns once ctx has ended and its last query reported.
  void runSnapshots(const base::context& ctx) EXCLUDES(snapMu_, mu_);
  bool runSnapshot(const base::context& ctx, const std::string& name, const std::string& query, base::duration interval)
      EXCLUDES(snapMu_);
  std::vector<snapEntry> snapOrder(const std::vector<snapEntry>& entries) EXCLUDES(snapMu_);
  void emitSnapshot(const std::string& name, std::vector<osqRow> rows, const std::string& err);
  std::optional<snapRun> lastRun(const std::string& name) EXCLUDES(snapMu_);

  // Woken when the schedule of agent-run entries changed or entries are asked to run.
  snapEvents reload;

 private:
  friend struct osqStderr;
  struct lifetime;
  void shutdownExtension(osqext::extensionServer& srv, lifetime& ev);
  osqext::plugins pluginsOf();
  void clear() EXCLUDES(mu_);
  std::string folder() const;

  base::logger& log_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> unpinnedLogged_{false};
  base::Mutex mu_;
  std::condition_variable cleared_;
  std::optional<digestMismatchErr> digestBad_ GUARDED_BY(mu_);
  std::string cfgJSON_ GUARDED_BY(mu_);
  std::map<std::string, boost::json::object> extra_ GUARDED_BY(mu_);
  int pid_ GUARDED_BY(mu_) = 0;  // osqueryd of the current lifetime, 0 when none
  base::cancelFn cancel_ GUARDED_BY(mu_);
  std::string version_ GUARDED_BY(mu_);
  base::Mutex stderrMu_;
  std::string stderrBuf_ GUARDED_BY(stderrMu_);
  std::deque<glogMark> stderrSeen_ GUARDED_BY(stderrMu_);          // oldest first
  std::map<uint64_t, base::Time> claiming_ GUARDED_BY(stderrMu_);  // open claims by id
  uint64_t claimSeq_ GUARDED_BY(stderrMu_) = 0;
  base::Mutex snapMu_;
  std::map<std::string, snapRun> snapRuns_ GUARDED_BY(snapMu_);
  std::vector<std::string> runNow_ GUARDED_BY(snapMu_);  // oldest first
  // Threads that may outlive their lifetime (an extension shutdown past its wait): joined here.
  base::Mutex leftMu_;
  std::vector<std::jthread> left_ GUARDED_BY(leftMu_);
};

}  // namespace halvarine::agent
