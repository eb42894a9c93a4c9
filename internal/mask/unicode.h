// The few Unicode facts the masking engine needs: letters, decimal digits, upper and lower
// case, simple lower-casing, and UTF-8 decoding that reads an invalid byte as one U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace halvarine::mask::uni {

struct runeRange {
  char32_t lo, hi;
};
struct runePair {
  char32_t from, to;
};

bool isLetter(char32_t r);
bool isUpper(char32_t r);
bool isLower(char32_t r);
bool isDigit(char32_t r);  // decimal digit (category Nd)
char32_t toLowerRune(char32_t r);

// (rune, width) at s[i]; an invalid or truncated sequence gives (0xFFFD, 1).
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i);
void appendRune(std::string& out, char32_t r);

// Simple lower-casing of every character; bytes that are not valid UTF-8 are kept as they are.
std::string toLower(std::string_view s);
// Whether a and b are equal after lower-casing both.
bool equalFold(std::string_view a, std::string_view b);

// A double-quoted text with Go's %q escapes for quotes, backslashes, control characters and
// invalid bytes; other characters are kept.
std::string quote(std::string_view s);

}  // namespace halvarine::mask::uni
