/*
 * Handles text at byte and rune level: UTF-8 and UTF-16 conversion, case folding, quoting, number,
 * duration and time formatting, hex and base64, glob matching and Windows path cleaning.
 * decodeRune is the base of the rune-level functions: they step by the width it returns and take
 * width 1 with U+FFFD as the mark of an invalid byte. Case and print queries search sorted tables,
 * with ASCII shortcuts for case. Times pass through formatUnix, which works on whole seconds plus
 * nanoseconds, and both glob variants share one matcher that differs only in separator and
 * escapes.
 */
#include "internal/base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "internal/base/sys.h"

namespace halvarine::base {

namespace {

// Both ends are inclusive. isPrintRune looks at a single candidate range, so the ranges must be
// sorted by lo and must not overlap.
struct printRange {
  char32_t lo, hi;
};
// One row per rune that has a case mapping; a rune without a row maps to itself in every lookup
// below.
struct caseEntry {
  char32_t cp, lower, upper, fold;
};
#include "internal/base/unicode_tables.inc"

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kLowerHex[] = "0123456789abcdef";

const caseEntry* findCase(char32_t r) {
  // The binary search needs kCaseTable in ascending order of cp. It lands on the first row not
  // below r, which is a hit only if cp equals r.
  auto it = std::lower_bound(std::begin(kCaseTable), std::end(kCaseTable), r,
                             [](const caseEntry& e, char32_t v) { return e.cp < v; });
  if (it == std::end(kCaseTable) || it->cp != r) return nullptr;
  return &*it;
}

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const caseEntry* e = findCase(r);
  return e ? e->fold : r;
}

// Leaves out the surrogates 0xD800 to 0xDFFF and everything above 0x10FFFF, which UTF-8 must not
// encode.
bool validRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF); }

}  // namespace

// ---- UTF-8 ----------------------------------------------------------------------------------

std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // Width 0 means the end of input. A loop that steps by the width must therefore test the index
  // first, or it would never advance.
  if (i >= s.size()) return {kRuneError, 0};
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - i;
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are not accepted as lead bytes, since they could only start overlong forms of
  // ASCII. A bad or cut-off sequence consumes one byte, so decoding resumes at the very next one.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left >= 2 && cont(b(1))) return {char32_t(c0 & 0x1F) << 6 | (b(1) & 0x3F), 2};
    return {kRuneError, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 3) return {kRuneError, 1};
    unsigned char c1 = b(1);
    // After 0xE0 a second byte below 0xA0 would be an overlong form of a rune under 0x800. A valid
    // case: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (c1 < lo || c1 > hi || !cont(b(2))) return {kRuneError, 1};
    return {char32_t(c0 & 0x0F) << 12 | char32_t(c1 & 0x3F) << 6 | (b(2) & 0x3F), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 4) return {kRuneError, 1};
    unsigned char c1 = b(1);
    // The lower bound after 0xF0 shuts out overlong forms of runes under 0x10000; the upper bound
    // after 0xF4 stops at U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(b(2)) || !cont(b(3))) return {kRuneError, 1};
    return {char32_t(c0 & 0x07) << 18 | char32_t(c1 & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
  }
  // Reached by stray continuation bytes and by leads that no valid sequence uses (0xC0, 0xC1, 0xF5
  // and up).
  return {kRuneError, 1};
}

void appendRune(std::string& out, char32_t r) {
  // Replacing the rune first means the output is valid UTF-8 for any argument, surrogates
  // included.
  if (!validRune(r)) r = kRuneError;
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

// A valid encoding of U+FFFD itself has width 3, so width 1 alone marks an invalid byte.
charText asCharText(std::string_view s) {
  charText out;
  out.text.reserve(s.size() + 8);
  // orig holds, for each byte of text, the offset in s it came from, plus one closing entry. For
  // "a", 0xFF, "b" the text has five bytes and orig is 0, 1, 1, 1, 2, 3.
  out.orig.reserve(s.size() + 9);
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    if (r == 0xFFFD && w == 1) {
      out.text += "\xEF\xBF\xBD";
      // The replacement is three bytes long, so the one source offset is entered three times to
      // keep orig in step with text.
      out.orig.insert(out.orig.end(), 3, i);
    } else {
      out.text.append(s.substr(i, w));
      out.orig.insert(out.orig.end(), w, i);
    }
    i += w;
  }
  // The closing entry lets the end position of text be mapped back as well, and makes orig hold
  // one entry even for empty input.
  out.orig.push_back(s.size());
  return out;
}

bool validUTF8(std::string_view s) {
  // Text is mostly ASCII: it is passed eight bytes at a time, and only the rest is decoded.
  const char* p = s.data();
  for (size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {
      uint64_t w;
      // memcpy reads the eight bytes without needing alignment. The mask tests the top bit of each
      // byte, so byte order does not matter.
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    // Steps over single ASCII bytes when the block of eight holds a non-ASCII byte or fewer than
    // eight remain.
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, w] = decodeRune(s, i);
    if (w == 1 && r == kRuneError) return false;
    i += w;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    if (w == 1 && r == kRuneError) {
      // A run of invalid bytes yields one U+FFFD: "a", 0xFF, 0xFE, "b" has a single replacement
      // between the letters. mapRunes, in contrast, writes one for each bad byte.
      if (!inBad) appendRune(out, kRuneError);
      inBad = true;
    } else {
      out.append(s.substr(i, w));
      inBad = false;
    }
    i += w;
  }
  return out;
}

std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    i += w;
    if (r >= 0x10000) {
      // Splits the 20 bits left after the subtraction into a pair: U+1F600 becomes 0xF600, whose
      // upper part 0x3D gives 0xD83D and lower part 0x200 gives 0xDE00.
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
  }
  return out;
}

std::string fromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    // A high surrogate counts only with a low one right behind it. The bounds test comes before
    // s[i + 1] is read, so a high surrogate at the very end falls to the else branch.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      appendRune(out, 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      i++;
    } else {
      appendRune(out, c);  // a lone surrogate is not a valid rune and becomes U+FFFD
    }
  }
  return out;
}

// ---- Unicode classes and case ---------------------------------------------------------------

bool isPrintRune(char32_t r) {
  // upper_bound finds the first range that starts after r, so the one before it is the only range
  // that can contain r. If there is none before it, r lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const printRange& p) { return v < p.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const caseEntry* e = findCase(r);
  return e ? e->lower : r;
}

char32_t toUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  const caseEntry* e = findCase(r);
  return e ? e->upper : r;
}

namespace {
std::string mapRunes(std::string_view s, char32_t (*f)(char32_t)) {
  // Most text is ASCII, whose bytes are its runes: mapped one by one without decoding, as long
  // as each maps to ASCII again.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // Works on a copy, because a mapping that leaves ASCII abandons it half done; the general path
    // below then starts again from s.
    std::string out(s);
    bool ascii = true;
    for (char& c : out) {
      const char32_t r = f(static_cast<unsigned char>(c));
      if (r >= 0x80) {
        ascii = false;
        break;
      }
      c = static_cast<char>(r);
    }
    if (ascii) return out;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    // An invalid byte decodes to U+FFFD and is written in its three-byte form, so the result can
    // be longer than s.
    appendRune(out, f(r));
    i += w;
  }
  return out;
}
}  // namespace

std::string toLower(std::string_view s) { return mapRunes(s, toLowerRune); }
std::string toUpper(std::string_view s) { return mapRunes(s, toUpperRune); }

// Two runes are equal under folding when their simple case foldings agree; that is the
// equivalence Go's SimpleFold orbits walk.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [r, wr] = decodeRune(a, i);
    auto [t, wt] = decodeRune(b, j);
    i += wr;
    j += wt;
    // Compares runes, not widths, so an invalid byte equals an encoded U+FFFD. The plain
    // comparison first saves the table search for identical runes.
    if (r == t || foldRune(r) == foldRune(t)) continue;
    return false;
  }
  // Both must be used up together; byte lengths may differ for equal texts, so they cannot be
  // compared up front.
  return i == a.size() && j == b.size();
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  size_t i = 0, j = 0;
  // The prefix drives the loop: an empty one matches at once, and s running out first is a
  // mismatch.
  while (j < prefix.size()) {
    if (i >= s.size()) return false;
    auto [r, wr] = decodeRune(s, i);
    auto [t, wt] = decodeRune(prefix, j);
    i += wr;
    j += wt;
    if (r != t && foldRune(r) != foldRune(t)) return false;
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte runes lie outside A to Z and pass unchanged, so UTF-8 stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so unequal sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, w] = decodeRune(s, start);
    if (!isSpaceRune(r) || (w == 1 && r == kRuneError)) break;
    start += w;
  }
  // end moves just past each non-space rune, so after one forward pass it marks the end of the
  // last one. With nothing but spaces it stays at start and the result is empty. The result is a
  // view into s and is valid only as long as its bytes are.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    i += w;
    if (!isSpaceRune(r)) end = i;
  }
  return s.substr(start, end - start);
}

// ---- %q ---------------------------------------------------------------------------------------

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    // An invalid byte is shown by its own value, so 0xFF becomes \xff. A properly encoded U+FFFD
    // has width 3 and goes on to the tests below.
    if (w == 1 && r == kRuneError) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
      i += w;
      continue;
    }
    i += w;
    // Must precede the print test, which would otherwise let a printable quote or backslash
    // through without its escape.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrintRune(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // ASCII controls without a short escape take two hex digits, so 0x01 is \x01. Larger
        // non-printable runes take four digits, or eight from 0x10000 on.
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          out.push_back(kLowerHex[r >> 4]);
          out.push_back(kLowerHex[r & 0xF]);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
        }
    }
  }
  out.push_back('"');
  return out;
}

// ---- durations --------------------------------------------------------------------------------

namespace {
// Appends (to a reversed text) v's lowest prec digits as a fraction, trailing zeros dropped;
// answers v without those digits.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    // Once a nonzero digit is seen, later zeros are kept. With v = 1500 and prec 3 the two low
    // zeros are skipped, "5." is appended and 1 is returned, which ends up reading "1.5".
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}
void fmtInt(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero, yet "0" is needed in results such as "1h0m0s".
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}
}  // namespace

// Built back to front, as Go does, so each unit's fraction rules stay local.
std::string goDuration(duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, which has no positive
  // counterpart.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;
  // Below one second a single unit is picked, and prec is the number of decimal digits between a
  // nanosecond and that unit: 3 for microseconds, 6 for milliseconds.
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    rev.push_back('s');
    if (u < 1'000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The final reverse works on bytes, so the two UTF-8 bytes of the sign go in swapped.
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    // For 3,723,500,000,000 the fraction ".5" comes off and leaves 3723 seconds: 3 seconds, then
    // 62 minutes give 2 and 1 hour, so the result is "1h2m3.5s". Larger units appear only when
    // nonzero, but the smaller ones below them are always written.
    rev.push_back('s');
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::string adminDuration(duration d) {
  // Dropping the fraction turns 1.9 seconds into "1s" and anything shorter than a second, positive
  // or negative, into "0s".
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);  // toward zero
  return goDuration(whole);
}

std::string goFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // code below only rearranges those digits and never rounds.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = neg ? "-" : "";
  // Fixed notation covers exponents -4 to 5: 123456 is written out, while 1234567 becomes
  // 1.234567e+06. The exponent has at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    int a = exp < 0 ? -exp : exp;
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', a);
    return out;
  }
  // dp is the number of digits before the decimal point. For 0.0001 the exponent is -4, so dp is
  // -3 and three zeros go between "0." and the digit; for 1200 the digits "12" are padded with two
  // zeros.
  int dp = exp + 1;
  int nd = static_cast<int>(digits.size());
  if (dp <= 0) {
    out += "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    out += digits + std::string(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

// ---- time -------------------------------------------------------------------------------------

namespace {
constexpr int64_t kZeroUnix = -62135596800LL;  // 0001-01-01T00:00:00Z

// C++ division truncates toward zero; one is taken off when there is a remainder and the signs
// differ. -1 / 86400 thus gives -1, placing the second before the epoch on the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last and does not
  // shift the other months. 146097 is the number of days in 400 years.
  days += 719468;
  int64_t era = floorDiv(days, 146097);
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year within the era. Day 0 of the
  // epoch has doe 135080, which yields 369 and so the March-based year 1969.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // civil year. For day 0, doy is 306, mp 10 and d 1, giving 1970-01-01.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The inverse of civil: January and February count to the preceding March-based year. The date
  // is not checked here, so the caller must have ranged month and day.
  if (m <= 2) y--;
  int64_t era = floorDiv(y, 400);
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string formatUnix(int64_t sec, int64_t nsec, int offset, int fraction) {
  int64_t local = sec + offset;
  int64_t days = floorDiv(local, 86400);
  // floorDiv keeps rem within 0 to 86399 even before the epoch, which the digit code relies on.
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civil(days, y, mo, d);
  std::string out;
  if (y >= 0 && y <= 9999) {
    // Every observation's times pass here: digits put in place, without a format string.
    char b[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0'};
    // Writes exactly two digits and so needs v in 0 to 99; the year is split into two halves for
    // it, under the range test above.
    auto two = [&](int at, int64_t v) {
      b[at] = char('0' + v / 10);
      b[at + 1] = char('0' + v % 10);
    };
    two(0, y / 100);
    two(2, y % 100);
    two(5, mo);
    two(8, d);
    two(11, rem / 3600);
    two(14, rem / 60 % 60);
    two(17, rem % 60);
    out.reserve(32);
    out.assign(b, sizeof b);
  } else {
    out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, mo, d, rem / 3600, rem / 60 % 60, rem % 60);
  }
  // A fraction of 3 truncates to milliseconds and is always printed. A fraction of 9 loses its
  // trailing zeros, so 120000000 gives ".12", and vanishes when zero. Other values print none.
  if (fraction == 3) {
    out += fmt::format(".{:03d}", nsec / 1'000'000);
  } else if (fraction == 9 && nsec != 0) {
    std::string f = fmt::format("{:09d}", nsec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    // The sign is written separately, so the division works on the magnitude: -12600 gives
    // "-03:30". Seconds in the offset are not shown.
    int a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}
}  // namespace

// The smallest Time value serves as the "no time" mark; unixSeconds and rfc3339 present it as the
// first second of year 1, and fromUnix turns that second back into the mark.
Time zeroTime() { return Time::min(); }
bool isZero(Time t) { return t == Time::min(); }

int64_t unixSeconds(Time t) {
  // The mark must be caught before any arithmetic, because its stored count is not the instant it
  // stands for.
  if (isZero(t)) return kZeroUnix;
  return floorDiv(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(), 1'000'000'000);
}

Time fromUnix(int64_t sec, int64_t nsec) {
  if (sec == kZeroUnix && nsec == 0) return zeroTime();
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

std::string rfc3339(Time t, bool utc, int fraction) {
  // The mark is printed in UTC whatever utc says, with no zone lookup.
  if (isZero(t)) return formatUnix(kZeroUnix, 0, 0, fraction);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps nsec in 0 to 999,999,999 before the epoch too: -1 ns is second -1 plus
  // 999,999,999.
  int64_t sec = floorDiv(ns, 1'000'000'000);
  int64_t nsec = ns - sec * 1'000'000'000;
  // The offset is asked for at this very second, so a zone's seasonal change is taken into
  // account.
  return formatUnix(sec, nsec, utc ? 0 : sys::localOffset(sec), fraction);
}

std::string rfc3339Unix(int64_t sec) {
  constexpr int64_t kFirst = -62'135'596'800, kLast = 253'402'300'799;  // 0001-01-01, 9999-12-31T23:59:59
  // Clamping keeps the year at four digits for any input, at the cost of showing out-of-range
  // values as the nearest end.
  return formatUnix(std::clamp(sec, kFirst, kLast), 0, 0, 0);
}

std::string logTime(Time t) { return rfc3339(t, false, 3); }

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": {}", goQuote(s), why));
  };
  // Reads exactly n digits, with no sign or blank allowed, and checks the length before it touches
  // s.
  auto num = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t k = at; k < at + n; k++) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // Twenty bytes are the 19 fixed ones plus at least one for the zone, so the direct indexing here
  // stays within s. The fields are used only after every num call has succeeded.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) || s[10] != 'T' ||
      !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad("cannot parse");
  }
  if (mo < 1 || mo > 12) return bad("month out of range");
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, and the last test takes that back outside leap years.
  // The month was checked before, so the index is valid.
  if (d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (se > 59) return bad("second out of range");
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    size_t start = ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, which truncates to nanoseconds and keeps nsec
      // from overflowing.
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        digits++;
      }
      i++;
    }
    if (i == start) return bad("cannot parse fraction");
    // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
    for (; digits < 9; digits++) nsec *= 10;
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // num has already confirmed the two hour digits, and the length test before s[i + 3] covers a
    // text that ends right after them.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) {
      return bad("cannot parse zone");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    // "+05:30" gives 19800, which is subtracted below to turn the local reading into UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad("missing time zone");
  }
  if (i != s.size()) return bad(fmt::format("extra text: {}", goQuote(s.substr(i))));
  int64_t sec =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  // Year 1 lies outside the range accepted below, so the mark has to be recognised first.
  if (sec == kZeroUnix && nsec == 0) return zeroTime();
  // Nanoseconds in 64 bits reach from 1677-09-21 to 2262-04-11; keep a margin on both ends.
  if (sec <= -9'223'372'036LL || sec >= 9'223'372'036LL) return bad("year out of range");
  return fromUnix(sec, nsec);
}

// ---- hex and base64 ---------------------------------------------------------------------------

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading as unsigned char keeps c >> 4 within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : bytes) {
    out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 0xF]);
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  // Two digits make a byte, so an odd length is refused; empty input decodes to an empty string,
  // which is distinct from nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

namespace {
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // Packs three bytes into 24 bits and takes them out six at a time: "Man" is 0x4D616E, giving
    // 19, 22, 5, 46 and so "TWFu".
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alpha[(v >> s) & 0x3F]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. A lone "M" gives 19 and 16, so "TQ", with "==" added when
    // padding is wanted; two bytes give three symbols and one "=".
    uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out.push_back(alpha[(v >> 18) & 0x3F]);
    out.push_back(alpha[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alpha[(v >> 6) & 0x3F]);
    if (pad) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

// Strict: only the alphabet (no line breaks or blanks), padding exactly as the form demands,
// and the unused low bits of the last symbol zero, so each byte string has one text.
std::optional<std::string> decode64(std::string_view in, const char* alpha, bool pad) {
  std::array<int, 256> rev;
  // -1 marks bytes outside the alphabet. "=" is one of them, so a padding sign is refused in the
  // unpadded form and anywhere but at the end in the padded one.
  rev.fill(-1);
  for (int k = 0; k < 64; k++) rev[static_cast<unsigned char>(alpha[k])] = k;
  size_t body = in.size();
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    while (body > 0 && in.size() - body < 2 && in[body - 1] == '=') body--;
  } else if (in.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(body * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < body; k++) {
    int v = rev[static_cast<unsigned char>(in[k])];
    if (v < 0) return std::nullopt;
    // Old bits may shift out at the top of acc; fewer than eight are still pending at this point,
    // so nothing needed is lost.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (body % 4 == 1) return std::nullopt;
  // bits now counts the leftover low bits. "TQ==" leaves four zero bits and passes, while "TR=="
  // leaves 0001 and is refused although it would yield the same byte.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string base64Std(std::string_view bytes) { return encode64(bytes, kStdAlphabet, true); }
std::string base64RawURL(std::string_view bytes) { return encode64(bytes, kURLAlphabet, false); }
std::optional<std::string> decodeBase64Std(std::string_view s) { return decode64(s, kStdAlphabet, true); }
std::optional<std::string> decodeBase64RawURL(std::string_view s) { return decode64(s, kURLAlphabet, false); }

// ---- path.Match -------------------------------------------------------------------------------

const Error& errBadPattern() {
  // One shared instance, so each malformed pattern is reported with the same error value.
  static const Error e("syntax error in pattern");
  return e;
}

namespace {
// Go's path.Match separates at '/' and escapes with '\\'; filepath.Match on Windows separates at
// '\\' and has no escapes.
struct matchStyle {
  char sep = '/';
  bool escapes = true;
};

// star tells whether a "*" stood before chunk, and rest is the pattern still to scan. Both views
// point into the caller's pattern.
struct textChunk {
  bool star;
  std::string_view chunk, rest;
};

textChunk scanChunk(std::string_view pattern, matchStyle st) {
  bool star = false;
  // Several stars in a row act as one. "a*b" is split into chunk "a" without a star and rest "*b",
  // which the next call returns as chunk "b" with one.
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\' && st.escapes) {
      // Skips the escaped character so that "\*" does not end the chunk. A backslash at the very
      // end is left for matchChunk to refuse.
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      // Tracking the brackets keeps a "*" inside a class as an ordinary member of it.
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One character of a class, with its escape; fails on a class that ends early.
bool getEsc(std::string_view& chunk, char32_t& r, matchStyle st) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\' && st.escapes) {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto [c, n] = decodeRune(chunk, 0);
  r = c;
  chunk.remove_prefix(n);
  if (c == kRuneError && n == 1) return false;
  // A class still needs its closing bracket, so nothing left means it is malformed. Success thus
  // guarantees a next character, which matchChunk reads without testing.
  return !chunk.empty();
}

// Matches chunk at the start of s: answers the rest of s on success, nullopt on a mismatch;
// a malformed chunk is an error even after the mismatch is known.
Result<std::optional<std::string_view>> matchChunk(std::string_view chunk, std::string_view s, matchStyle st) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once failed is set, s is no longer read or advanced; the loop goes on only to check the
    // syntax of what remains of chunk.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [c, n] = decodeRune(s, 0);
          r = c;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // Only after a first member does "]" close the class. In "[]" it reaches getEsc instead,
          // which reports a bad pattern.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!getEsc(chunk, lo, st)) return fail(errBadPattern());
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, hi, st)) return fail(errBadPattern());
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        // Fails when a plain class had no hit or a negated one had a hit.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == st.sep) failed = true;
          s.remove_prefix(decodeRune(s, 0).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        if (st.escapes) {
          chunk.remove_prefix(1);
          if (chunk.empty()) return fail(errBadPattern());
        }
        [[fallthrough]];
      default:
        if (!failed) {
          // Literals are compared byte by byte; equal runes have equal UTF-8 bytes, so no decoding
          // is needed.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return std::optional<std::string_view>{};
  return std::optional<std::string_view>{s};
}
}  // namespace

namespace {
Result<bool> styledMatch(std::string_view pattern, std::string_view name, matchStyle st) {
  while (!pattern.empty()) {
    textChunk c = scanChunk(pattern, st);
    pattern = c.rest;
    // A trailing star takes the whole remaining name, provided no separator is in it.
    if (c.star && c.chunk.empty()) return name.find(st.sep) == std::string_view::npos;
    auto t = matchChunk(c.chunk, name, st);
    // Tries the chunk at the current place first, with the star taking nothing. If it is the last
    // chunk it must also use up the name; otherwise the star gets its chance below.
    if (t && *t && ((*t)->empty() || !pattern.empty())) {
      name = **t;
      continue;
    }
    if (!t) return fail(t.error());
    bool advanced = false;
    if (c.star) {
      // Lets the star take one more byte each round and stops at a separator, which it must not
      // cross.
      for (size_t i = 0; i < name.size() && name[i] != st.sep; i++) {
        auto u = matchChunk(c.chunk, name.substr(i + 1), st);
        if (u && *u) {
          // The last chunk has to reach the end of the name. For "*.txt" on "a.txt.txt" the first
          // hit leaves ".txt" over, so the search goes on to the second.
          if (pattern.empty() && !(*u)->empty()) continue;
          name = **u;
          advanced = true;
          break;
        }
        if (!u) return fail(u.error());
      }
    }
    if (advanced) continue;
    // A mismatch still reports a malformed rest of the pattern.
    while (!pattern.empty()) {
      textChunk r = scanChunk(pattern, st);
      pattern = r.rest;
      auto v = matchChunk(r.chunk, "", st);
      if (!v) return fail(v.error());
    }
    return false;
  }
  // With the pattern used up, a match needs the name used up too; an empty pattern therefore
  // matches only an empty name.
  return name.empty();
}
}  // namespace

Result<bool> pathMatch(std::string_view pattern, std::string_view name) { return styledMatch(pattern, name, {}); }

Result<bool> windowsPathMatch(std::string_view pattern, std::string_view name) {
  return styledMatch(pattern, name, {'\\', false});
}

// ---- Windows path cleaning --------------------------------------------------------------------

namespace {
bool isSlash(char c) { return c == '\\' || c == '/'; }

bool pathHasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (isSlash(prefix[i])) {
      if (!isSlash(s[i])) return false;
    } else if (std::toupper(static_cast<unsigned char>(prefix[i])) != std::toupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  // The prefix must end at a component boundary, so "\\.\UNCX" does not count as starting with
  // "\\.\UNC".
  return s.size() == prefix.size() || isSlash(s[prefix.size()]);
}

size_t uncLen(std::string_view path, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < path.size(); i++) {
    // Stops at the second separator after the prefix, so host and share both belong to the volume:
    // "\\host\share\x" with prefixLen 2 gives 12.
    if (isSlash(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

size_t volumeNameLen(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.empty() || !isSlash(path[0])) return 0;
  // Tested before the general device prefixes, which would match too but end the volume after
  // "UNC". The 8 skips the seven bytes and the separator behind them.
  if (pathHasPrefixFold(path, "\\\\.\\UNC")) return uncLen(path, 8);
  if (pathHasPrefixFold(path, "\\\\.") || pathHasPrefixFold(path, "\\\\?") || pathHasPrefixFold(path, "\\??")) {
    // The prefixes are three bytes long, and a longer path is known to have a separator at index
    // 3, so substr(4) stays in range.
    if (path.size() == 3) return 3;
    std::string_view after = path.substr(4);
    for (size_t i = 0; i < after.size(); i++) {
      if (isSlash(after[i])) return path.size() - (after.size() - i - 1) - 1;
    }
    return path.size();
  }
  if (path.size() >= 2 && isSlash(path[1])) return uncLen(path, 2);
  return 0;
}

std::string fromSlash(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// The output buffer: it stays a view of the input until the first byte differs.
struct lazyBuf {
  std::string_view path;
  std::string_view volAndPath;
  size_t volLen;
  std::string buf;
  bool copied = false;
  size_t w = 0;

  char index(size_t i) const { return copied ? buf[i] : path[i]; }
  void append(char c) {
    if (!copied) {
      if (w < path.size() && path[w] == c) {
        w++;
        return;
      }
      buf.assign(path.substr(0, w));
      copied = true;
    }
    // Backing up over ".." lowers w without shrinking buf, so stale bytes beyond w are overwritten
    // before buf grows again.
    if (w < buf.size()) {
      buf[w] = c;
    } else {
      buf.push_back(c);
    }
    w++;
  }
  void prepend(std::string_view p) {
    // Writes to buf directly and so requires copied to be true, which cleanWindowsPath tests
    // before calling.
    buf.insert(0, p);
    w += p.size();
  }
  std::string str() const {
    if (!copied) return std::string(volAndPath.substr(0, volLen + w));
    return std::string(volAndPath.substr(0, volLen)) + buf.substr(0, w);
  }
};
}  // namespace

std::string cleanWindowsPath(std::string_view original) {
  size_t volLen = volumeNameLen(original);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // A bare UNC or device volume is complete as it stands. Otherwise "." is added: "c:" becomes
    // "c:." and an empty path ".".
    if (volLen > 1 && isSlash(original[0]) && isSlash(original[1])) return fromSlash(std::string(original));
    return std::string(original) + ".";
  }
  bool rooted = isSlash(path[0]);
  size_t n = path.size();
  lazyBuf out{path, original, volLen, {}};
  // r is the read position; dotdot is the output length below which a ".." must not back up,
  // covering the root or kept leading ".." elements.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.append('\\');
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSlash(path[r])) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || isSlash(path[r + 1]))) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSlash(path[r + 2]))) {
      r += 2;
      if (out.w > dotdot) {
        // Drops the last element with its separator: with "a\b" written, w goes from 3 to 1,
        // leaving "a". At the root there is nothing to drop and the ".." disappears.
        out.w--;
        while (out.w > dotdot && !isSlash(out.index(out.w))) out.w--;
      } else if (!rooted) {
        if (out.w > 0) out.append('\\');
        out.append('.');
        out.append('.');
        // A leading ".." in a relative path is kept, and raising dotdot stops a later ".." from
        // cancelling it.
        dotdot = out.w;
      }
    } else {
      // Puts a separator before each element but the first; a rooted output already has one at
      // length 1.
      if ((rooted && out.w != 1) || (!rooted && out.w != 0)) out.append('\\');
      for (; r < n && !isSlash(path[r]); r++) out.append(path[r]);
    }
  }
  if (out.w == 0) out.append('.');
  // Keep a cleaned relative path from turning into a drive ("a/../c:" must not become "c:") or
  // into a device path ("\a\..\??\c:\x" must not become "\??\c:\x").
  if (out.volLen == 0 && out.copied) {
    bool done = false;
    for (size_t i = 0; i < out.w; i++) {
      char c = out.buf[i];
      // Only a colon in the first element could be taken for a drive, so the search ends at the
      // first separator.
      if (isSlash(c)) break;
      if (c == ':') {
        out.prepend(".\\");
        done = true;
        break;
      }
    }
    if (!done && out.w >= 3 && isSlash(out.buf[0]) && out.buf[1] == '?' && out.buf[2] == '?') out.prepend("\\.");
  }
  // The volume part is copied from the input as given, so its forward slashes are converted here.
  return fromSlash(out.str());
}

}  // namespace halvarine::base
