/*
 * Wraps string_view's find so that callers test for a negative position instead of comparing with
 * npos.
 */
#include "internal/mask/scan_common.h"

namespace halvarine::mask {

long indexFrom(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return -1;
  size_t at = text.find(needle, from);
  return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

}  // namespace halvarine::mask
