// Audit lists of one object as object audit reads them: the SACL found in a self-relative
// descriptor, its entries parsed and the object's summary built.
//   summarizeTypical: a folder descriptor with 6 audit entries (broad, domain and inherited ones);
//   summarizeLarge: 70 entries, past the 64 that are listed; counter objects/s.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "internal/agent/events/auditacl.h"
#include "internal/platform/secdesc.h"

namespace {

using namespace halvarine;

std::string descriptorWith(int extra) {
  std::string sddl =
      "O:SYG:SYD:(A;;FA;;;SY)S:(AU;SAFA;FA;;;WD)(AU;OICISA;FW;;;AU)(AU;OIIOFA;SD;;;BU)"
      "(AU;CIIDSA;0x40000;;;S-1-5-21-1-2-3-513)(AU;FA;FR;;;S-1-5-21-1-2-3-512)(AU;OICISAFA;GA;;;NU)";
  for (int i = 0; i < extra; ++i) sddl += fmt::format("(AU;SA;FR;;;S-1-5-21-9-{})", i);
  return platform::toSelfRelative(platform::parseSDDL(sddl).value());
}

void summarize(benchmark::State& state, const std::string& sd) {
  for (auto _ : state) {
    auto [sacl, present] = agent::saclOfSD(sd);
    benchmark::DoNotOptimize(agent::summarizeAudit("D:\\Apps", "directory", agent::parseAuditACL(sacl)));
  }
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void summarizeTypical(benchmark::State& state) { summarize(state, descriptorWith(0)); }
void summarizeLarge(benchmark::State& state) { summarize(state, descriptorWith(64)); }

}  // namespace

BENCHMARK(summarizeTypical);
BENCHMARK(summarizeLarge);
BENCHMARK_MAIN();
