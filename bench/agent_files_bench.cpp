// The file metadata sensor inside a real agent (its masking engine, observation books and spool):
//   walkAndDigest: a tree of 5,000 files (50 folders of 100, sizes from 1 KiB to 64 KiB) walked
//     and digested by two recursive "file_meta" items, one per half of the tree (an item reports
//     at most 5,000 rows, folders included); counters files/s and MB/s (10^6 bytes of content);
//   listing: one page of 5,000 names of a folder of 250,000 entries (the read stops at its scan
//     bound, the first batch at or past 200,000 names); counter entries/s of the names scanned.
// HALVARINE_FILES_TREE and HALVARINE_FILES_FOLDER name where the tree and the big folder are made
// (kept, so that bench/files_compare.sh reads the same with find, sha256sum and ls); without them
// both are made under the temporary folder and removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "bench/agent_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace halvarine;
using namespace halvarine::agent;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr int kEntries = 250'000;

fs::path workDir() { return fs::temp_directory_path() / "halvarine-files-bench"; }

fs::path fromEnv(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fallback;
}
fs::path treeDir() { return fromEnv("HALVARINE_FILES_TREE", workDir() / "tree"); }
fs::path folderDir() { return fromEnv("HALVARINE_FILES_FOLDER", workDir() / "folder"); }

int64_t treeBytes = 0;

bool makeTree() {
  fs::path marker = treeDir() / ".complete";
  if (fs::exists(marker)) {
    treeBytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(treeDir()))
      if (e.is_regular_file() && e.path().filename() != ".complete") treeBytes += int64_t(e.file_size());
    return true;
  }
  fs::remove_all(treeDir());
  std::mt19937 rng(7);
  std::string chunk(65536, '\0');
  for (auto& c : chunk) c = char('a' + rng() % 26);
  treeBytes = 0;
  for (int d = 0; d < kFolders; d++) {
    fs::path dir = treeDir() / (d < kFolders / 2 ? "a" : "b") / fmt::format("site{:02d}", d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; f++) {
      size_t size = size_t(1024) << (f % 7);  // 1 KiB to 64 KiB
      std::ofstream(dir / fmt::format("page{:03d}.html", f), std::ios::binary)
          .write(chunk.data(), std::streamsize(size));
      treeBytes += int64_t(size);
    }
  }
  std::ofstream(marker) << "made by agent_files_bench\n";
  return fs::exists(marker);
}

bool makeFolder() {
  fs::path marker = folderDir().parent_path() / (folderDir().filename().string() + ".complete");
  if (fs::exists(marker)) return true;
  fs::remove_all(folderDir());
  fs::create_directories(folderDir());
  for (int i = 0; i < kEntries; i++) {
    std::string p = (folderDir() / fmt::format("entry{:06d}.dat", i)).string();
    if (::mknod(p.c_str(), S_IFREG | 0600, 0) != 0) return false;
  }
  std::ofstream(marker) << "made by agent_files_bench\n";
  return true;
}

struct rig : bench::benchAgent {
  bool setUp(const fs::path& root) {
    if (!benchAgent::setUp(workDir(), root)) return false;
    return installEmptyCatalog();
  }
  static planItem item(const std::string& id, const fs::path& path, bool list) {
    planItem it;
    it.id = id;
    it.kind = "file_meta";
    it.publisher = "kyv";
    it.planVersion = 1;
    it.source = planSource{};
    it.source->kind = "file";
    it.source->paths = {bench::win(path)};
    it.source->recursive = !list;
    it.source->list = list;
    it.source->limits.max_files = 5000;
    return it;
  }
  void run(const planItem& it) { a->files->runFileMeta(base::context::background(), it, grants); }
};

void walkAndDigest(benchmark::State& state) {
  if (!makeTree()) {
    state.SkipWithError("the file tree could not be made");
    return;
  }
  rig r;
  if (!r.setUp(treeDir())) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  planItem a = r.item("bench-meta-a", treeDir() / "a", false), b = r.item("bench-meta-b", treeDir() / "b", false);
  for (auto _ : state) {
    r.run(a);
    r.run(b);
    state.PauseTiming();
    r.drain();
    state.ResumeTiming();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["files/s"] = benchmark::Counter(n * kFiles, benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(n * double(treeBytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(walkAndDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

void listing(benchmark::State& state) {
  if (!makeFolder()) {
    state.SkipWithError("the big folder could not be made");
    return;
  }
  rig r;
  if (!r.setUp(folderDir())) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  planItem it = r.item("bench-list", folderDir(), true);
  for (auto _ : state) {
    r.run(it);
    state.PauseTiming();
    r.drain();
    state.ResumeTiming();
  }
  // 196 batches of 1,024 names: the first batch boundary at or past the scan bound.
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 196 * 1024, benchmark::Counter::kIsRate);
}
BENCHMARK(listing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("HALVARINE_FILES_TREE") && !std::getenv("HALVARINE_FILES_FOLDER")) fs::remove_all(workDir());
  return 0;
}
