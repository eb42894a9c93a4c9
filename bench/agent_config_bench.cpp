// Config items over 10,000 files of 4 KiB, 100 folders of 100 (an item reads at most 256 files a
// run, and one observation holds what 100 of these files and their masked entries make, so the tree
// is 100 items, one per folder), read as the runner reads them (as many at once as
// the read gate has slots): the first run of every item (each file read,
// masked and spooled) and an unchanged rerun (each file read and digested, reported "unchanged"),
// each with the file pages in the cache (warm) and evicted before every iteration (cold: the pages
// of the tree's files dropped with POSIX_FADV_DONTNEED; folder and inode caches stay warm, which
// only a machine-wide cache drop would empty). Counters: files/s and MB/s (10^6 bytes) of the files
// read, over real time, and cpu_us_per_file, the process's CPU (all threads) per file over the
// timed runs, which moves less with the load of the machine.
//
// HALVARINE_CONFIG_TREE names the tree's folder: made there when it lacks the tree, and kept, so
// that bench/config_compare.sh can read the same files with find and cat; without it the tree is
// made under the temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <thread>

#include "bench/agent_rig.h"
#include "bench/config_tree.h"
#include "internal/agent/core/agent.h"
#include "internal/agent/plan/agentplans.h"
#include "internal/agent/plan/grants.h"
#include "internal/platform/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace halvarine;
using namespace halvarine::agent;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kFileBytes = halvarine::configtree::kConfigFileBytes;
constexpr int64_t kFiles = int64_t{kFolders} * kFilesPerFolder;

fs::path workDir() { return fs::temp_directory_path() / "halvarine-config-bench"; }

fs::path treeDir() {
  const char* t = std::getenv("HALVARINE_CONFIG_TREE");
  return t && *t ? fs::path(t) : workDir() / "tree";
}

fs::path folderOf(int i) { return treeDir() / fmt::format("app{:02d}", i); }

bool makeTree() {
  fs::path marker = treeDir() / fmt::format(".complete-{}x{}", kFolders, kFilesPerFolder);
  if (fs::exists(marker)) return true;
  fs::remove_all(treeDir());
  for (int d = 0; d < kFolders; d++) {
    fs::create_directories(folderOf(d));
    for (int f = 0; f < kFilesPerFolder; f++) {
      std::ofstream(folderOf(d) / fmt::format("service{:03d}.conf", f), std::ios::binary)
          << halvarine::configtree::configFileText(d, f);
    }
  }
  std::ofstream(marker) << "made by agent_config_bench\n";
  return fs::exists(marker);
}

void evictTree() {
  for (const auto& e : fs::recursive_directory_iterator(treeDir())) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

struct rig : bench::benchAgent {
  agentPlans* plans = nullptr;
  std::vector<planItem> items;

  bool setUp() {
    if (!benchAgent::setUp(workDir(), treeDir())) return false;
    plans = dynamic_cast<agentPlans*>(a->plans.get());
    if (!plans) return fail("the plan service is not in this build");
    items.clear();
    for (int d = 0; d < kFolders; d++) {
      planItem it;
      it.id = fmt::format("bench-config-{:02d}", d);
      it.kind = "config";
      it.publisher = "kyv";
      it.planVersion = 1;
      it.source = planSource{};
      it.source->kind = "file";
      it.source->paths = {bench::win(folderOf(d))};
      it.source->limits.max_files = kFilesPerFolder;
      items.push_back(std::move(it));
    }
    return true;
  }
  // As the runner reads them: every item has a worker of its own, and at most the read gate's
  // slots (half the processors, 2 to 4) read at once.
  void runAll() {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < items.size();) plans->runConfig(items[i], grants);
    };
    std::vector<std::thread> readers;
    for (int n = readGate::slotsFor(std::thread::hardware_concurrency()); n > 1; n--) readers.emplace_back(work);
    work();
    for (auto& t : readers) t.join();
  }
};

// The process's CPU (every thread, user and system) in microseconds.
double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// cpu: the process's CPU over the timed runs; per file it moves less with the machine's load
// than the rate does.
void count(benchmark::State& state, double cpu) {
  auto n = static_cast<double>(state.iterations());
  state.counters["files/s"] = benchmark::Counter(n * kFiles, benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(n * kFiles * kFileBytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_file"] = n > 0 ? cpu / (n * kFiles) : 0;
}

void firstRun(benchmark::State& state) {
  bool cold = state.range(0) != 0;
  double cpu = 0;
  if (!makeTree()) {
    state.SkipWithError("the file tree could not be made");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto r = std::make_unique<rig>();
    if (!r->setUp()) {
      state.SkipWithError(r->err.c_str());
      return;
    }
    if (cold) evictTree();
    state.ResumeTiming();
    double cpu0 = cpuMicros();
    r->runAll();
    cpu += cpuMicros() - cpu0;
    state.PauseTiming();
    r->drain();
    r.reset();
    state.ResumeTiming();
  }
  count(state, cpu);
}

void unchangedRerun(benchmark::State& state) {
  bool cold = state.range(0) != 0;
  double cpu = 0;
  if (!makeTree()) {
    state.SkipWithError("the file tree could not be made");
    return;
  }
  rig r;
  if (!r.setUp()) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  r.runAll();
  r.drain();
  for (auto _ : state) {
    state.PauseTiming();
    if (cold) evictTree();
    state.ResumeTiming();
    double cpu0 = cpuMicros();
    r.runAll();
    cpu += cpuMicros() - cpu0;
    state.PauseTiming();
    r.drain();
    state.ResumeTiming();
  }
  count(state, cpu);
}

BENCHMARK(firstRun)->ArgName("cold")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(unchangedRerun)->ArgName("cold")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(workDir() / "data");
  fs::remove_all(workDir() / "platform");
  if (!std::getenv("HALVARINE_CONFIG_TREE")) fs::remove_all(workDir());
  return 0;
}
