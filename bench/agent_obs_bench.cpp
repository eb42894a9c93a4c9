// The observation path without a peer: emits per second of 1 KiB and 100 KiB records through the
// builder into a real spool (full records, each its own closed segment, and unchanged readings that
// become confirmations), the cost of the sent book's digest per record, and the first save of each
// book after a restart with 16,384 keys in it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "internal/agent/spool/builder.h"
#include "internal/agent/spool/digest.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace halvarine;
using namespace halvarine::agent;

std::string benchDir() {
  const char* d = std::getenv("HALVARINE_BENCH_DIR");
  std::string base = d ? d : "/tmp";
  return base + "/halvarine-obs-bench";
}

struct host : obsHost {
  Buffer* buf = nullptr;
  std::string nodeKey() override { return "node-bench"; }
  std::string tenantId() override { return "tenant-bench"; }
  Buffer* spool() override { return buf; }
  std::shared_ptr<const mask::Engine> engine() override { return nullptr; }
  void rerunItems(const std::vector<std::string>&) override {}
};

// A reading whose data make its line about `size` bytes; `n` changes its content.
bj::object readingData(int64_t size, int64_t n) {
  int64_t rows = std::max<int64_t>(1, (size - 600) / 100);
  bj::array a;
  for (int64_t i = 0; i < rows; i++) a.push_back(bj::object{{"line", fmt::format("{:090d}", i + n)}});
  return bj::object{{"rows", std::move(a)}, {"n", n}};
}

struct rig {
  base::logger log;
  host h;
  std::unique_ptr<Buffer> buf;
  std::unique_ptr<obsHub> hub;
  bool ok = false;
  rig() {
    fs::remove_all(benchDir());
    fs::create_directories(benchDir());
    auto b = NewBuffer(benchDir() + "/spool", 4096);
    if (!b) return;
    buf = std::move(*b);
    h.buf = buf.get();
    hub = std::make_unique<obsHub>(log, base::clockSource::real(), benchDir(), h);
    ok = true;
  }
  ~rig() {
    hub.reset();
    buf.reset();
    fs::remove_all(benchDir());
  }
};

double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// One rig for all the threads of a run: made by the first before the timed loop (whose start
// and end every thread passes together) and removed by it after.
std::unique_ptr<rig> shared;

// delivered: after each emit the first thread takes and delivers what is spooled, as the sender
// does when it keeps up (the spool stays small and its files are reused); that work is counted
// with the emits.
void emitLoop(benchmark::State& state, bool changing, bool delivered = false) {
  if (state.thread_index() == 0) shared = std::make_unique<rig>();
  double cpu0 = 0;
  int64_t n = 0;
  std::string item = fmt::format("bench-item-{}", state.thread_index());
  // The unchanged reading is made once: its making is the sensor's work, not the pipeline's.
  const bj::object same = readingData(state.range(0), 0);
  for (auto _ : state) {
    if (n == 0 && state.thread_index() == 0) cpu0 = cpuMicros();
    if (!shared->ok) {
      state.SkipWithError("spool");
      break;
    }
    auto b = shared->hub->beginObs("probe");
    obsItem it;
    it.id = item;
    it.kind = "probe";
    b.forItem(it);
    b.doc.data = changing ? readingData(state.range(0), n) : bj::object(same);
    n++;
    b.emit();
    if (b.spoolErr) state.SkipWithError("spool failed");
    if (delivered && state.thread_index() == 0)
      for (auto& seg : shared->buf->NextN(64, 0, nullptr).segs) shared->buf->delivered(seg);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  // The process's CPU over the run, all threads, per observation of all threads.
  int64_t all = state.iterations() * state.threads();
  state.counters["cpu_us_per_obs"] = all ? (cpuMicros() - cpu0) / double(all) : 0;
  shared->hub->sent.flushConfirms();
  state.counters["spool_bytes"] = double(shared->buf->Stats().bytes);
  shared.reset();
}

void BM_EmitFull(benchmark::State& state) { emitLoop(state, true); }
BENCHMARK(BM_EmitFull)->Arg(1024)->Arg(102400)->Unit(benchmark::kMicrosecond);
// Eight emitters at once: they share the flushes of the spool and of the sent book's journal.
BENCHMARK(BM_EmitFull)->Arg(1024)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The steady state of a running agent: the sender keeps up, so the spool's files are reused.
void BM_EmitFullDelivered(benchmark::State& state) { emitLoop(state, true, true); }
BENCHMARK(BM_EmitFullDelivered)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmitFullDelivered)->Arg(1024)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EmitUnchanged(benchmark::State& state) { emitLoop(state, false); }
BENCHMARK(BM_EmitUnchanged)->Arg(1024)->Arg(102400)->Unit(benchmark::kMicrosecond);

void BM_ObsDigest(benchmark::State& state) {
  observationV2 o;
  o.schema = std::string(kObsSchema);
  o.obsId = "x";
  o.planItem = "bench-item";
  o.source.kind = "probe";
  o.status = "ok";
  o.data = readingData(state.range(0), 1);
  auto line = encodeObservation(o);
  for (auto _ : state) {
    auto d = obsDigest(o, false);
    benchmark::DoNotOptimize(d.digest);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(line ? line->size() : 0));
}
BENCHMARK(BM_ObsDigest)->Arg(1024)->Arg(102400)->Unit(benchmark::kMicrosecond);

// Books of 16,384 keys on disk; each iteration is a restart: the books are made anew and the
// first change makes each of them load its file and save it.
void BM_FirstSaveAfterRestart(benchmark::State& state) {
  rig r;
  if (!r.ok) {
    state.SkipWithError("spool");
    return;
  }
  for (int i = 0; i < 16'384; i++) {
    std::string key = fmt::format("item-{:05}", i);
    (void)r.hub->sent.sent(key, 1, fmt::format("{:032x}", i), [] { return base::ok(); });
    r.hub->revs.observe(key + '\0' + "C:\\f", key, "", base::clockSource::real().now());
    r.hub->changes.changedAt(key, key, base::clockSource::real().now());
  }
  r.hub->sent.write();
  r.hub->changes.flush();
  for (auto _ : state) {
    obsHub fresh(r.log, base::clockSource::real(), benchDir(), r.h);
    fresh.revs.observe(std::string("new\0x", 5), "changed", "", base::clockSource::real().now());
    fresh.changes.changedAt("new", "changed", base::clockSource::real().now());
    fresh.changes.flush();
    (void)fresh.sent.sent("new", 1, "d", [] { return base::ok(); });
    fresh.sent.write();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FirstSaveAfterRestart)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
