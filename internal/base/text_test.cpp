/*
 * Checks the text functions against fixed expected results, mostly by running a local table of
 * inputs and wanted outputs through one loop. The tests share no data, and the format test is the
 * one that switches the local zone while it runs. EXPECT checks let the remaining rows run, while
 * ASSERT checks guard a result before it is dereferenced and end the whole test on failure. UTF-8
 * data is spelled as byte escapes, and a literal is split where the next character is a hex digit
 * that the escape would otherwise swallow.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/base/test_zone.h"

namespace halvarine::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Wanted texts in raw literals hold the escapes as output characters, so \x00 there is four
// characters. Rows whose bytes must come through unescaped use ordinary literals instead. The row
// that starts with a NUL passes its length of 3, because a std::string built from the bare literal
// would stop at the NUL and be empty.
TEST(GoQuote, Table) {
  struct testCase {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is three invalid bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"h\xc3\xa9llo \xe2\x98\xba", "\"h\xc3\xa9llo \xe2\x98\xba\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is kept
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xcd\xb8", R"("\u0378")"},  // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9e\x93\x90", "\"\xf0\x9e\x93\x90\""},  // U+1E4D0, a letter since Unicode 15.0
      {"\xf0\x9e\x93\xba", R"("\U0001e4fa")"},       // U+1E4FA, unassigned in Unicode 15.0
      {"C:\\Windows", R"("C:\\Windows")"},
  };
  // The wanted text is already quoted and is streamed on failure, so the failing row can be found
  // even when its input holds control bytes.
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.want;
}

// The unit follows the size of the value: below one second a single unit with a fraction is used
// (1100ns gives 1.1 and the micro sign U+00B5, bytes c2 b5), and from one second up the smaller
// units are written even when zero, as in 1h0m0s. duration::min() is the hard row: its magnitude,
// 9223372036854775808ns, is one more than a signed 64-bit count can hold, so negating it as a
// signed value would overflow.
TEST(duration, GoString) {
  struct testCase {
    duration d;
    std::string want;
  } cases[] = {
      {duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(1), "1\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(800), "800ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(3), "3m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + seconds(5), "1h0m5s"},
      {hours(4) + minutes(3) + seconds(2) + nanoseconds(1), "4h3m2.000000001s"},
      {-seconds(400), "-6m40s"},
      {nanoseconds(-1), "-1ns"},
      {duration::min(), "-2562047h47m16.854775808s"},
      {duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want) << c.want;
}

TEST(GoFloat, Table) {
  struct testCase {
    double v;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {1.5, "1.5"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {123456789.0, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Comparing texts rather than numbers is what lets the table hold NaN, which is unequal to
  // itself, and tell -0 from 0, which are equal as doubles.
  for (const auto& c : cases) EXPECT_EQ(goFloat(c.v), c.want) << c.want;
}

// Unlike goDuration, the fraction is cut towards zero: 59900ms gives 59s, not 60s. The sign
// belongs to what is left after the cut, so -500ms becomes 0s without a minus. Hours are the
// largest unit, so 49 hours are not turned into days.
TEST(duration, Admin) {
  struct testCase {
    duration d;
    std::string want;
  } cases[] = {
      {hours(1) + seconds(5), "1h0m5s"},
      {minutes(5) + seconds(1), "5m1s"},
      {-seconds(400), "-6m40s"},
      {duration(0), "0s"},
      {milliseconds(59900), "59s"},
      {milliseconds(-500), "0s"},
      {hours(49), "49h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(adminDuration(c.d), c.want) << c.want;
}

TEST(RFC3339, Format) {
  // The starting zone is fixed so that the result does not depend on the machine's own setting.
  scopedZone zone("UTC0");
  Time t = fromUnix(1'700'000'000, 123'456'789);
  EXPECT_EQ(rfc3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339(t, true, 3), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(rfc3339(t, true, 9), "2023-11-14T22:13:20.123456789Z");
  // With fraction 9 the trailing zeros go, so 120000000ns is written as .12, and in the next row a
  // zero fraction loses its point as well.
  EXPECT_EQ(rfc3339(fromUnix(1'700'000'000, 120'000'000), true, 9), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(rfc3339(fromUnix(1'700'000'000), true, 9), "2023-11-14T22:13:20Z");
  EXPECT_EQ(rfc3339(fromUnix(1'700'000'000, 999'999'999), true, 3), "2023-11-14T22:13:20.999Z");  // cut
  // One second before 1970 plus half a second forward is the instant -0.5s. Its whole second must
  // be rounded down to -1; cutting towards zero would give 1970-01-01T00:00:00 and a wrong
  // fraction.
  EXPECT_EQ(rfc3339(fromUnix(-1, 500'000'000), true, 3), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(rfc3339(zeroTime()), "0001-01-01T00:00:00Z");
  // The sentinel answers the seconds of year 1, not its own nanosecond count divided down, which
  // would be about -9223372037 and lie in the year 1677.
  EXPECT_EQ(unixSeconds(zeroTime()), -62135596800LL);
  // A count of seconds that no Time holds (a peer's) is still written, within what the form writes.
  EXPECT_EQ(rfc3339Unix(1'700'000'000), "2023-11-14T22:13:20Z");
  // The two extreme counts show the clamping at both ends; neither could be turned into
  // nanoseconds in 64 bits first.
  EXPECT_EQ(rfc3339Unix(INT64_MAX), "9999-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339Unix(INT64_MIN), "0001-01-01T00:00:00Z");

  // These zone texts follow the POSIX form, where the number is what must be added to local time
  // to reach UTC, so the sign is the reverse of the printed offset: EET-2 gives +02:00 and EST5
  // gives -05:00. The instant t stays the same throughout: 22:13:20 UTC becomes 00:13:20 on the
  // next day in the first case.
  zone.use("EET-2");
  EXPECT_EQ(logTime(t), "2023-11-15T00:13:20.123+02:00");
  zone.use("EST5");
  EXPECT_EQ(logTime(t), "2023-11-14T17:13:20.123-05:00");
  EXPECT_EQ(rfc3339(t, false), "2023-11-14T17:13:20-05:00");
  // A zone with half an hour checks that the minutes of the offset are written and counted:
  // 22:13:20 plus 5:30 is 03:43:20 on the next day.
  zone.use("IST-5:30");
  EXPECT_EQ(logTime(t), "2023-11-15T03:43:20.123+05:30");
  zone.use("UTC0");
  EXPECT_EQ(logTime(t), "2023-11-14T22:13:20.123Z");
}

// Offsets are taken off to reach UTC, so 00:13:20+02:00 on the 15th is 22:13:20 on the 14th. A
// fraction counts forward from its second even before 1970, so 23:59:59.5 is -1s plus 500000000ns.
// Digits after the ninth are cut. Refused rows leave sec and nsec at their defaults, since those
// are compared only when ok is set.
TEST(RFC3339, Parse) {
  struct testCase {
    std::string in;
    bool ok;
    int64_t sec = 0;
    int64_t nsec = 0;
  } cases[] = {
      {"2023-11-14T22:13:20Z", true, 1'700'000'000},
      {"2023-11-15T00:13:20.123+02:00", true, 1'700'000'000, 123'000'000},
      {"2023-11-14T17:13:20.123456789-05:00", true, 1'700'000'000, 123'456'789},
      {"2023-11-14T22:13:20.1234567891234Z", true, 1'700'000'000, 123'456'789},
      {"2024-02-29T00:00:00Z", true, 1'709'164'800},
      {"1969-12-31T23:59:59.5Z", true, -1, 500'000'000},
      {"2023-02-29T00:00:00Z", false},
      {"2023-11-14t22:13:20Z", false},
      {"2023-11-14T22:13:20", false},
      {"2023-11-14T22:13:20Zjunk", false},
      {"2023-11-14T24:00:00Z", false},
      {"2023-11-14T22:13:60Z", false},
      {"2023-13-01T00:00:00Z", false},
      {"2023-11-14T22:13:20.Z", false},
      {"2023-11-14T22:13:20+2:00", false},
      {"2023-11-14T22:13:20+24:00", false},
      {"1000-01-01T00:00:00Z", false},  // beyond what Time holds
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.in);
    // Must stay an ASSERT: the value is read below when the row expects success, and a refused
    // text has none.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, fromUnix(c.sec, c.nsec)) << c.in;
    }
  }
  // Year 1 lies as far outside the span of Time as the refused year 1000 does; it is accepted
  // because it maps to the sentinel.
  auto z = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(isZero(*z));
  // The message must carry the refused input in quotes, so that a reader can tell which text was
  // at fault.
  EXPECT_NE(parseRFC3339("nope").error().text().find("\"nope\""), std::string::npos);
}

// Repair works on runs, not bytes: ff fe becomes one U+FFFD, and so do the three bytes of an
// encoded surrogate. A valid character ends the run and is kept, as the bracket after a lone c3
// shows. In the row with the euro sign after six digits, its bytes stand at offsets 6, 7 and 8, so
// a scan in steps of eight must not judge the first step alone.
TEST(UTF8, ValidityAndRepair) {
  struct testCase {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd"},
      {"a\xff\xfe"
       "b\xff"
       "c",
       false,
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"
       "c"},
      {"a\xc3(", false, "a\xef\xbf\xbd("},
      {"\xe2\x82", false, "\xef\xbf\xbd"},
      {"\xed\xa0\x80x", false, "\xef\xbf\xbdx"},
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe0\x80\xaf", false, "\xef\xbf\xbd"},      // overlong
      // ASCII is passed eight bytes at a time: what follows a run, or stands across the end of
      // eight bytes, is still read.
      {"0123456789abcdef\xff", false, "0123456789abcdef\xef\xbf\xbd"},
      {"012345\xe2\x82\xac"
       "89abcdef",
       true,
       "012345\xe2\x82\xac"
       "89abcdef"},
      {"0123456\xe2\x82", false, "0123456\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUTF8(c.in), c.valid) << goQuote(c.in);
    EXPECT_EQ(toValidUTF8(c.in), c.repaired) << goQuote(c.in);
  }
}

TEST(UTF8, DecodeAndAppend) {
  std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff";
  std::pair<char32_t, size_t> want[] = {{'a', 1}, {0xE9, 2}, {0x20AC, 3}, {0x1F600, 4}, {0xFFFD, 1}};
  // The offset moves by the width each call answers: 1+2+3+4+1 = 11, the size of s. The invalid
  // last byte must answer width 1, or a loop like this one would never get past it.
  size_t i = 0;
  for (auto w : want) {
    auto got = decodeRune(s, i);
    EXPECT_EQ(got, w);
    i += got.second;
  }
  EXPECT_EQ(i, s.size());
  std::string out;
  // The last two values are no encodable characters, a surrogate and one past U+10FFFF; each must
  // be appended as U+FFFD rather than as bytes that validUTF8 would refuse.
  for (char32_t r :
       {char32_t('a'), char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600), char32_t(0xD800), char32_t(0x110000)}) {
    appendRune(out, r);
  }
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(UTF16, BothWays) {
  // U+1F600 needs a pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give 0xD83D and
  // whose lower ten bits 0x200 give 0xDE00.
  EXPECT_EQ(toUTF16("a\xe2\x82\xac\xf0\x9f\x98\x80"), (std::u16string{u'a', 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(toUTF16("a\xff"), (std::u16string{u'a', 0xFFFD}));
  // A low surrogate before a high one is no pair and gives two U+FFFD. After a lone high surrogate
  // the next unit must still be read for itself, so the 'a' is not lost.
  struct testCase {
    std::u16string in;
    std::string want;
  } cases[] = {
      {{u'a', 0x20AC, 0xD83D, 0xDE00}, "a\xe2\x82\xac\xf0\x9f\x98\x80"},
      {{0xD800}, "\xef\xbf\xbd"},
      {{0xDC00, 0xD800}, "\xef\xbf\xbd\xef\xbf\xbd"},
      {{0xD800, u'a'},
       "\xef\xbf\xbd"
       "a"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fromUTF16(c.in), c.want) << goQuote(c.want);
}

// Lower and upper are not inverses, so both are listed for each rune: U+0130 lowers to 'i', and
// U+017F uppers to 'S'. The title-case U+01C5 changes in both directions.
TEST(testCase, Runes) {
  struct testCase {
    char32_t r, lower, upper;
  } cases[] = {
      {'A', 'a', 'A'},
      {'z', 'z', 'Z'},
      {'1', '1', '1'},
      {0xDF, 0xDF, 0xDF},     // ß has no simple upper case
      {0x130, 'i', 0x130},    // İ
      {0x17F, 0x17F, 'S'},    // ſ
      {0x212A, 'k', 0x212A},  // Kelvin sign
      {0x1C5, 0x1C6, 0x1C4},  // ǅ title case
      {0x3A9, 0x3C9, 0x3A9},
      {0xAB70, 0xAB70, 0x13A0},  // Cherokee
      {0x10400, 0x10428, 0x10400},
  };
  for (const auto& c : cases) {
    // The cast makes the stream print the code point as a number, in hex.
    EXPECT_EQ(toLowerRune(c.r), c.lower) << std::hex << uint32_t(c.r);
    EXPECT_EQ(toUpperRune(c.r), c.upper) << std::hex << uint32_t(c.r);
  }
  // Whole-text mapping also repairs: the invalid last byte comes out as U+FFFD.
  EXPECT_EQ(toLower("H\xc3\x89LLO \xce\xa9\xff"), "h\xc3\xa9llo \xcf\x89\xef\xbf\xbd");
  // The characters @ [ ` { stand directly before and after the ASCII letter ranges, so a range
  // test that is off by one would change one of them.
  EXPECT_EQ(toLower("Pw-0001-XQ9_Az@[`{"), "pw-0001-xq9_az@[`{");
  EXPECT_EQ(toUpper("Pw-0001-xq9_aZ@[`{"), "PW-0001-XQ9_AZ@[`{");
  // The explicit length keeps the NUL inside the text; mapping must carry on past it.
  EXPECT_EQ(toLower(std::string_view("A\0B", 3)), std::string_view("a\0b", 3));
  EXPECT_EQ(toUpper("stra\xc3\x9f"
                    "e"),
            "STRA\xc3\x9f"
            "E");
  // The bytes c3 89 are a capital letter that toLower would change; the ASCII form must leave them
  // as they are.
  EXPECT_EQ(asciiLower("GET \xc3\x89"), "get \xc3\x89");
}

// Folding pairs one rune with one rune, so ß equals ẞ but not "ss". Equal texts may differ in byte
// length, as K (1 byte) and the Kelvin sign (3 bytes) do, which rules out comparing sizes first.
TEST(testCase, EqualFold) {
  struct testCase {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"a", "", false},
      {"\xcf\x83", "\xcf\x82", true},      // σ ς
      {"\xce\xa3", "\xcf\x82", true},      // Σ ς
      {"K", "\xe2\x84\xaa", true},         // Kelvin sign, differing byte lengths
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß ẞ
      {"\xc3\x9f", "ss", false},
      {"\xc4\xb0", "i", false},  // İ folds to nothing simple
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},
      {"\xe1\x8e\xa0", "\xea\xad\xb0", true},  // Cherokee pair
      {"abc", "abd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << goQuote(c.a) << " " << goQuote(c.b);
    // Each pair is tried in both orders, because folding must be symmetric whichever side holds
    // the longer or rarer form.
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << goQuote(c.b) << " " << goQuote(c.a);
  }
  EXPECT_TRUE(hasPrefixFold("Bearer xyz", "bearer "));
  // The two-byte prefix matches the first four bytes of the text (three for the Kelvin sign, one
  // for E), so the text cannot simply be cut at the prefix's size before comparing.
  EXPECT_TRUE(
      hasPrefixFold("\xe2\x84\xaa"
                    "ELVIN",
                    "ke"));
  EXPECT_FALSE(hasPrefixFold("Be", "bearer"));
  EXPECT_TRUE(asciiEqualFold("Content-Type", "content-type"));
  EXPECT_FALSE(asciiEqualFold("K", "\xe2\x84\xaa"));
}

// Trimming works on whole runes at both ends and leaves inner spaces alone. In the last row the
// space goes, but the invalid byte before it stops the trimming and is kept unrepaired.
TEST(TrimSpace, Unicode) {
  struct testCase {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n a b \xc2\xa0\xe3\x80\x80", "a b"},
      {"\xc2\x85x\xe2\x80\xa9", "x"},
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << goQuote(c.in);
}

TEST(Hex, Table) {
  EXPECT_EQ(hexLower(std::string("\x00\xab\x10", 3)), "00ab10");
  EXPECT_EQ(hexDecode("00AB10"), std::string("\x00\xab\x10", 3));
  // Empty input decodes to an empty text, which is a success and distinct from the empty optional
  // that a refusal gives.
  EXPECT_EQ(hexDecode(""), std::string());
  // An odd number of digits is refused, and so is a character that is no hex digit, including a
  // trailing space.
  for (const char* bad : {"0", "zz", "0g", "00 "}) EXPECT_FALSE(hexDecode(bad)) << bad;
}

// The bytes fb ff start with the six-bit values 62 and 63, the two places where the alphabets
// differ, hence +/ against -_.
TEST(Base64, EncodeAndStrictDecode) {
  struct testCase {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Std(c.raw), c.std);
    EXPECT_EQ(base64RawURL(c.raw), c.url);
    EXPECT_EQ(decodeBase64Std(c.std), c.raw) << c.std;
    EXPECT_EQ(decodeBase64RawURL(c.url), c.raw) << c.url;
  }
  // "Zh==" has the right shape but is refused for its spare bits: one byte uses 6+2 bits, and the
  // last four bits of 'h' (100001) are not zero, while those of 'g' (100000) are. Without this
  // rule several texts would decode to the same byte.
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9v\n", "Zg==Zg==", "====", "Z===", "-_8=", "Zm9v YmFy"}) {
    EXPECT_FALSE(decodeBase64Std(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "Z", "+/8", "Zh", "Zm9=", "Zm9v\r\n"}) EXPECT_FALSE(decodeBase64RawURL(bad)) << bad;
}

TEST(PathMatch, Table) {
  struct testCase {
    std::string pattern, name;
    bool match, bad;
  } cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b",
       "a\xe2\x98\xba"
       "b",
       true, false},
      {"a[^a]b",
       "a\xe2\x98\xba"
       "b",
       true, false},
      {"a???b",
       "a\xe2\x98\xba"
       "b",
       false, false},
      {"a[^a][^a][^a]b",
       "a\xe2\x98\xba"
       "b",
       false, false},
      {"[a-\xce\xb6]*", "\xce\xb1", true, false},
      {"*[a-\xce\xb6]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "-", true, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "-", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"[-x]", "-", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {"*.log", "agent.log", true, false},
      {"*.log", "logs/agent.log", false, false},
  };
  for (const auto& c : cases) {
    auto r = pathMatch(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(r) << c.pattern << " " << c.name;
      // Both the identity of the error and its text are checked, since callers may test for the
      // one and show the other.
      EXPECT_TRUE(is(r.error(), errBadPattern()));
      EXPECT_EQ(r.error().text(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r) << c.pattern << " " << c.name;
      EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
    }
  }
}

// filepath.Match as Windows has it: '\\' separates and escapes nothing.
TEST(WindowsPathMatch, Table) {
  struct tc {
    const char* pattern;
    const char* name;
    bool match, bad;
  };
  const tc cases[] = {
      {"C:\\logs\\*.log", "C:\\logs\\app.log", true, false},
      {"C:\\logs\\*.log", "C:\\logs\\old\\app.log", false, false},
      {"C:\\logs\\a?p.log", "C:\\logs\\app.log", true, false},
      {"C:\\logs?app.log", "C:\\logs\\app.log", false, false},
      {"C:\\logs\\[ab]pp.log", "C:\\logs\\app.log", true, false},
      {"C:\\logs\\[^ab]pp.log", "C:\\logs\\app.log", false, false},
      {"C:\\logs\\APP.log", "C:\\logs\\app.log", false, false},
      {"C:/logs/*.log", "C:/logs/x/app.log", true, false},
      {"C:\\logs\\[", "C:\\logs\\a", false, true},
  };
  for (const auto& c : cases) {
    auto r = windowsPathMatch(c.pattern, c.name);
    if (c.bad) {
      EXPECT_FALSE(r) << c.pattern;
      continue;
    }
    ASSERT_TRUE(r) << c.pattern << " " << c.name;
    EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
  }
}

// The volume is never consumed by "..", so \\host\share stays however many follow. A drive without
// a separator is relative: in c:abc\..\..\.\.\..\def the first ".." removes abc and the other two
// remain, giving c:..\..\def. Cleaning must not create a volume either: a/../c: becomes .\c:,
// since a bare c: would name a drive. The last row is guarded in the same way by a leading \. and
// its literals are split so that the two question marks and the slash do not form a trigraph.
TEST(CleanWindowsPath, Table) {
  struct testCase {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc\\def"},
      {"a/b/c", "a\\b\\c"},
      {".", "."},
      {"..", ".."},
      {"../..", "..\\.."},
      {"../../abc", "..\\..\\abc"},
      {"/abc", "\\abc"},
      {"/", "\\"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "\\abc"},
      {"abc//def//ghi", "abc\\def\\ghi"},
      {"abc/./def", "abc\\def"},
      {"/./abc/def", "\\abc\\def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc\\def\\jkl"},
      {"abc/def/../ghi/../jkl", "abc\\jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "\\"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "\\"},
      {"abc/def/../../../ghi/jkl/../../../mno", "..\\..\\mno"},
      {"/../abc", "\\abc"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "..\\..\\def"},
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"},
      {"c:\\b:\\..\\..\\..\\d", "c:\\d"},
      {"C:/Windows/System32/../Temp", "C:\\Windows\\Temp"},
      {"\\", "\\"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$"},
      {"\\\\i\\..\\i\\c$", "\\\\i\\..\\i\\c$"},
      {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\host\\share\\foo\\..\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
      {"\\\\.\\C:\\a\\..\\..\\..\\..\\bar", "\\\\.\\C:\\bar"},
      {"\\\\.\\C:\\\\\\\\a", "\\\\.\\C:\\a"},
      {"\\\\a\\b\\..\\c", "\\\\a\\b\\c"},
      {"\\\\a\\b", "\\\\a\\b"},
      {".\\c:", ".\\c:"},
      {".\\c:\\foo", ".\\c:\\foo"},
      {".\\c:foo", ".\\c:foo"},
      {"//abc", "\\\\abc"},
      {"///abc", "\\\\\\abc"},
      {"//abc//", "\\\\abc\\\\"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"},
      {"\\\\?\\C:\\a", "\\\\?\\C:\\a"},
      {"a/../c:", ".\\c:"},
      {"a\\..\\c:", ".\\c:"},
      {"a/../c:/a", ".\\c:\\a"},
      {"a/../../c:", "..\\c:"},
      {"foo:bar", "foo:bar"},
      {"/a/../?"
       "?/a",
       "\\.\\?"
       "?\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.want) << c.in;
}

// The two properties are independent: U+00A0 is white space that trimSpace removes, yet it is not
// printable, while U+0020 is. Private-use and unassigned code points are not printable, so goQuote
// escapes them.
TEST(Unicode, PrintAndSpace) {
  EXPECT_TRUE(isPrintRune(' '));
  EXPECT_FALSE(isPrintRune('\t'));
  EXPECT_FALSE(isPrintRune(0xA0));
  EXPECT_TRUE(isPrintRune(0x4E2D));  // CJK, from a First/Last range
  EXPECT_TRUE(isPrintRune(0x1F600));
  EXPECT_FALSE(isPrintRune(0xE000));  // private use
  EXPECT_FALSE(isPrintRune(0x10FFFF));
  EXPECT_TRUE(isSpaceRune(0x3000));
  EXPECT_FALSE(isSpaceRune(0x200B));
}

}  // namespace
}  // namespace halvarine::base
