// The content search sensor inside a real agent (its masking engine, observation books and spool):
//   manyFiles/<pct>: one "file_grep" item over 4,096 log files of 2 MiB (8 GiB), with a pattern
//     that matches no line (0) or one line in a hundred (1);
//   oneFile/<pct>: the same over one log file of 8 MiB;
//   utf16/<pct>: the same over one UTF-16LE log file of 8 MiB (with its byte-order mark).
// Counter MB/s: 10^6 bytes of file a second. Every item lists at most 50 lines and counts all.
// HALVARINE_GREP_DIR names where the files are made (kept, so that bench/grep_compare.sh reads the
// same with rg and grep); without it they are made under the temporary folder and removed at the
// end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/agent_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace halvarine;
using namespace halvarine::agent;

constexpr int kFiles = 4096;
constexpr size_t kFileBytes = 2 << 20, kBigBytes = 8 << 20;
// Every hundredth line holds the word the 1 % pattern looks for; no line holds the other's.
constexpr const char* kOnePercent = "ERROR";
constexpr const char* kNone = "FATAL";

fs::path workDir() { return fs::temp_directory_path() / "halvarine-grep-bench"; }
fs::path dataDir() {
  const char* v = std::getenv("HALVARINE_GREP_DIR");
  return v && *v ? fs::path(v) : workDir() / "files";
}

// Log lines of about 90 bytes up to exactly `bytes`, the last one cut short.
std::string logText(size_t bytes) {
  std::string out;
  out.reserve(bytes + 128);
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format("2026-12-27T10:{:02d}:{:02d}Z {} request id={:08d} path=/shop/item/{} user=u{} took={}ms\n",
                       (i / 60) % 60, i % 60, i % 100 == 99 ? "level=ERROR" : "level=info", i, i * 7 % 10007, i % 977,
                       i % 500);
  }
  out.resize(bytes);
  return out;
}

std::string utf16Of(std::string_view text, size_t bytes) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    if (out.size() + 2 > bytes) break;
    out += c;
    out += '\0';
  }
  return out;
}

// The three sets of files, made once and kept while their marker is there.
bool makeFiles() {
  fs::path marker = dataDir() / ".complete";
  if (fs::exists(marker)) return true;
  fs::remove_all(dataDir());
  fs::create_directories(dataDir() / "many");
  fs::create_directories(dataDir() / "one");
  fs::create_directories(dataDir() / "utf16");
  std::string text = logText(kFileBytes);
  for (int i = 0; i < kFiles; ++i)
    if (!bench::writeFile(dataDir() / "many" / fmt::format("app{:04d}.log", i), text)) return false;
  std::string big = logText(kBigBytes);
  if (!bench::writeFile(dataDir() / "one" / "app.log", big)) return false;
  if (!bench::writeFile(dataDir() / "utf16" / "app.log", utf16Of(big, kBigBytes))) return false;
  std::ofstream(marker) << "made by agent_grep_bench\n";
  return fs::exists(marker);
}

struct rig : bench::benchAgent {
  bool setUp() {
    if (!benchAgent::setUp(workDir(), dataDir())) return false;
    return installEmptyCatalog();
  }
  static planItem item(const fs::path& folder, const char* pattern) {
    planItem it;
    it.id = "bench-grep";
    it.kind = "file_grep";
    it.publisher = "kyv";
    it.planVersion = 1;
    it.source = planSource{};
    it.source->kind = "file";
    it.source->paths = {bench::win(folder / "*.log")};
    it.source->pattern = pattern;
    it.source->limits.max_files = kFiles;
    return it;
  }
};

void grepBench(benchmark::State& state, const char* folder, double bytes) {
  if (!makeFiles()) {
    state.SkipWithError("the files could not be made");
    return;
  }
  rig r;
  if (!r.setUp()) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  planItem it = r.item(dataDir() / folder, state.range(0) == 1 ? kOnePercent : kNone);
  for (auto _ : state) {
    r.a->files->runFileGrep(base::context::background(), it, r.grants);
    state.PauseTiming();
    r.drain();
    state.ResumeTiming();
  }
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * bytes / 1e6, benchmark::Counter::kIsRate);
}

void manyFiles(benchmark::State& state) { grepBench(state, "many", double(kFiles) * double(kFileBytes)); }
void oneFile(benchmark::State& state) { grepBench(state, "one", double(kBigBytes)); }
void utf16(benchmark::State& state) { grepBench(state, "utf16", double(kBigBytes)); }

BENCHMARK(manyFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(oneFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(utf16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("HALVARINE_GREP_DIR")) fs::remove_all(workDir());
  return 0;
}
