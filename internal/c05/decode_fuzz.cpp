// libFuzzer target for the reader and writer of signed documents: no input may crash them,
// and the canonical form must be a fixed point (reading it back and writing it again gives
// the same bytes).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/c05/c05.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::c05;
  auto v = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto once = Canonical(*v);
  if (!once) return 0;
  auto again = Decode(*once);
  if (!again) std::abort();
  auto twice = Canonical(*again);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
