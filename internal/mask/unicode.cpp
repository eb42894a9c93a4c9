/*
 * Classifies ASCII by direct comparison and other code points by binary search in range tables,
 * which have to be sorted and free of overlap, with both bounds inclusive.
 */
#include "internal/mask/unicode.h"

#include <algorithm>
#include <cstddef>

namespace halvarine::mask::uni {

extern const runeRange kLetterRanges[];
extern const std::size_t kLetterRangesSize;
extern const runeRange kUpperRanges[];
extern const std::size_t kUpperRangesSize;
extern const runeRange kLowerRanges[];
extern const std::size_t kLowerRangesSize;
extern const runeRange kDigitRanges[];
extern const std::size_t kDigitRangesSize;

namespace {

bool inRanges(const runeRange* t, size_t n, char32_t r) {
  const runeRange* end = t + n;
  // Finds the first range starting after r, so only the one before can hold it: with {10,20} and
  // {30,40}, 25 steps back to the first and fails 25 <= 20.
  const runeRange* it = std::upper_bound(t, end, r, [](char32_t v, const runeRange& x) { return v < x.lo; });
  return it != t && r <= (it - 1)->hi;
}

}  // namespace

bool isLetter(char32_t r) {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return inRanges(kLetterRanges, kLetterRangesSize, r);
}

bool isUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return inRanges(kUpperRanges, kUpperRangesSize, r);
}

bool isLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return inRanges(kLowerRanges, kLowerRangesSize, r);
}

bool isDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inRanges(kDigitRanges, kDigitRangesSize, r);
}

}  // namespace halvarine::mask::uni
