// Parse of the access-log formats: combined lines a second over generated lines (BM_ParseCombined),
// and, with --count FILE [KIND FORMAT], one pass over a whole log that prints the count of each
// status and the lines a second, for bench/accesslog_compare.sh beside goaccess and awk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/accesslog/accesslog.h"

namespace {

using namespace halvarine;

constexpr const char* kCombined = "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-Agent}i\"";

// A combined line of a web shop's traffic, varied by i.
std::string combinedLine(int i) {
  static const char* const kPaths[] = {"/",
                                       "/shop/item/17",
                                       "/search?q=boots&page=2",
                                       "/static/app.js",
                                       "/account/login?next=/cart",
                                       "/api/v1/cart?id=9921"};
  static const int kStatus[] = {200, 200, 200, 304, 404, 500, 302, 200};
  return fmt::format(
      "10.{}.{}.{} - - [27/Dec/2026:10:{:02d}:{:02d} +0000] \"GET {} HTTP/1.1\" {} {} "
      "\"https://shop.example.test/\" \"Mozilla/5.0 (Windows NT 10.0; Win64; x64)\"",
      i % 7, i % 251, i % 199, (i / 60) % 60, i % 60, kPaths[i % 6], kStatus[i % 8], 100 + i % 9000);
}

void BM_ParseCombined(benchmark::State& state) {
  auto f = accesslog::Compile("apache", kCombined);
  std::vector<std::string> lines;
  for (int i = 0; i < 4096; ++i) lines.push_back(combinedLine(i));
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ % lines.size()];
    benchmark::DoNotOptimize(f->Parse(l));
    bytes += l.size() + 1;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ParseCombined);

// Statuses of every line of a file; lines that do not parse count under "-".
int countFile(const char* path, const char* kind, const char* format) {
  auto f = accesslog::Compile(kind, format);
  if (!f) {
    std::fprintf(stderr, "%s\n", f.error().text().c_str());
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  std::map<std::string, int64_t> counts;
  int64_t lines = 0;
  auto start = std::chrono::steady_clock::now();
  for (std::string l; std::getline(in, l);) {
    ++lines;
    auto r = f->Parse(l);
    ++counts[r ? std::string(r->get("http.response.status_code")) : std::string("-")];
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& [s, n] : counts) std::printf("%s %lld\n", s.c_str(), static_cast<long long>(n));
  std::fprintf(stderr, "lines=%lld seconds=%.3f lines_per_s=%.0f\n", static_cast<long long>(lines), secs,
               double(lines) / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--count")
    return countFile(argv[2], argc >= 4 ? argv[3] : "apache", argc >= 5 ? argv[4] : kCombined);
  if (argc >= 2 && std::string(argv[1]) == "--make") {  // --make N: N generated combined lines
    long n = argc >= 3 ? std::stol(argv[2]) : 1000;
    for (long i = 0; i < n; ++i) std::puts(combinedLine(int(i)).c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
