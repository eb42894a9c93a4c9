// Byte-level trimming shared by the parsers and value tests.
#pragma once

#include <cstdint>
#include <cstring>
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

// ASCII case-insensitive search for a lower-case needle of letters (and bytes that | 0x20 leaves
// as they are).
inline bool containsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty() || needle.size() > hay.size()) return needle.empty();
  // The first byte in either case is found by memchr; long texts hold few of them.
  const char first = needle[0];
  const char other = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
  for (char f : {first, other}) {
    for (size_t i = hay.find(f); i != std::string_view::npos && i + needle.size() <= hay.size();
         i = hay.find(f, i + 1)) {
      size_t k = 1;
      while (k < needle.size() && (hay[i + k] | 0x20) == needle[k]) ++k;
      if (k == needle.size()) return true;
    }
    if (other == first) break;
  }
  return false;
}

// Whether s is ASCII alone, eight bytes at a time: a line or a whole file is asked before each
// search.
inline bool asciiText(std::string_view t) {
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= t.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    high |= w;
  }
  for (; i < t.size(); ++i) high |= static_cast<unsigned char>(t[i]);
  return (high & 0x8080808080808080ull) == 0;
}

inline bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline bool allHex(std::string_view s) {
  for (char c : s)
    if (!isHexDigit(c)) return false;
  return true;
}

}  // namespace halvarine::mask
