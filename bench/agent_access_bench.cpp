// The effective-access sensor inside a real agent (its authorization engine, masking engine, observation books and
// spool):
//   fileAccess: one "effective_access" item whose pattern names 1,000 files, evaluated for the group Users (the
//     principal's context cached after the first run, as between the runs of an item); counter files/s;
//   keyAccess: one item over registry keys whose pattern names 1,000 keys; counter keys/s.
// HALVARINE_ACCESS_TREE names where the files are made (kept, so that bench/access_compare.sh evaluates the same
// files with find); without it they are made under the temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "bench/agent_rig.h"
#include "internal/platform/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace halvarine;
using namespace halvarine::agent;

constexpr int kObjects = 1000;

fs::path workDir() { return fs::temp_directory_path() / "halvarine-access-bench"; }
fs::path treeDir() {
  const char* v = std::getenv("HALVARINE_ACCESS_TREE");
  return v && *v ? fs::path(v) : workDir() / "tree";
}

bool makeTree() {
  fs::path marker = treeDir() / ".complete";
  if (fs::exists(marker)) return true;
  std::error_code ec;
  fs::create_directories(treeDir(), ec);
  for (int i = 0; i < kObjects; ++i) {
    std::ofstream f(treeDir() / fmt::format("f{:04}.conf", i));
    f << "setting = " << i << "\n";
    if (!f) return false;
  }
  std::ofstream(marker) << "";
  return fs::exists(marker);
}

struct rig : bench::benchAgent {
  bool setUp() { return benchAgent::setUp(workDir(), treeDir()); }
  planItem item(std::string id, planSource src) {
    planItem it;
    it.id = std::move(id);
    it.publisher = "kyv";
    it.kind = "effective_access";
    it.principal = "Users";
    it.source = std::move(src);
    return it;
  }
};

void fileAccess(benchmark::State& state) {
  if (!makeTree()) {
    state.SkipWithError("the files could not be made");
    return;
  }
  rig r;
  if (!r.setUp()) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  planSource src;
  src.kind = "file";
  src.paths = {bench::win(treeDir() / "*.conf")};
  planItem it = r.item("bench-access-files", src);
  for (auto _ : state) {
    r.a->files->runEffectiveAccess(base::context::background(), it, r.grants);
    state.PauseTiming();
    r.drain();
    state.ResumeTiming();
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kObjects, benchmark::Counter::kIsRate);
}
BENCHMARK(fileAccess)->Unit(benchmark::kMillisecond)->UseRealTime();

void keyAccess(benchmark::State& state) {
  rig r;
  if (!r.setUp()) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  auto& reg = platform::registry::system();
  for (int i = 0; i < kObjects; ++i) {
    auto k = reg.create(platform::rootHive::HKLM, fmt::format("SOFTWARE\\Bench\\Keys\\K{:04}", i));
    if (!k || !k->setSecurity("O:BAG:SYD:(A;ID;KA;;;SY)(A;ID;KR;;;BU)")) {
      state.SkipWithError("the keys could not be made");
      return;
    }
  }
  planSource src;
  src.kind = "registry";
  src.keys = {"HKLM\\SOFTWARE\\Bench\\Keys\\K*"};
  planItem it = r.item("bench-access-keys", src);
  for (auto _ : state) {
    r.a->files->runRegistryAccess(base::context::background(), it, r.grants);
    state.PauseTiming();
    r.drain();
    state.ResumeTiming();
  }
  state.counters["keys/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kObjects, benchmark::Counter::kIsRate);
}
BENCHMARK(keyAccess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("HALVARINE_ACCESS_TREE")) fs::remove_all(workDir());
  return 0;
}
