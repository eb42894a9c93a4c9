// Append + close rate of the spool on the data folder's file system (one line a segment, as the
// observation builder writes), and the read rate of the send path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/agent/spool/spool.h"

namespace {

std::string benchDir() {
  const char* d = std::getenv("HALVARINE_BENCH_DIR");
  std::string base = d ? d : "/tmp";
  return base + "/halvarine-spool-bench";
}

// Appends lines of state.range(0) bytes to a fresh spool, closing each when close is set.
void appendLoop(benchmark::State& state, bool close) {
  std::filesystem::remove_all(benchDir());
  auto b = halvarine::agent::NewBuffer(benchDir(), 1024);
  if (!b) {
    state.SkipWithError(b.error().what());
    return;
  }
  std::string line = "{\"pad\":\"" + std::string(size_t(state.range(0)) - 10, 'x') + "\"}";
  for (auto _ : state) {
    if (!(*b)->Append("obs", line) || (close && !(*b)->CloseKind("obs"))) state.SkipWithError("append failed");
  }
  (void)(*b)->CloseKind("obs");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(line.size() + 1));
  std::filesystem::remove_all(benchDir());
}

void BM_AppendClose(benchmark::State& state) { appendLoop(state, true); }
BENCHMARK(BM_AppendClose)->Arg(1024)->Arg(102400)->Unit(benchmark::kMicrosecond);

void BM_AppendOnly(benchmark::State& state) { appendLoop(state, false); }
BENCHMARK(BM_AppendOnly)->Arg(1024)->Arg(102400)->Unit(benchmark::kMicrosecond);

void BM_NextN(benchmark::State& state) {
  std::filesystem::remove_all(benchDir());
  auto b = halvarine::agent::NewBuffer(benchDir(), 1024);
  std::string line = "{\"pad\":\"" + std::string(1014, 'x') + "\"}";
  for (int i = 0; i < 256; i++) {
    (void)(*b)->Append("obs", line);
    (void)(*b)->CloseKind("obs");
  }
  for (auto _ : state) {
    auto r = (*b)->NextN(16, 4'194'304, nullptr);
    benchmark::DoNotOptimize(r.segs.size());
  }
  state.SetItemsProcessed(state.iterations() * 16);
  std::filesystem::remove_all(benchDir());
}
BENCHMARK(BM_NextN)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
