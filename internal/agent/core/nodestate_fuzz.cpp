// libFuzzer target: node.json is read back at every start. A document that decodes must encode to
// a text that decodes to the same state, and that text must be a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/core/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::agent;
  auto st = decodeNodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!st) return 0;
  std::string once = encodeNodeState(*st);
  auto again = decodeNodeState(once);
  if (!again || !(*again == *st)) std::abort();
  if (encodeNodeState(*again) != once) std::abort();
  return 0;
}
