// Byte-level trimming shared by the parsers and value tests.
#pragma once

#include <string_view>

namespace halvarine::mask {

// ASCII white space, as configuration files use it.
inline bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && isWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhite(s.back())) s.remove_suffix(1);
  return s;
}

// s without any of the bytes of set at both ends.
inline std::string_view trimSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Whether s holds one of the bytes of set. string_view::find_first_of compares every byte of s
// with the set in turn; one memchr per byte of a short set passes a large text far faster.
inline bool containsAny(std::string_view s, std::string_view set) {
  for (char c : set)
    if (s.find(c) != std::string_view::npos) return true;
  return false;
}

inline bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline bool allHex(std::string_view s) {
  for (char c : s)
    if (!isHexDigit(c)) return false;
  return true;
}

}  // namespace halvarine::mask
