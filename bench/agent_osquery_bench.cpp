// The intake of one osqueryd result line: a snapshot of 10,001 or 200,000 process rows decoded
// as a stream (rows past 10,001 read over unbuilt), masked cell by cell, its revision and first-seen
// time taken, and sealed as one observation. bench/osquery_compare.sh runs it beside
// `jq '.snapshot|length'` over the same line, with the peak resident memory of each.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/agent/osquery/intake.h"
#include "internal/agent/osquery/osqhost_testutil.h"

namespace {

using namespace halvarine::agent;

// The line of HALVARINE_OSQUERY_LINE when set (the compare script's file), else one made here.
std::string lineOf(int64_t rows) {
  if (const char* f = std::getenv("HALVARINE_OSQUERY_LINE")) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string l = R"({"name":"processes","hostIdentifier":"h","calendarTime":"Sun Dec 27 18:00:00 2026 UTC",)"
                  R"("unixTime":1798394400,"epoch":0,"counter":0,"numerics":false,"action":"snapshot","snapshot":[)";
  for (int64_t i = 0; i < rows; ++i) {
    if (i) l += ',';
    std::string n = std::to_string(i);
    l += R"({"pid":")" + n + R"(","name":"svc-)" + n + R"(.exe","path":"C:\\Program Files\\App\\svc-)" + n +
         R"(.exe","cmdline":"svc-)" + n + R"(.exe --port 80)" + n + R"(","uid":"0","state":"R"})";
  }
  return l + "]}";
}

void intake(benchmark::State& state) {
  std::string line = lineOf(state.range(0));
  testutil::fakeOsqueryHost host;
  osqueryIntake in(host, nullptr);
  for (auto _ : state) {
    in.osqueryLine("result", line);
    benchmark::DoNotOptimize(host.emitted.back());
    host.emitted.clear();
    host.limits.clear();
  }
  state.counters["MB/s"] = benchmark::Counter(double(line.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["line_bytes"] = double(line.size());
}
BENCHMARK(intake)->Arg(10'001)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
