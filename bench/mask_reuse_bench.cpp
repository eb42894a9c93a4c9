// Cost of reuse labels: a slow derivation (each distinct plain secret, once per reuse key), a
// cache hit, and the keyed hash of a password verifier.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/mask/engine.h"

namespace {

using halvarine::mask::New;
using halvarine::mask::ReuseKey;

std::shared_ptr<const halvarine::mask::Engine> engine() {
  return New(nullptr, std::make_shared<ReuseKey>(std::string(32, 'k'), 1));
}

void BM_reuseGroupDerivation(benchmark::State& state) {
  auto e = engine();
  uint64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(e->reuseGroup("secret-" + std::to_string(n++), false));
}
BENCHMARK(BM_reuseGroupDerivation)->Unit(benchmark::kMillisecond);

void BM_reuseGroupCacheHit(benchmark::State& state) {
  auto e = engine();
  e->reuseGroup("hunter2", false);
  for (auto _ : state) benchmark::DoNotOptimize(e->reuseGroup("hunter2", false));
}
BENCHMARK(BM_reuseGroupCacheHit);

void BM_reuseGroupVerifier(benchmark::State& state) {
  auto e = engine();
  for (auto _ : state) benchmark::DoNotOptimize(e->reuseGroup("{SSHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", true));
}
BENCHMARK(BM_reuseGroupVerifier);

}  // namespace

BENCHMARK_MAIN();
