// The Unicode character classes name splitting and character counting need and the shared text
// helpers do not offer: letters, decimal digits, upper and lower case.
#pragma once

#include <cstddef>

namespace halvarine::mask::uni {

struct runeRange {
  char32_t lo, hi;
};

bool isLetter(char32_t r);
bool isUpper(char32_t r);
bool isLower(char32_t r);
bool isDigit(char32_t r);  // decimal digit (category Nd)

}  // namespace halvarine::mask::uni
