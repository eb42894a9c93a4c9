#include "internal/mask/unicode.h"

#include <algorithm>

namespace halvarine::mask::uni {

extern const runeRange letterRanges[];
extern const std::size_t letterRangesSize;
extern const runeRange upperRanges[];
extern const std::size_t upperRangesSize;
extern const runeRange lowerRanges[];
extern const std::size_t lowerRangesSize;
extern const runeRange digitRanges[];
extern const std::size_t digitRangesSize;
extern const runePair lowerPairs[];
extern const std::size_t lowerPairsSize;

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

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const runePair* end = lowerPairs + lowerPairsSize;
  const runePair* it = std::lower_bound(lowerPairs, end, r, [](const runePair& p, char32_t v) { return p.from < v; });
  return (it != end && it->from == r) ? it->to : r;
}

std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  constexpr std::pair<char32_t, size_t> bad{0xFFFD, 1};
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (i + n > s.size()) return bad;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, n};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    auto [r, w] = decodeRune(s, i);
    if (r == 0xFFFD && w == 1) {
      out.push_back(s[i]);
    } else {
      appendRune(out, toLowerRune(r));
    }
    i += w;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    if (r == 0xFFFD && w == 1) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r != 0x7F) {
      out.append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out.push_back(hex[r >> 4]);
          out.push_back(hex[r & 15]);
      }
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

}  // namespace halvarine::mask::uni
