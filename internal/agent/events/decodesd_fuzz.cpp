// libFuzzer target: nTSecurityDescriptor comes from the directory as bytes whose offsets and sizes
// may point anywhere. decodeSecurityDescriptor reads every entry within its own size and the
// descriptor's end, gives no more rows than the list counts (or the one row of a missing list),
// and its SDDL text stays within its bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/events/ldapitem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  std::string_view sd(reinterpret_cast<const char*>(data), size);
  auto [rows, sddl] = agent::decodeSecurityDescriptor(sd);
  if (sddl.size() > agent::kSDDLMost) __builtin_trap();
  if (rows.size() > 65535) __builtin_trap();
  for (const auto& r : rows) {
    if (r.Mask.size() != 10 || !r.Mask.starts_with("0x")) __builtin_trap();
    if (!r.Trustee.empty() && !r.Trustee.starts_with("S-1-")) __builtin_trap();
  }
  return 0;
}
