// Pieces that the reader and the writer of canonical JSON share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::c05::detail {

// Length of the well-formed UTF-8 sequence that starts at p (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when there is none.
inline size_t utf8SeqLen(const unsigned char* p, const unsigned char* end) {
  const size_t left = static_cast<size_t>(end - p);
  const unsigned c = p[0];
  auto cont = [&](size_t i) { return (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Appends s as a canonical JSON string; false (out unchanged past its old size is not
// promised) when s is not valid UTF-8.
bool writeString(std::string& out, std::string_view s);

inline constexpr std::string_view kInvalidUTF8 = "invalid UTF-8 in string";

// "duplicate member name \"x\"".
base::Error duplicateName(std::string_view name);
base::Error tooDeep();

}  // namespace halvarine::c05::detail
