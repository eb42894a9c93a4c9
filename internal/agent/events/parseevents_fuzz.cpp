// libFuzzer target: wevtutil.exe's output holds what any provider wrote. No output crashes
// parseEvents, and reading it cut short never gives more events than reading it whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/events/rangetask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto whole = halvarine::agent::parseEvents(out);
  for (const auto& e : whole) (void)e.toJSON();
  auto half = halvarine::agent::parseEvents(out.substr(0, size / 2));
  if (half.size() > whole.size()) __builtin_trap();
  return 0;
}
