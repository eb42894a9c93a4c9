#include "internal/mask/unicode.h"

#include <algorithm>
#include <cstddef>

namespace halvarine::mask::uni {

extern const runeRange letterRanges[];
extern const std::size_t letterRangesSize;
extern const runeRange upperRanges[];
extern const std::size_t upperRangesSize;
extern const runeRange lowerRanges[];
extern const std::size_t lowerRangesSize;
extern const runeRange digitRanges[];
extern const std::size_t digitRangesSize;

namespace {

bool inRanges(const runeRange* t, size_t n, char32_t r) {
  const runeRange* end = t + n;
  const runeRange* it = std::upper_bound(t, end, r, [](char32_t v, const runeRange& x) { return v < x.lo; });
  return it != t && r <= (it - 1)->hi;
}

}  // namespace

bool isLetter(char32_t r) {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return inRanges(letterRanges, letterRangesSize, r);
}

bool isUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return inRanges(upperRanges, upperRangesSize, r);
}

bool isLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return inRanges(lowerRanges, lowerRangesSize, r);
}

bool isDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inRanges(digitRanges, digitRangesSize, r);
}

}  // namespace halvarine::mask::uni
