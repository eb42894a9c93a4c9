// Cell masking cost: Cell over every cell of a table of 10,000 rows by 15 columns, as a sensor
// reports rows (row number set, each cell masked by its column name). Three of the columns are
// named as secrets; the others hold host names, paths, command lines, times and numbers, of
// which one row in fifty carries a secret in free text. Reported in nanoseconds per cell.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "internal/mask/cells.h"

namespace {

using namespace halvarine::mask;

constexpr int kRows = 10000;
constexpr std::array<const char*, 15> kColumns = {"name",  "host",        "port",    "user",    "password",
                                                  "path",  "cmdline",     "api_key", "started", "memory_kb",
                                                  "state", "description", "token",   "version", "env"};

std::string cell(int row, size_t col) {
  const std::string r = std::to_string(row);
  const bool planted = row % 50 == 0;
  switch (col) {
    case 0:
      return "svc-" + r;
    case 1:
      return "web" + std::to_string(row % 97) + ".example.internal";
    case 2:
      return std::to_string(1024 + row % 60000);
    case 3:
      return "deploy";
    case 4:
      return "Pw-" + std::to_string(row * 7919) + "-x";
    case 5:
      return "C:\\Program Files\\Svc\\svc-" + r + "\\bin\\svc.exe";
    case 6:
      return planted ? "svc.exe --db-password Hq" + std::to_string(row * 31) + "Zx --port 80"
                     : "svc.exe --config C:\\ProgramData\\svc\\svc-" + r + ".json --port 80";
    case 7:
      return "ak_" + std::to_string(row * 104729) + "QzT8";
    case 8:
      return "2026-12-19T04:12:" + std::to_string(10 + row % 50) + "Z";
    case 9:
      return std::to_string(20480 + row * 13 % 900000);
    case 10:
      return row % 3 ? "running" : "stopped";
    case 11:
      return planted ? "connects with Password=Jx" + std::to_string(row) + "Lw;User ID=app"
                     : "Background service " + r + " for the order pipeline";
    case 12:
      return "tk-" + std::to_string(row * 15485863);
    case 13:
      return "4." + std::to_string(row % 20) + "." + std::to_string(row % 7);
    default:
      return planted ? "PATH=/usr/bin API_TOKEN=Et" + r + "Qw9" : "PATH=/usr/bin LANG=C.UTF-8";
  }
}

const std::vector<std::array<std::string, kColumns.size()>>& table() {
  static const auto t = [] {
    std::vector<std::array<std::string, kColumns.size()>> rows(kRows);
    for (int r = 0; r < kRows; ++r)
      for (size_t c = 0; c < kColumns.size(); ++c) rows[static_cast<size_t>(r)][c] = cell(r, c);
    return rows;
  }();
  return t;
}

void cells(benchmark::State& state) {
  static const auto e = New(nullptr, nullptr);
  const auto& rows = table();
  for (auto _ : state) {
    Obs o = e->Begin({});
    for (size_t r = 0; r < rows.size(); ++r) {
      o.SetRow(static_cast<int64_t>(r));
      for (size_t c = 0; c < kColumns.size(); ++c) benchmark::DoNotOptimize(Cell(o, kColumns[c], rows[r][c]));
    }
  }
  const double perIteration = static_cast<double>(rows.size() * kColumns.size());
  state.counters["ns_per_cell"] = benchmark::Counter(
      perIteration * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(cells)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
