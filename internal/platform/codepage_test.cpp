/*
 * Checks the conversion to UTF-16 over several code pages, its failure answers, and the settable
 * console and OEM page numbers. The cases go through a helper that measures first and then
 * converts, the way callers of the Windows function do.
 */
#include "internal/platform/codepage.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvarine::platform {
namespace {

// Returns marker texts in place of asserting, so a failed or inconsistent conversion shows up in
// the comparison of the calling test.
std::u16string convert(uint32_t cp, std::string_view data) {
  int n = multiByteToWideChar(cp, data, nullptr, 0);
  if (n <= 0) return u"<fail>";
  std::u16string out(static_cast<size_t>(n), u'\0');
  int m = multiByteToWideChar(cp, data, out.data(), n);
  if (m != n) return u"<mismatch>";
  return out;
}

TEST(CodePage, ConvertsWithReplacementNotRefusal) {
  struct testCase {
    uint32_t cp;
    std::string_view data;
    std::u16string want;
  } cases[] = {
      {437, "caf\x82", u"caf\u00e9"},
      {850, "\x82t\x82", u"\u00e9t\u00e9"},
      {1252, "caf\xe9 \x80", u"caf\u00e9 \u20ac"},
      {kCpUTF8, "caf\xc3\xa9", u"caf\u00e9"},
      // Invalid UTF-8: each bad byte becomes U+FFFD, the rest is kept.
      {kCpUTF8,
       "ab\xff\xfe"
       "c",
       u"ab\uFFFD\uFFFDc"},
      {kCpUTF8, "x\xe2\x82", u"x\uFFFD\uFFFD"},
      {932, "\x82\xa0", u"\u3042"},
      {kCpOEMCP, "\x82", u"\u00e9"},
  };
  for (const testCase& c : cases) EXPECT_EQ(convert(c.cp, c.data), c.want) << c.cp << " " << c.data;
}

TEST(CodePage, FailsForUnknownPagesEmptyDataAndShortBuffers) {
  EXPECT_EQ(multiByteToWideChar(12345, "abc", nullptr, 0), 0);
  EXPECT_FALSE(iconvName(12345));
  EXPECT_EQ(multiByteToWideChar(437, "", nullptr, 0), 0);
  char16_t two[2];
  // Three units are needed and two are offered, so the answer is 0.
  EXPECT_EQ(multiByteToWideChar(437, "abc", two, 2), 0);
  EXPECT_EQ(iconvName(437), "CP437");
  EXPECT_EQ(iconvName(kCpUTF8), "UTF-8");
}

TEST(CodePage, ConsoleAndOEMPagesAreSettable) {
  // The page numbers are process-wide, so the old values are put back at the end; the checks below
  // also rely on no earlier test leaving them changed.
  uint32_t oldConsole = consoleOutputCP(), oldOEM = oemCP();
  EXPECT_EQ(oldConsole, 0u);  // a process without a console
  EXPECT_EQ(oldOEM, 437u);
  setConsoleOutputCP(65001);
  setOEMCP(850);
  EXPECT_EQ(consoleOutputCP(), 65001u);
  EXPECT_EQ(oemCP(), 850u);
  setConsoleOutputCP(oldConsole);
  setOEMCP(oldOEM);
}

}  // namespace
}  // namespace halvarine::platform
