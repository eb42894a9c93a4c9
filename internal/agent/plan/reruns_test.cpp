// On-change reruns (the paths an item watches, change matching, snapshots, the rerun time, the
// settle wait as the schedule loop runs it on the fake clock) and read batches (read digests and
// their bounded book, batch times handed to workers, osquery batch times).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/agent/plan/reruns.h"
#include "internal/agent/plan/runner.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;

planItem itemOf(const std::string& kind, std::vector<std::string> paths, bool recursive = false) {
  planItem it;
  it.id = "it";
  it.kind = kind;
  it.publisher = "kyv";
  it.schedule.interval_s = 3600;
  it.schedule.on_change = true;
  it.source = planSource{};
  it.source->kind = "file";
  it.source->paths = std::move(paths);
  it.source->recursive = recursive;
  return it;
}

TEST(ReadPaths, ByKindAndPathShape) {
  platform::testutil::mappedDir d;
  d.write("conf/app.ini", "a=1\n");
  struct tc {
    const char* name;
    std::string kind;
    std::vector<std::string> paths;
    bool recursive;
    std::set<std::string> files;
    std::vector<std::string> dirs;
  };
  std::vector<tc> cases = {
      {"config file", "config", {"C:\\App\\.\\app.config"}, false, {"c:\\app\\app.config"}, {}},
      {"config pattern", "config", {"C:\\Logs\\*.log"}, false, {}, {"c:\\logs"}},
      {"wildcard in a folder part", "file_grep", {"C:\\Sites\\*\\web.config"}, false, {}, {"c:\\sites\\*"}},
      // A folder a config item names is read whole: its content is watched.
      {"config folder", "config", {d.win("Conf")}, false, {}, {"t:\\conf"}},
      {"file_grep file", "file_grep", {"D:/x/Y.txt", ""}, false, {"d:\\x\\y.txt"}, {}},
      {"file_meta recursive", "file_meta", {"C:\\Data", "C:\\Data\\*.db"}, true, {}, {"c:\\data", "c:\\data\\*.db"}},
      {"file_meta flat", "file_meta", {"C:\\Data", "C:\\Data\\*.db"}, false, {"c:\\data"}, {"c:\\data"}},
      {"effective_access first path only", "effective_access", {"C:\\A", "C:\\B"}, false, {"c:\\a"}, {}},
      {"other kinds watch nothing", "ldap", {"C:\\A"}, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rp = itemReadPaths(itemOf(c.kind, c.paths, c.recursive));
    EXPECT_EQ(rp.files, c.files);
    EXPECT_EQ(rp.dirs, c.dirs);
  }
}

TEST(RerunTarget, MatchesOnWholePathComponents) {
  rerunTarget cfg{{}, {"c:\\app\\app.config"}, {}};
  rerunTarget logs{{}, {}, {"c:\\logs"}};
  rerunTarget sites{{}, {}, {"c:\\sites\\*"}};
  rerunTarget conf{{}, {}, {"c:\\app\\conf"}};
  struct tc {
    const char* name;
    const rerunTarget& t;
    std::vector<std::string> changed;
    bool want;
  };
  std::vector<tc> cases = {
      {"the file itself, other case", cfg, {"C:\\APP\\APP.CONFIG"}, true},
      {"the folder holding it", cfg, {"c:\\app"}, true},
      {"the folder with a trailing separator", cfg, {"c:\\app\\"}, true},
      {"a longer name", cfg, {"c:\\app\\app.config.bak"}, false},
      {"one of several", cfg, {"c:\\other", "c:/app/app.config"}, true},
      {"none", cfg, {}, false},
      {"inside the folder, any depth", logs, {"c:\\logs\\sub\\x.txt"}, true},
      {"the folder itself", logs, {"C:\\Logs"}, true},
      {"a sibling with the folder's name as prefix", logs, {"c:\\logsx\\a.log"}, false},
      {"a sibling folder", conf, {"c:\\app\\config\\a"}, false},
      {"a wildcard folder is never named by a change", sites, {"c:\\sites\\a\\web.config"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.matches(c.changed), c.want);
  }
}

TEST(RerunAt, ThreeSecondsAfterTheChangeFifteenAfterTheRun) {
  base::Time now = base::fromUnix(1000);
  struct tc {
    const char* name;
    std::optional<base::Time> last;
    base::Time want;
  };
  std::vector<tc> cases = {
      {"no run yet", std::nullopt, now + 3s},  {"zero time", base::Time{}, now + 3s},
      {"run 2 s ago", now - 2s, now + 13s},    {"run 12 s ago", now - 12s, now + 3s},
      {"run an hour ago", now - 1h, now + 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rerunAt(now, c.last), c.want);
  }
}

TEST(Snapshot, NoticesWhatTheItemReads) {
  struct tc {
    const char* name;
    std::string kind;
    std::string path;  // relative to the mapped folder
    bool deep;
    std::function<void(const platform::testutil::mappedDir&)> change;
    bool differs;
  };
  std::vector<tc> cases = {
      {"nothing changed", "config", "conf", false, [](auto&) {}, false},
      {"a file of a config folder rewritten", "config", "conf", false,
       [](auto& d) { d.write("conf/app.ini", "password=longer value\n"); }, true},
      {"a file added to a config folder", "config", "conf", false, [](auto& d) { d.write("conf/new.ini", "x\n"); },
       true},
      {"a file of a config folder removed", "config", "conf", false,
       [](auto& d) { ::unlink(d.host("conf/app.ini").c_str()); }, true},
      {"a file matched by a pattern rewritten", "file_grep", "conf/*.ini", false,
       [](auto& d) { d.write("conf/app.ini", "changed content\n"); }, true},
      {"a file the pattern does not match", "file_grep", "conf/*.ini", false,
       [](auto& d) { d.write("conf/other.txt", "x\n"); }, false},
      {"a mode change is seen by a deep snapshot", "file_meta", "conf/app.ini", true,
       [](auto& d) { ::chmod(d.host("conf/app.ini").c_str(), 0600); }, true},
      {"a folder's mode change is seen by a deep snapshot", "file_meta", "conf", true,
       [](auto& d) { ::chmod(d.host("conf").c_str(), 0700); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testutil::mappedDir d;
    d.write("conf/app.ini", "a=1\n");
    d.write("conf/other.txt", "o\n");
    ::chmod(d.host("conf/app.ini").c_str(), 0644);
    ::chmod(d.host("conf").c_str(), 0755);
    auto item = itemOf(c.kind, {d.win(c.path)});
    pollSnap before = pollSnapshot(c.deep, item);
    ASSERT_FALSE(before.empty());
    c.change(d);
    EXPECT_EQ(snapDiffers(before, pollSnapshot(c.deep, item)), c.differs);
  }
}

TEST(Snapshot, DeepKeepsFoldersAndStampsShallowDoesNot) {
  platform::testutil::mappedDir d;
  d.write("conf/app.ini", "a=1\n");
  auto item = itemOf("file_meta", {d.win("conf"), d.win("conf/app.ini"), d.win("missing.ini")});
  auto shallow = pollSnapshot(false, item);
  ASSERT_EQ(shallow.size(), 1u);
  EXPECT_EQ(shallow.begin()->first, "t:\\conf\\app.ini");
  EXPECT_EQ(shallow.begin()->second.stamp, "");
  EXPECT_EQ(shallow.begin()->second.size, 4);
  auto deep = pollSnapshot(true, item);
  ASSERT_EQ(deep.size(), 2u);
  for (const auto& [k, s] : deep) {
    EXPECT_NE(s.stamp.find("D:"), std::string::npos) << k << " " << s.stamp;
    EXPECT_EQ(s.stamp.find("S:"), std::string::npos) << k << " " << s.stamp;
  }
}

observationV2 obsOf(std::string item, std::string status, std::string data) {
  observationV2 o;
  o.planItem = std::move(item);
  o.status = std::move(status);
  o.data = boost::json::parse(data);
  return o;
}

TEST(ReadDigest, CountsWhatWasReadNotWhenOrHow) {
  observationV2 base = obsOf("i", "ok", R"({"rows":[{"a":1,"b":2}],"revision":3,"changed_at":"x","took_ms":5})");
  observedFile f;
  f.path = "C:\\a.ini";
  f.realPath = "C:\\a.ini";
  f.sourceRevision = 4;
  f.content = "first";
  base.files.push_back(f);
  std::string want = readDigest(base);
  EXPECT_EQ(want.size(), 32u);
  struct tc {
    const char* name;
    std::function<void(observationV2&)> edit;
    bool same;
  };
  std::vector<tc> cases = {
      {"volatile data members",
       [](auto& o) { o.data = boost::json::parse(R"({"rows":[{"a":1,"b":2}],"revision":9,"took_ms":70})"); }, true},
      {"member order", [](auto& o) { o.data = boost::json::parse(R"({"took_ms":1,"rows":[{"b":2,"a":1}]})"); }, true},
      {"unchanged reads as ok", [](auto& o) { o.status = "unchanged"; }, true},
      {"times, ids and sequence",
       [](auto& o) {
         o.collectedAt = "2026-01-01T00:00:00Z";
         o.obsId = "x";
         o.seq = 7;
         o.readBatchAt = "t";
       },
       true},
      {"file content without a new revision", [](auto& o) { o.files[0].content = "second"; }, true},
      {"a row value", [](auto& o) { o.data = boost::json::parse(R"({"rows":[{"a":1,"b":3}]})"); }, false},
      {"status", [](auto& o) { o.status = "partial"; }, false},
      {"reason", [](auto& o) { o.reasonCode = "access_denied"; }, false},
      {"a file's revision", [](auto& o) { o.files[0].sourceRevision = 5; }, false},
      {"a file's real path", [](auto& o) { o.files[0].realPath = "C:\\b.ini"; }, false},
      {"a file's metadata",
       [](auto& o) {
         o.files[0].metadata = boost::json::object{{"size", 3}};
       },
       false},
      {"an error", [](auto& o) { o.errors.push_back("denied"); }, false},
      {"data that is not an object", [](auto& o) { o.data = boost::json::parse("[1]"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observationV2 o = base;
    c.edit(o);
    EXPECT_EQ(readDigest(o) == want, c.same);
  }
}

TEST(ReadDigests, NewOrDifferentReadingsPerItemAndSubject) {
  readDigests book;
  auto a1 = obsOf("a", "ok", R"({"n":1})");
  EXPECT_TRUE(book.changed(a1));   // first reading
  EXPECT_FALSE(book.changed(a1));  // same again
  auto a2 = obsOf("a", "ok", R"({"n":2})");
  EXPECT_TRUE(book.changed(a2));
  EXPECT_FALSE(book.changed(a2));
  EXPECT_TRUE(book.changed(a1));  // back to the first: differs from the last
  // Each subject of an item has its own last reading.
  auto s1 = a1;
  s1.subject = subjectV2{"inst", "C:\\x", "", "", ""};
  auto s2 = a1;
  s2.subject = subjectV2{"inst", "", "C:\\x", "", ""};
  EXPECT_TRUE(book.changed(s1));
  EXPECT_TRUE(book.changed(s2));
  EXPECT_FALSE(book.changed(s1));
  EXPECT_FALSE(book.changed(a1));
  EXPECT_EQ(book.size(), 3u);
}

TEST(ReadDigests, BookStartsAgainPastItsBound) {
  readDigests book;
  auto first = obsOf("k-0", "ok", "{}");
  EXPECT_TRUE(book.changed(first));
  for (size_t i = 1; i < kReadDigestKeys; ++i) EXPECT_TRUE(book.changed(obsOf("k-" + std::to_string(i), "ok", "{}")));
  EXPECT_EQ(book.size(), kReadDigestKeys);
  EXPECT_FALSE(book.changed(first));  // still known at the bound
  EXPECT_TRUE(book.changed(obsOf("one-more", "ok", "{}")));
  EXPECT_EQ(book.size(), 1u);
  EXPECT_TRUE(book.changed(first));  // forgotten with the rest
}

TEST(OsqBatch, TakenOnceAndALaterBatchWins) {
  osqBatchBook b;
  EXPECT_EQ(b.take("wp:q"), "");
  b.record({"wp:q", "wp:r"}, "t1");
  b.record({"wp:q"}, "t2");
  EXPECT_EQ(b.take("wp:q"), "t2");
  EXPECT_EQ(b.take("wp:q"), "");
  EXPECT_EQ(b.take("wp:r"), "t1");
}

// ---- the schedule loop with its change poller, on the fake clock over real files ----

class timedRunners : public itemRunners {
 public:
  explicit timedRunners(base::clockSource& c) : clock(c) {}
  // While held, a run stays in progress until let go.
  void runItemKind(const base::context&, const planItem& item, const grant::Set&) override {
    base::mutexLock lk(mu);
    runs.push_back({clock.now(), item.batchAt});
    cv.notify_all();
    cv.wait(lk.native(), [this]() REQUIRES(mu) { return !hold; });
  }
  void letGo() {
    base::mutexLock g(mu);
    hold = false;
    cv.notify_all();
  }
  bool waitRuns(size_t n) {
    base::mutexLock lk(mu);
    return cv.wait_for(lk.native(), 30s, [&]() REQUIRES(mu) { return runs.size() >= n; });
  }
  bool periodic(std::string_view kind) const override { return kind == "config"; }
  struct run {
    base::Time at;
    std::string batchAt;
  };
  std::vector<run> copy() {
    base::mutexLock g(mu);
    return runs;
  }
  base::clockSource& clock;
  base::Mutex mu;
  std::condition_variable cv;
  std::vector<run> runs GUARDED_BY(mu);
  bool hold GUARDED_BY(mu) = false;
};

// An id whose first run comes within a second of the plan.
std::string quickID() {
  for (int i = 0;; ++i) {
    std::string id = "rr-" + std::to_string(i);
    if (spreadDelay(id, 3600s, 60s) < 1s) return id;
  }
}

struct loopRig {
  base::fakeClock clock;
  base::logger log{clock};
  timedRunners runners{clock};
  grant::quotaBook quotas;
  std::atomic<int64_t> abandoned{0};
  base::context root = base::context::background(clock);
  platform::testutil::mappedDir dir;
  std::unique_ptr<planRunner> r;
  std::shared_ptr<itemWorker> w;  // the worker whose requests the clock waits for
  base::Time t0;
  int writes = 0;
  size_t waiters = 2;  // the schedule loop, and the poller of an on-change item
  loopRig() {
    dir.write("conf/app.ini", "a=1\n");
    r = std::make_unique<planRunner>(log, runners, root, std::make_shared<const grant::Set>(), "fp", quotas, nullptr,
                                     abandoned);
  }
  ~loopRig() { r.reset(); }
  planItem item(bool onChange = true) {
    planItem it = itemOf("config", {dir.win("conf")});
    it.id = quickID();
    it.planVersion = 1;
    it.schedule.on_change = onChange;
    return it;
  }
  // Each write changes the file's size, whatever the file system's time resolution.
  void write() { dir.write("conf/app.ini", "b=" + std::string(size_t(++writes), 'x') + "\n"); }
  // Moves the clock in quarter seconds up to t0 + until, running each due action first, each time
  // once the schedule loop took every request sent to it and every thread of the worker waits on
  // the clock.
  void runTo(base::duration until, std::vector<std::pair<base::duration, std::function<void()>>> actions = {}) {
    size_t next = 0;
    while (clock.now() < t0 + until) {
      settle();
      while (next < actions.size() && t0 + actions[next].first <= clock.now()) actions[next++].second();
      settle();
      clock.advance(250ms);
    }
    settle();
  }
  // A request the loop leaves waiting is one it takes after the run or settle wait it is in: the
  // clock moves on then.
  void settle() {
    clock.waitForPending(waiters, std::chrono::milliseconds(10000));
    bool waiting = w && w->requestWaiting();
    for (int i = 0; waiting && !leftWaiting && i < 1000; ++i) {
      std::this_thread::sleep_for(1ms);
      waiting = w->requestWaiting();
    }
    leftWaiting = waiting;
    clock.waitForPending(waiters, std::chrono::milliseconds(10000));
  }
  bool leftWaiting = false;
  // The runs after the first, as offsets from t0.
  std::vector<base::duration> reruns() {
    std::vector<base::duration> out;
    auto rs = runners.copy();
    for (size_t i = 1; i < rs.size(); ++i) out.push_back(rs[i].at - t0);
    return out;
  }
};

TEST(OnChange, RerunsOnceAfterTheFilesSettleWithinTheBounds) {
  using actions = std::vector<std::pair<base::duration, std::function<void()>>>;
  struct tc {
    const char* name;
    std::function<actions(loopRig&)> script;
    base::duration horizon;  // reruns are counted up to here
    size_t reruns;
    base::duration firstAfter, firstBefore;  // bounds of the first rerun
  };
  // The poller's snapshots fall on t0 + 10 s, 20 s, ...; the first run within a second of t0.
  std::vector<tc> cases = {
      {"unchanged files give no rerun", [](loopRig&) { return actions{}; }, 95s, 0, 0s, 0s},
      {"a burst within one poll period gives one rerun, 3 s after the snapshot that saw it, once settled",
       [](loopRig& g) {
         actions a;
         for (base::duration at : {base::duration(20500ms), base::duration(21s), base::duration(21500ms),
                                   base::duration(22s), base::duration(24s)})
           a.push_back({at, [&g] { g.write(); }});
         return a;
       },
       95s, 1, 33500ms, 35s},
      {"a change inside the settle window delays the rerun until 1 s of quiet",
       [](loopRig& g) {
         return actions{{25s, [&g] { g.write(); }}, {33500ms, [&g] { g.write(); }}, {34s, [&g] { g.write(); }}};
       },
       39s, 1, 35s, 36s},
      {"files that never settle are read 15 s after the wait began",
       [](loopRig& g) {
         actions a;
         for (base::duration at = 25s; at < 55s; at += 500ms) a.push_back({at, [&g] { g.write(); }});
         return a;
       },
       55s, 1, 47500ms, 49s},
      {"a change signalled right after a run waits for 15 s after that run",
       [](loopRig& g) {
         return actions{{2s, [&g] { g.r->filesChanged({g.dir.win("CONF\\app.ini")}); }}};
       },
       60s, 1, 15s, 17500ms},
      {"a change of a path the item does not read is no signal",
       [](loopRig& g) {
         return actions{{2s, [&g] { g.r->filesChanged({g.dir.win("config\\app.ini")}); }}};
       },
       60s, 0, 0s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loopRig g;
    g.t0 = g.clock.now();
    sensorPlan p;
    p.version = 1;
    g.r->apply(p, {g.item()});
    ASSERT_EQ(g.r->rerunIDs().size(), 1u);
    g.w = g.r->worker(g.r->rerunIDs()[0]);
    g.runTo(1s);
    ASSERT_EQ(g.runners.copy().size(), 1u);
    g.runTo(c.horizon, c.script(g));
    auto rr = g.reruns();
    ASSERT_EQ(rr.size(), c.reruns) << (rr.empty() ? 0 : rr[0].count());
    if (rr.empty()) continue;
    EXPECT_GE(rr[0], c.firstAfter) << rr[0].count();
    EXPECT_LE(rr[0], c.firstBefore) << rr[0].count();
  }
}

TEST(OnChange, OnlyOnChangeItemsThatReadPathsGetAPoller) {
  loopRig g;
  sensorPlan p;
  p.version = 1;
  auto plain = g.item(false);
  plain.id = "plain";
  auto noPaths = g.item();
  noPaths.id = "no-paths";
  noPaths.source->paths.clear();
  auto watched = g.item();
  g.r->apply(p, {plain, noPaths, watched});
  EXPECT_EQ(g.r->rerunIDs(), std::vector<std::string>{watched.id});
  // A new plan without the item drops its target with its worker.
  sensorPlan p2;
  p2.version = 2;
  g.r->apply(p2, {plain});
  EXPECT_TRUE(g.r->rerunIDs().empty());
}

TEST(ReadBatch, PeriodicWorkersRunAtOnceWithTheFirstBatchTime) {
  loopRig g;
  g.t0 = g.clock.now();
  g.waiters = 1;
  sensorPlan p;
  p.version = 1;
  auto it = g.item(false);
  {
    base::mutexLock held(g.runners.mu);
    g.runners.hold = true;
  }
  g.r->apply(p, {it});
  g.w = g.r->worker(it.id);
  ASSERT_TRUE(g.clock.waitForPending(1));
  g.clock.advance(1s);
  ASSERT_TRUE(g.runners.waitRuns(1));
  // While the first run is in progress a batch waits; a second one finds it waiting and is
  // dropped. Ids without a periodic worker come back to the caller.
  // The first run reads the clock while the advance may still be on its way to 1 s: the batch's
  // time is the clock's once the advance is done.
  const base::Time batchTime = g.clock.now();
  auto others = g.r->readBatch({it.id, "wp-osq"}, "2026-01-01T00:00:01Z");
  EXPECT_EQ(others, std::vector<std::string>{"wp-osq"});
  EXPECT_TRUE(g.r->readBatch({it.id}, "2026-01-01T00:00:02Z").empty());
  g.runners.letGo();
  ASSERT_TRUE(g.runners.waitRuns(2));
  g.runTo(30s);
  auto runs = g.runners.copy();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].batchAt, "2026-01-01T00:00:01Z");
  EXPECT_EQ(runs[1].at, batchTime);  // at once, without moving the clock
  // The need-full re-read wakes the worker too, within the 10 s run-now window; unknown ids pass by.
  g.r->runNow({"unknown", it.id});
  g.runTo(41s);
  runs = g.runners.copy();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].batchAt, "");
  EXPECT_LE(runs[2].at - g.t0, 40s);
}

TEST(RunNow, ProbesNowWakesOnlyProbeItems) {
  loopRig g;
  g.waiters = 2;  // two schedule loops
  sensorPlan p;
  p.version = 1;
  auto probe = g.item(false);
  probe.source->kind = "probe";
  auto other = g.item(false);
  for (int i = 0; other.id == probe.id || spreadDelay(other.id, 3600s, 60s) >= 1s; ++i) {
    other.id = "other-" + std::to_string(i);
  }
  {
    base::mutexLock held(g.runners.mu);
    g.runners.hold = true;
  }
  g.t0 = g.clock.now();
  g.r->apply(p, {probe, other});
  ASSERT_TRUE(g.clock.waitForPending(2));
  g.clock.advance(1s);
  ASSERT_TRUE(g.runners.waitRuns(2));
  // Both first runs are in progress: the request waits for the probe item's loop alone.
  g.r->runProbesNow();
  EXPECT_TRUE(g.r->worker(probe.id)->requestWaiting());
  EXPECT_FALSE(g.r->worker(other.id)->requestWaiting());
  g.runners.letGo();
  // The probe item runs again within the run-now window; the other waits for its interval.
  g.runTo(15s);
  EXPECT_EQ(g.runners.copy().size(), 3u);
}

}  // namespace
}  // namespace halvarine::agent
