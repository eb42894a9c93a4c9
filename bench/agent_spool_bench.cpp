// Append + close rate of the spool on the data folder's file system (one line a segment, as the
// observation builder writes), the read rate of the send path, and the floor the file system
// gives any such spool: the system calls of one durable 1 KiB record without the spool around them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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

double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The floor of a full emit into a growing spool: a new 1 KiB file per record, created, written,
// flushed and closed, in a folder made afresh as the observation benchmark makes its spool (so
// the inodes its earlier trial runs freed are as recent). The process's CPU per record is
// cpu_us_per_obs, comparable with the observation benchmark's.
void BM_FloorCreate(benchmark::State& state) {
  std::filesystem::remove_all(benchDir());
  std::filesystem::create_directories(benchDir());
  std::string data(size_t(state.range(0)) - 1, 'x');
  data += '\n';
  double cpu0 = cpuMicros();
  int64_t n = 0;
  for (auto _ : state) {
    std::string path = benchDir() + "/f-" + std::to_string(n++);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("create");
      if (fd >= 0) ::close(fd);
      break;
    }
    ::close(fd);
  }
  state.counters["cpu_us_per_obs"] = n ? (cpuMicros() - cpu0) / double(n) : 0;
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(benchDir());
}
BENCHMARK(BM_FloorCreate)->Arg(1024)->Unit(benchmark::kMicrosecond);

// A file holding data, flushed, open for writing over it; -1 (the run skipped) when it cannot be made.
int flushedFile(benchmark::State& state, const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && ::pwrite(fd, data.data(), data.size(), 0) == ssize_t(data.size()) && ::fdatasync(fd) == 0) return fd;
  state.SkipWithError("create");
  if (fd >= 0) ::close(fd);
  return -1;
}

// The floor when files are reused: 1 KiB written over an existing file's content and flushed.
void BM_FloorRewrite(benchmark::State& state) {
  std::filesystem::remove_all(benchDir());
  std::filesystem::create_directories(benchDir());
  std::string data(size_t(state.range(0)) - 1, 'x');
  data += '\n';
  int fd = flushedFile(state, benchDir() + "/f", data);
  if (fd < 0) return;
  double cpu0 = cpuMicros();
  int64_t n = 0;
  for (auto _ : state) {
    n++;
    if (::pwrite(fd, data.data(), data.size(), 0) != ssize_t(data.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("rewrite");
      break;
    }
  }
  state.counters["cpu_us_per_obs"] = n ? (cpuMicros() - cpu0) / double(n) : 0;
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  std::filesystem::remove_all(benchDir());
}
BENCHMARK(BM_FloorRewrite)->Arg(1024)->Unit(benchmark::kMicrosecond);

// The floor of reusing files as the spool does: a file is taken out of the folder's listing (moved
// to a second folder), written over, flushed and given a name in the folder again. A file renamed
// since its last flush costs that flush its folder's metadata as well.
void BM_FloorRenamed(benchmark::State& state) {
  std::filesystem::remove_all(benchDir());
  std::filesystem::create_directories(benchDir() + "/spare");
  std::string data(size_t(state.range(0)) - 1, 'x');
  data += '\n';
  std::string named = benchDir() + "/f-0";
  int fd = flushedFile(state, named, data);
  if (fd < 0) return;
  double cpu0 = cpuMicros();
  int64_t n = 0;
  for (auto _ : state) {
    std::string spare = benchDir() + "/spare/" + std::to_string(n);
    std::string next = benchDir() + "/f-" + std::to_string(++n);
    if (::rename(named.c_str(), spare.c_str()) != 0 ||
        ::pwrite(fd, data.data(), data.size(), 0) != ssize_t(data.size()) || ::fdatasync(fd) != 0 ||
        ::rename(spare.c_str(), next.c_str()) != 0) {
      state.SkipWithError("rewrite");
      break;
    }
    named = next;
  }
  state.counters["cpu_us_per_obs"] = n ? (cpuMicros() - cpu0) / double(n) : 0;
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  std::filesystem::remove_all(benchDir());
}
BENCHMARK(BM_FloorRenamed)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
