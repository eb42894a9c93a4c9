// The file watch inside a real agent (its masking engine, observation books and spool), on the
// real clock and the platform's directory-change notifications:
//   initialWalk: the first reconciliation of a 5,000-file tree (50 folders of 100, 1 KiB each):
//     every file described and digested; counter files/s;
//   reconcileUnchanged: a reconciliation of the same tree with nothing changed (stored digests
//     kept); counter files/s;
//   liveChanges: 1,000 files created in a watched folder, until a watch thread has handed each
//     creation (and the modification its close makes) to the watcher; counter changes/s of the
//     files created;
//   touchToObservation: one file touched, until its change has been flushed into an observation
//     and handed to the change callback (the flush runs every 5 s); counter latency_ms;
//   creates20000: 20,000 files created at once, until the reconciliation that the lost changes
//     start has run; counter seconds;
//   idle100Roots: a watch over 100 folders with nothing changing, for 5 s; counter cpu_percent of
//     one processor.
// HALVARINE_WATCH_DIR names where the files are made (kept, so that bench/watch_compare.sh reads
// the same tree with find and inotifywait); without it they are made under the temporary folder.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bench/agent_rig.h"
#include "internal/agent/core/sensorhosts.h"
#include "internal/agent/files/fswatch.h"

namespace {

namespace fs = std::filesystem;
using namespace halvarine;
using namespace halvarine::agent;
using clk = std::chrono::steady_clock;

constexpr int kFolders = 50, kPerFolder = 100;

fs::path workDir() {
  const char* v = std::getenv("HALVARINE_WATCH_DIR");
  return v && *v ? fs::path(v) : fs::temp_directory_path() / "halvarine-watch-bench";
}
fs::path treeDir() { return workDir() / "tree"; }

void makeTree() {
  if (fs::exists(treeDir() / ".complete")) return;
  fs::remove_all(treeDir());
  std::string kib(1024, 'x');
  for (int d = 0; d < kFolders; d++) {
    fs::create_directories(treeDir() / fmt::format("d{:02}", d));
    for (int f = 0; f < kPerFolder; f++) std::ofstream(treeDir() / fmt::format("d{:02}/f{:03}.txt", d, f)) << kib;
  }
  std::ofstream(treeDir() / ".complete");
}

planItem watchItem(const std::string& id, std::vector<std::string> paths) {
  planItem it;
  it.id = id;
  it.publisher = "kyv";
  it.kind = "file_watch";
  it.source = planSource{};
  it.source->kind = "file";
  it.source->paths = std::move(paths);
  it.source->recursive = true;
  it.source->exclude = {".complete"};
  return it;
}

// An agent, its file host and the digests the watch uses.
struct rig {
  bench::benchAgent r;
  std::unique_ptr<fileHost> host;
  std::unique_ptr<contentDigests> digests;
  bool ok = false;
  explicit rig(const fs::path& root) {
    ok = r.setUp(workDir() / "agent", root) && r.installEmptyCatalog();
    if (!ok) return;
    host = fileHostOf(*r.a);
    digests = std::make_unique<contentDigests>(*host);
  }
};

void initialWalk(benchmark::State& state) {
  makeTree();
  rig g(treeDir());
  if (!g.ok) return state.SkipWithError(g.r.err.c_str());
  planItem it = watchItem("walk", {bench::win(treeDir())});
  grant::Grant gr = g.r.grants.grants().at("kyv");
  fsWatchLayout layout{{bench::win(treeDir())}, true, {}, {}};
  std::string snap = snapshotPath(*g.host, it);
  fs::create_directories(workDir() / "agent" / "data" / "fswatch");
  for (auto _ : state) {
    fs::remove(platform::volumes().toHost(snap).value_or(""));
    fsWatcher w(*g.host, *g.digests, nullptr, it, watchParamsOf(it, it.source->paths), it.source->paths, layout, snap,
                gr);
    w.loadSnapshot();
    w.reconcile("start");
    g.r.drain();
  }
  state.counters["files/s"] =
      benchmark::Counter(double(kFolders * kPerFolder), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(initialWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void reconcileUnchanged(benchmark::State& state) {
  makeTree();
  rig g(treeDir());
  if (!g.ok) return state.SkipWithError(g.r.err.c_str());
  planItem it = watchItem("again", {bench::win(treeDir())});
  fsWatchLayout layout{{bench::win(treeDir())}, true, {}, {}};
  fs::create_directories(workDir() / "agent" / "data" / "fswatch");
  fsWatcher w(*g.host, *g.digests, nullptr, it, watchParamsOf(it, it.source->paths), it.source->paths, layout,
              snapshotPath(*g.host, it), g.r.grants.grants().at("kyv"));
  w.loadSnapshot();
  w.reconcile("start");
  for (auto _ : state) {
    w.reconcile("periodic");
    g.r.drain();
  }
  state.counters["files/s"] =
      benchmark::Counter(double(kFolders * kPerFolder), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(reconcileUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// A watch running over one folder on a thread of its own; what its threads note and what reaches
// the change callback are counted.
struct running {
  rig& g;
  fileWatchSeam seam;
  std::mutex mu;
  std::condition_variable cv;
  size_t noted = 0, changed = 0;
  std::string lastChanged;
  base::cancelFn stop;
  std::jthread t;
  running(rig& r, const planItem& it) : g(r) {
    seam.noted = [this](const std::string&, std::string_view) {
      std::lock_guard l(mu);
      noted++;
      cv.notify_all();
    };
    auto [ctx, cancel] = base::context::withCancel(base::context::background());
    stop = cancel;
    t = std::jthread([this, ctx, it] {
      runFileWatch(
          *g.host, *g.digests, ctx, it, g.r.grants,
          [this](const std::vector<std::string>& paths) {
            std::lock_guard l(mu);
            changed += paths.size();
            if (!paths.empty()) lastChanged = paths.back();
            cv.notify_all();
          },
          &seam);
    });
  }
  ~running() {
    stop();
    t.join();
  }
  template <typename Fn>
  bool waitFor(Fn fn, std::chrono::seconds most = std::chrono::seconds(120)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, most, [&] { return fn(); });
  }
};

void liveChanges(benchmark::State& state) {
  fs::path dir = workDir() / "live";
  fs::remove_all(dir);
  fs::create_directories(dir);
  rig g(dir);
  if (!g.ok) return state.SkipWithError(g.r.err.c_str());
  running w(g, watchItem("live", {bench::win(dir)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the watch bound
  constexpr int kN = 1000;                                      // 2,000 records: one notification buffer holds them
  int round = 0;
  for (auto _ : state) {
    size_t base;
    {
      std::lock_guard l(w.mu);
      base = w.noted;
    }
    for (int i = 0; i < kN; i++) std::ofstream(dir / fmt::format("r{}-{:04}", round, i));
    // Each creation is two records: the name, and the modification its close makes.
    if (!w.waitFor([&] { return w.noted >= base + 2 * kN; })) return state.SkipWithError("changes not noted");
    state.PauseTiming();
    g.r.drain();
    round++;  // the next round's files under names of their own, in the same watched folder
    state.ResumeTiming();
  }
  state.counters["changes/s"] = benchmark::Counter(double(kN), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(liveChanges)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void touchToObservation(benchmark::State& state) {
  fs::path dir = workDir() / "touch";
  fs::remove_all(dir);
  fs::create_directories(dir);
  rig g(dir);
  if (!g.ok) return state.SkipWithError(g.r.err.c_str());
  running w(g, watchItem("touch", {bench::win(dir)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double totalMs = 0;
  int round = 0;
  for (auto _ : state) {
    std::string name = fmt::format("t{}", round++);
    auto t0 = clk::now();
    std::ofstream(dir / name) << "x";
    std::string want = bench::win(dir / name);
    if (!w.waitFor([&] { return w.lastChanged == want; })) return state.SkipWithError("no observation");
    totalMs += std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    g.r.drain();
  }
  state.counters["latency_ms"] = totalMs / double(state.iterations());
}
BENCHMARK(touchToObservation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void creates20000(benchmark::State& state) {
  fs::path dir = workDir() / "bulk";
  double secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(dir);
    rig g(dir);
    if (!g.ok) return state.SkipWithError(g.r.err.c_str());
    auto sink = std::make_shared<base::captureSink>();
    g.r.log.addSink(sink);
    running w(g, watchItem("bulk", {bench::win(dir)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.ResumeTiming();
    auto t0 = clk::now();
    for (int i = 0; i < 20000; i++) std::ofstream(dir / fmt::format("f{:05}", i));
    while (sink->grep("why=overflow").empty()) {
      if (clk::now() - t0 > std::chrono::minutes(3)) return state.SkipWithError("no reconciliation");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    secs += std::chrono::duration<double>(clk::now() - t0).count();
    state.PauseTiming();
    g.r.drain();
    state.ResumeTiming();
  }
  state.counters["seconds"] = secs / double(state.iterations());
}
BENCHMARK(creates20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void idle100Roots(benchmark::State& state) {
  fs::path dir = workDir() / "roots";
  fs::remove_all(dir);
  std::vector<std::string> roots;
  for (int i = 0; i < 100; i++) {
    fs::create_directories(dir / fmt::format("r{:03}", i));
    std::ofstream(dir / fmt::format("r{:03}/app.conf", i)) << "x";
    roots.push_back(bench::win(dir / fmt::format("r{:03}", i)));
  }
  rig g(dir);
  if (!g.ok) return state.SkipWithError(g.r.err.c_str());
  running w(g, watchItem("idle", roots));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start reconciliation
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds();
    auto t0 = clk::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    cpu += cpuSeconds() - c0;
    wall += std::chrono::duration<double>(clk::now() - t0).count();
  }
  state.counters["cpu_percent"] = 100 * cpu / wall;
}
BENCHMARK(idle100Roots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
