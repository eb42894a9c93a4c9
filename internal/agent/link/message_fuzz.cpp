// libFuzzer target: every text the centre sends on the channel passes decodeMessage. A message that
// decodes must encode to a text that decodes again, and that text must be a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/link/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::agent;
  auto m = decodeMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  std::string once = encodeMessage(*m);
  auto again = decodeMessage(once);
  if (!again) std::abort();
  if (encodeMessage(*again) != once) std::abort();
  return 0;
}
