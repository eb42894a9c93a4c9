// Masking throughput over the fixed corpus of bench/mask_corpus.py: free-text blobs, log lines
// and command lines, each input masked on its own as the agent does, on 1 and 4 threads.
// The corpus folder is MASK_BENCH_CORPUS, else /tmp/mask_corpus.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/mask/obs.h"
#include "internal/mask/scan.h"

namespace {

using namespace halvarine::mask;

// Splits a corpus file at sep and drops empty pieces: with "\n" as sep, "a\n\nb" gives "a" and
// "b". A file that cannot be opened gives an empty list, not an error, and run turns that into a
// skipped benchmark.
std::vector<std::string> load(const std::string& name, std::string_view sep) {
  const char* dir = std::getenv("MASK_BENCH_CORPUS");
  std::ifstream f(std::string(dir ? dir : "/tmp/mask_corpus") + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  std::vector<std::string> items;
  size_t at = 0;
  while (at < text.size()) {
    size_t next = text.find(sep, at);
    // The last item needs no separator after it; the end of the text closes it.
    if (next == std::string::npos) next = text.size();
    if (next > at) items.push_back(text.substr(at, next - at));
    at = next + sep.size();
  }
  return items;
}

// One engine serves the three benchmarks and their threads; the static is initialised once even
// when four threads arrive together.
const std::shared_ptr<const Engine>& engine() {
  static const auto e = New(nullptr, nullptr);
  return e;
}

void run(benchmark::State& state, freeText kind, const std::vector<std::string>& items) {
  if (items.empty()) {
    state.SkipWithError("corpus missing: run bench/mask_corpus.py");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // Each pass over the corpus starts a fresh Obs, so what it gathers does not grow from one
    // iteration to the next. Threads share the engine but not an Obs.
    Obs o = engine()->Begin({});
    for (const auto& item : items) {
      benchmark::DoNotOptimize(maskFreeText(o, kind, item));
      // One byte is added per item for its line end.
      bytes += item.size() + 1;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_maskFreeText(benchmark::State& state) {
  // Loaded on the first call and kept, so disk reads stay outside the timed loop.
  static const auto items = load("free.txt", "\n====\n");
  run(state, freeText::blob, items);
}
void BM_maskLogLines(benchmark::State& state) {
  static const auto items = load("log.txt", "\n");
  run(state, freeText::logLine, items);
}
void BM_maskCommandLines(benchmark::State& state) {
  static const auto items = load("cmd.txt", "\n");
  run(state, freeText::commandLine, items);
}

// Real time makes the rate for four threads the throughput of them all by the wall clock.
BENCHMARK(BM_maskFreeText)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_maskLogLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_maskCommandLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
