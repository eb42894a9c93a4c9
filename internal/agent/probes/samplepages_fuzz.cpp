// libFuzzer target: status pages come from the host's servers. Every page parser must take any
// bytes and give only figures that sampleNumber admits (0 to 1e18, scaled Apache kilobytes aside).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/probes/samplesource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::agent;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, reader] : sampleReaders()) {
    if (!reader.parse) continue;
    for (const auto& [metric, value] : reader.parse(in)) {
      if (metric.empty() || !std::isfinite(value) || value < 0) __builtin_trap();
    }
  }
  (void)sampleNumber(in);
  (void)fcgiAnswer(in);
  return 0;
}
