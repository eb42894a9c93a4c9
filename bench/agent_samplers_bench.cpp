// The metrics document's samplers, run by bench/samplers_compare.sh over Debian's servers on
// loopback:
//   BM_WebPass: HALVARINE_SAMPLE_PASSES (default 200) web passes over the sources of
//     HALVARINE_SAMPLE_SOURCES (a JSON list of {"sample", "protocol", "port", "path"}), each a
//     minute after the last so that no source rests; counters p50_ms, p99_ms and labels (the
//     labels of the last pass).
//   BM_TailFollow: the access-log tail of HALVARINE_TAIL_LOG (a host path, nginx-access), sampled
//     every 50 ms until the file HALVARINE_TAIL_STOP exists, then once more; counter requests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>

#include "internal/agent/logs/websamples.h"
#include "internal/platform/paths.h"

namespace {

using namespace halvarine;
using namespace std::chrono_literals;

std::vector<agent::planItem> sources() {
  std::vector<agent::planItem> out;
  const char* env = std::getenv("HALVARINE_SAMPLE_SOURCES");
  if (!env) return out;
  boost::system::error_code ec;
  auto v = boost::json::parse(env, ec);
  if (ec || !v.is_array()) return out;
  int n = 0;
  for (const auto& s : v.as_array()) {
    const auto& o = s.as_object();
    agent::planItem it;
    it.id = "s" + std::to_string(n++);
    it.kind = "local_probe";
    it.source = agent::planSource{};
    it.source->kind = "local";
    it.source->sample = std::string(o.at("sample").as_string());
    it.source->protocol = std::string(o.at("protocol").as_string());
    it.source->port = o.at("port").as_int64();
    it.source->http_path = std::string(o.at("path").as_string());
    out.push_back(it);
  }
  return out;
}

void BM_WebPass(benchmark::State& state) {
  auto items = sources();
  agent::sampleState web(base::clockSource::real());
  base::Time now = base::clockSource::real().now();
  std::vector<double> ms;
  size_t labels = 0;
  const char* passesEnv = std::getenv("HALVARINE_SAMPLE_PASSES");
  int passes = passesEnv ? std::atoi(passesEnv) : 200;
  for (auto _ : state) {
    for (int i = 0; i < passes; ++i) {
      auto t = std::chrono::steady_clock::now();
      auto r = web.read(items, now);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      labels = r ? r->size() : 0;
      now += 61s;
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  state.counters["labels"] = double(labels);
}
BENCHMARK(BM_WebPass)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TailFollow(benchmark::State& state) {
  const char* log = std::getenv("HALVARINE_TAIL_LOG");
  const char* stop = std::getenv("HALVARINE_TAIL_STOP");
  if (!log || !stop) {
    state.SkipWithError("HALVARINE_TAIL_LOG and HALVARINE_TAIL_STOP name the log and the stop file");
    return;
  }
  std::filesystem::path p(log);
  platform::volumes().setVolume('L', p.parent_path().string());
  agent::planItem it;
  it.id = "tail";
  it.kind = "log_reader";
  it.source = agent::planSource{};
  it.source->kind = "log_file";
  it.source->log_syntax = "nginx-access";
  it.source->sample = "access_log";
  it.source->paths = {"L:\\" + p.filename().string()};
  agent::sampleState tails(base::clockSource::real());
  auto all = [](const std::string&, const agent::planItem&) { return true; };
  double requests = 0;
  for (auto _ : state) {
    for (;;) {
      bool last = std::filesystem::exists(stop);
      auto r = tails.logSamples({it}, all);
      if (auto f = r.find("nginx"); f != r.end()) requests = f->second["log_requests_total"];
      if (last) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  state.counters["requests"] = requests;
}
BENCHMARK(BM_TailFollow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
