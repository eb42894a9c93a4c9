// The log reader item inside a real agent (its masking engine, observation books and spool), one
// run reading a whole file of 8 MiB (the most one run reads of a file) from its start:
//   plain: an application log under log_syntax plain, with time_format rfc3339;
//   apacheGuessed: Apache's combined log under apache-access without log_format (guessed);
//   iisW3C: an IIS W3C log with its "#Fields:" header under iis-w3c;
//   real: the file that HALVARINE_LOGREADER_FILE names, read under HALVARINE_LOGREADER_SYNTAX
//     (a log that a real server wrote: bench/logreader_compare.sh makes them).
// Counter MB/s: 10^6 bytes of file a second. Each item ships at most 200 records and counts all.
// And lineTime alone, lines a second: timeless/N over lines that hold no time, N bytes long (every
// length from the layout's length plus 16 down to its half is tried), timed over lines that begin
// with their time.
// HALVARINE_LOGREADER_DIR names where the files are made (kept, so that bench/logreader_compare.sh
// reads the same with awk, goaccess and lnav); without it they are made under the temporary folder
// and removed at the end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "bench/agent_rig.h"
#include "internal/agent/logs/counters.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/plan/timelayout.h"

namespace {

namespace fs = std::filesystem;
using namespace halvarine;
using namespace halvarine::agent;

constexpr size_t kFileBytes = 8 << 20;

fs::path workDir() { return fs::temp_directory_path() / "halvarine-logreader-bench"; }
fs::path dataDir() {
  const char* v = std::getenv("HALVARINE_LOGREADER_DIR");
  return v && *v ? fs::path(v) : workDir() / "files";
}

// Lines made by line(i) up to `bytes`, whole lines only, after a header.
template <class F>
std::string linesOf(size_t bytes, std::string header, F line) {
  std::string out = std::move(header);
  out.reserve(bytes + 512);
  for (int i = 0;; ++i) {
    std::string l = line(i);
    if (out.size() + l.size() + 1 > bytes) break;
    out += l;
    out += '\n';
  }
  return out;
}

std::string plainLine(int i) {
  return fmt::format("2026-12-27T10:{:02d}:{:02d}Z {} request id={:08d} path=/shop/item/{} user=u{} took={}ms",
                     (i / 60) % 60, i % 60, i % 100 == 99 ? "level=ERROR" : "level=info", i, i * 7 % 10007, i % 977,
                     i % 500);
}

const char* const kPaths[] = {"/",
                              "/shop/item/17",
                              "/search?q=boots&page=2",
                              "/static/app.js",
                              "/account/login?next=/cart",
                              "/api/v1/cart?id=9921"};
const int kStatus[] = {200, 200, 200, 304, 404, 500, 302, 200};

std::string combinedLine(int i) {
  return fmt::format(
      "10.{}.{}.{} - - [27/Dec/2026:10:{:02d}:{:02d} +0000] \"GET {} HTTP/1.1\" {} {} "
      "\"https://shop.example.test/\" \"Mozilla/5.0 (Windows NT 10.0; Win64; x64)\"",
      i % 7, i % 251, i % 199, (i / 60) % 60, i % 60, kPaths[i % 6], kStatus[i % 8], 100 + i % 9000);
}

constexpr const char* kIISHeader =
    "#Software: Microsoft Internet Information Services 10.0\n#Version: 1.0\n#Date: 2026-12-27 10:00:00\n"
    "#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip cs(User-Agent) "
    "cs(Referer) sc-status sc-substatus sc-win32-status time-taken\n";

std::string iisLine(int i) {
  std::string_view p = kPaths[i % 6];
  size_t q = p.find('?');
  return fmt::format(
      "2026-12-27 10:{:02d}:{:02d} 10.0.0.5 GET {} {} 443 - 10.{}.{}.{} "
      "Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64) https://shop.example.test/ {} 0 0 {}",
      (i / 60) % 60, i % 60, p.substr(0, q), q == std::string_view::npos ? "-" : p.substr(q + 1), i % 7, i % 251,
      i % 199, kStatus[i % 8], i % 900);
}

// The three logs, made once and kept while their marker is there.
bool makeFiles() {
  fs::path marker = dataDir() / ".complete";
  if (fs::exists(marker)) return true;
  fs::remove_all(dataDir());
  fs::create_directories(dataDir());
  if (!bench::writeFile(dataDir() / "plain.log", linesOf(kFileBytes, "", plainLine))) return false;
  if (!bench::writeFile(dataDir() / "access.log", linesOf(kFileBytes, "", combinedLine))) return false;
  if (!bench::writeFile(dataDir() / "u_ex261227.log", linesOf(kFileBytes, kIISHeader, iisLine))) return false;
  std::ofstream(marker) << "made by agent_logreader_bench\n";
  return fs::exists(marker);
}

struct rig : bench::benchAgent {
  bool setUp(const fs::path& root) {
    if (!benchAgent::setUp(workDir(), root)) return false;
    return installEmptyCatalog();
  }
  // The next run reads every file of the item from its start, as files new since the last run.
  void fromStart(const planItem& it) {
    fs::path dir = workDir() / "data" / "logreader";
    fs::create_directories(dir);
    std::ofstream(dir / (fileSafeName(it.id) + ".json")) << "{}";
  }
  // The lines the runs in the spool scanned, from their observations' "scanned" counts.
  int64_t scanned() {
    a->obs->flushConfirms();
    int64_t n = 0;
    static const re2::RE2 count("\"scanned\":(\\d+)");
    for (auto& s : a->chan.spool->NextN(1000, 0, nullptr).segs) {
      std::ifstream in(s.Path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      re2::StringPiece rest(text);
      int64_t one = 0;
      while (re2::RE2::FindAndConsume(&rest, count, &one)) n += one;
    }
    return n;
  }
};

planItem itemOf(const fs::path& file, const char* syntax) {
  planItem it;
  it.id = std::string("bench-") + syntax;
  it.kind = "log_reader";
  it.publisher = "kyv";
  it.planVersion = 1;
  it.source = planSource{};
  it.source->kind = "log_file";
  it.source->paths = {bench::win(file)};
  it.source->log_syntax = syntax;
  return it;
}

void readerBench(benchmark::State& state, const fs::path& file, const char* syntax, const char* timeFormat) {
  if (!makeFiles()) {
    state.SkipWithError("the files could not be made");
    return;
  }
  rig r;
  if (!r.setUp(file.parent_path())) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  planItem it = itemOf(file, syntax);
  it.source->time_format = timeFormat;
  double bytes = double(std::min<uintmax_t>(fs::file_size(file), kFileBytes));
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.fromStart(it);
    state.ResumeTiming();
    r.a->logs->runLogReader(base::context::background(), it, r.grants);
    state.PauseTiming();
    if (lines == 0) lines = r.scanned();
    r.drain();
    state.ResumeTiming();
  }
  // A run that read nothing would be fast for nothing.
  if (lines == 0) state.SkipWithError("the item scanned no line");
  state.counters["lines"] = double(lines);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * bytes / 1e6, benchmark::Counter::kIsRate);
}

void plain(benchmark::State& state) { readerBench(state, dataDir() / "plain.log", "plain", "rfc3339"); }
void apacheGuessed(benchmark::State& state) { readerBench(state, dataDir() / "access.log", "apache-access", ""); }
void iisW3C(benchmark::State& state) { readerBench(state, dataDir() / "u_ex261227.log", "iis-w3c", ""); }
void real(benchmark::State& state) {
  const char* syntax = std::getenv("HALVARINE_LOGREADER_SYNTAX");
  readerBench(state, std::getenv("HALVARINE_LOGREADER_FILE"), syntax && *syntax ? syntax : "apache-access", "");
}

BENCHMARK(plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(apacheGuessed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(iisW3C)->Unit(benchmark::kMillisecond)->UseRealTime();

void lineTimeBench(benchmark::State& state, const std::string& line) {
  const std::string layout = *lineTimeLayout("rfc3339nano");
  const base::Time start = base::fromUnix(1'767'258'000);
  for (auto _ : state) benchmark::DoNotOptimize(lineTime(layout, line, start));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
void timeless(benchmark::State& state) {
  lineTimeBench(state, std::string(size_t(state.range(0)), 'x').replace(0, 5, "INFO "));
}
void timed(benchmark::State& state) { lineTimeBench(state, plainLine(7)); }

BENCHMARK(timeless)->Arg(16)->Arg(120)->Arg(4096);
BENCHMARK(timed);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const char* realFile = std::getenv("HALVARINE_LOGREADER_FILE");
  if (realFile && *realFile) benchmark::RegisterBenchmark("real", real)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("HALVARINE_LOGREADER_DIR")) fs::remove_all(workDir());
  return 0;
}
