// Canonical JSON of a 1 MiB signed document: reading and writing together, and writing alone.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/c05/c05.h"

namespace c05 = halvarine::c05;

namespace {

// A catalog-like document: many records of short names, texts with escapes and non-ASCII
// characters, integers and nested lists, in an order that the canonical form has to change.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "{\"signature\":\"c2lnbmF0dXJl\",\"rules\":[";
    for (int i = 0; s.size() < (1u << 20) - 200; ++i) {
      if (i) s += ',';
      s += "{\"zone\":\"z" + std::to_string(i % 97) + "\",\"id\":" + std::to_string(i * 7919) +
           ",\"pattern\":\"^C:\\\\Users\\\\[^\\\\]+\\\\AppData\\\\t\\u00e9st \\\"q\\\"\\n\",\"name\":\"r\xC3\xA9gle " +
           std::to_string(i) + " \xE2\x82\xAC \xF0\x9F\x98\x80\",\"flags\":[true,false,null," + std::to_string(-i) +
           "],\"\xEE\x80\x80private\":{\"b\":1,\"a\":2}}";
    }
    s += "],\"version\":9007199254740991}";
    return s;
  }();
  return doc;
}

void BM_DecodeCanonical(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto v = c05::Decode(doc);
    auto out = c05::Canonical(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_DecodeCanonical)->Unit(benchmark::kMillisecond);

void BM_Canonical(benchmark::State& state) {
  const std::string& doc = document();
  auto v = c05::Decode(doc);
  if (!v) {
    state.SkipWithError(v.error().what());
    return;
  }
  for (auto _ : state) {
    auto out = c05::Canonical(*v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Canonical)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
