// libFuzzer target: "crictl inspect" prints what the runtime holds about its containers. The
// reader must take any bytes and keep only records it could decode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/probes/cri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::agent;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto recs = parseCRIInspect(in);
  if (recs.size() > size) __builtin_trap();
  for (const auto& r : recs) {
    if (r.id.size() > size) __builtin_trap();
  }
  (void)countNftTables(in);
  return 0;
}
