/*
 * Checks the strict JSON reader, the canonical writer and the byte strings built from them for
 * signing. Many tests are tables that run through canon, which chains Decode and Canonical, so a
 * refusal may come from either stage. Others call one function directly to show which stage owns a
 * rule: Decode keeps number text and member order, while Canonical checks numbers, sorts names and
 * applies its own checks to values that never passed through Decode. The name order is also
 * compared with a separate UTF-16 encoder, and the last tests fix the layout of tag, zero byte and
 * JSON.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "internal/c05/c05.h"

namespace halvarine::c05 {
namespace {

using namespace std::string_literals;

// An error from either stage comes back the same way. For example 1.50 passes Decode as number
// text and is refused only by Canonical, while a syntax error never reaches Canonical.
base::Result<std::string> canon(std::string_view doc) {
  auto v = Decode(doc);
  if (!v) return std::unexpected(v.error());
  return Canonical(*v);
}

// Rows that leave out the third member expect success, so a row meant to fail has to say true;
// otherwise its error text would be compared as canonical output.
struct testCase {
  std::string in;
  std::string want;  // canonical bytes, or the error text when fails
  bool fails = false;
};

// The ASSERT macros return from this helper only. A row that fails one skips the rest of its
// table, but the calling test goes on after the call. The trace adds the row's input to the
// failure message.
void runCases(const std::vector<testCase>& cases) {
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = canon(c.in);
    if (c.fails) {
      // The streamed *got is evaluated only when the assertion fails, which is just when got holds
      // a value to print.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Canonical, WritesTheCanonicalForm) {
  // The third row shows the order by code units: U+10000 becomes D800 DC00, so it lands after
  // U+D7FF and before U+FFFF, although its code point is the largest of the three. The two
  // 16-digit integers are the ends of the accepted range, 2^53 - 1 on either side of zero.
  runCases({
      {R"({"b":1,"a":2,"aa":3})", R"({"a":2,"aa":3,"b":1})"},
      // U+1F600 is D83D DE00 in UTF-16 and so sorts before U+E000 although its code point is larger.
      {R"({"\ue000":1,"\ud83d\ude00":2})", "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
      {"{\"\xEF\xBF\xBF\":1,\"\xF0\x90\x80\x80\":2,\"\xED\x9F\xBF\":3}",
       "{\"\xED\x9F\xBF\":3,\"\xF0\x90\x80\x80\":2,\"\xEF\xBF\xBF\":1}"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"("")", R"("")"},
      {R"({"a":{},"b":[],"c":""})", R"({"a":{},"b":[],"c":""})"},
      {"0", "0"},
      {"-0", "0"},
      {"-9007199254740991", "-9007199254740991"},
      {"9007199254740991", "9007199254740991"},
      {"[null,true,false,-1,42]", "[null,true,false,-1,42]"},
      // Only the minimal escapes; the slash, U+007F, U+2028 and other characters stay as they are.
      {R"("\u001f")", R"("\u001f")"},
      {R"("\/\u007f\u2028\u2029")", "\"/\x7F\xE2\x80\xA8\xE2\x80\xA9\""},
      {R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
      {R"("\u0000\u0001\u000b\u001F")", R"("\u0000\u0001\u000b\u001f")"},
      {R"("\u00e9\u20AC")", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // White space, indentation and member order do not matter.
      {" {\n  \"b\" : [ 1 , 2 ] ,\t\"a\":{ \"y\":null, \"x\":true }\r\n}\n ", R"({"a":{"x":true,"y":null},"b":[1,2]})"},
      {R"([{"z":[{"b":0,"a":1}]},"x"])", R"([{"z":[{"a":1,"b":0}]},"x"])"},
  });
}

TEST(Canonical, LayoutAndOrderOfTheInputDoNotMatter) {
  const std::string want = R"({"a":[1,{"x":"\n","y":-2}],"b":"\u001f/","c":{}})";
  const std::vector<std::string> texts = {
      want,
      R"({"c":{},"b":"\u001F\/","a":[1,{"y":-2,"x":"\n"}]})",
      "{\r\n  \"b\" : \"\\u001f/\",\r\n  \"c\" : { },\r\n  \"a\" : [\r\n    1,\r\n    {\"y\":-2, "
      "\"x\":\"\\u000a\"}\r\n  ]\r\n}\r\n",
      "\t{\"\\u0061\":[ 1 ,{\"\\u0079\":-2,\"x\":\"\\n\"} ],\"c\":{}\n,\"b\":\"\\u001f/\"}",
  };
  for (const std::string& t : texts) {
    auto got = canon(t);
    ASSERT_TRUE(got) << t << ": " << got.error().text();
    EXPECT_EQ(*got, want) << t;
  }
}

TEST(Canonical, RefusesNumbersOutsideTheIntegerRule) {
  const std::string notInt = " is not an integer (fractions/exponents are forbidden)";
  // Two messages divide the refusals. Text that fits a signed 64-bit integer but lies beyond 2^53
  // - 1 in size gets the range message, down to -9223372036854775808. One further,
  // -9223372036854775809 no longer fits and gets the other message, as do fractions and exponents,
  // even whole ones such as 1.0 and 1e3. The message quotes the number as written, so 1.50 keeps
  // its last zero.
  runCases({
      {"9007199254740992", "integer 9007199254740992 outside IEEE-754 safe range", true},
      {"-9007199254740992", "integer -9007199254740992 outside IEEE-754 safe range", true},
      {"-9223372036854775808", "integer -9223372036854775808 outside IEEE-754 safe range", true},
      {"1.0", "number \"1.0\"" + notInt, true},
      {"1e3", "number \"1e3\"" + notInt, true},
      {"-0.0", "number \"-0.0\"" + notInt, true},
      {"10000000000000000000", "number \"10000000000000000000\"" + notInt, true},
      {"-9223372036854775809", "number \"-9223372036854775809\"" + notInt, true},
      {R"({"a":[1,{"b":1.50}]})", "number \"1.50\"" + notInt, true},
  });
}

TEST(Decode, RefusesWhatFollowsTheValue) {
  const std::string trailing = "trailing data after JSON value";
  // The reader takes the longest complete value and then allows only white space. In 01 the value
  // is 0 and the 1 is left over; in 1.5.3 it is 1.5. The row with the zero byte needs the s
  // suffix, because a plain literal would end at that byte and leave a valid {}.
  runCases({
      {R"({"a":1} {"b":2})", trailing, true},
      {"1 2", trailing, true},
      {"[]x", trailing, true},
      {"truex", trailing, true},
      {"\"a\"\"b\"", trailing, true},
      {"01", trailing, true},
      {"1.5.3", trailing, true},
      {"{}\0"s, trailing, true},
      {"{} \t\r\n", "{}"},
  });
}

TEST(Decode, ReportsSyntaxErrors) {
  runCases({
      {"", "EOF", true},
      {" \n\t", "EOF", true},
      {"[1,", "unexpected EOF", true},
      {R"({"a")", "unexpected EOF", true},
      {R"("abc)", "unexpected EOF", true},
      {"tru", "unexpected EOF", true},
      {"-", "unexpected EOF", true},
      {R"("\ud800)", "unexpected EOF", true},
      {"[1,]", "invalid character ']' looking for beginning of value", true},
      {"NaN", "invalid character 'N' looking for beginning of value", true},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string", true},
      {R"({"a" 1})", "invalid character '1' after object key", true},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", true},
      {"[1 2]", "invalid character '2' after array element", true},
      {"[01]", "invalid character '1' after array element", true},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", true},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", true},
      {"nul!", "invalid character '!' in literal null (expecting 'l')", true},
      {"-x", "invalid character 'x' in numeric literal", true},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", true},
      {"1e+x", "invalid character 'x' in exponent of numeric literal", true},
      {R"("\x")", "invalid character 'x' in string escape code", true},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", true},
      {"\"a\nb\"", "invalid character '\\n' in string literal", true},
      {"\"\x01\"", "invalid character '\\x01' in string literal", true},
  });
}

TEST(Decode, RefusesWhatReadersCouldDisagreeOn) {
  const std::string badUTF8 = "invalid UTF-8 in string";
  runCases({
      {R"({"a":1,"a":2})", R"(duplicate member name "a")", true},
      {R"({"a":1,"\u0061":2})", R"(duplicate member name "a")", true},
      {R"({"x":{"k":1,"b":2,"k":3}})", R"(duplicate member name "k")", true},
      {R"({"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"9":9,"10":10,"5":0})", R"(duplicate member name "5")",
       true},
      {R"({"q\"\n":1,"q\"\n":2})", R"(duplicate member name "q\"\n")", true},
      {R"({"a":1,"A":2,"aa":3,"b":{"a":4}})", R"({"A":2,"a":1,"aa":3,"b":{"a":4}})"},
      {R"("\ud800")", "lone surrogate \\ud800 in string", true},
      {R"("\udc00\ud800")", "lone surrogate \\udc00 in string", true},
      {R"("\ud800\u0041")", "lone surrogate \\ud800 in string", true},
      {R"("\ud800x")", "lone surrogate \\ud800 in string", true},
      {R"("\uDBFF\uDBFF")", "lone surrogate \\udbff in string", true},
      {R"({"\ud800":1})", "lone surrogate \\ud800 in string", true},
      {R"("\uDBFF\uDFFF")", "\"\xF4\x8F\xBF\xBF\""},
      {"\"\xFF\"", badUTF8, true},
      {"\"\xC0\xAF\"", badUTF8, true},          // overlong slash
      {"\"\xE0\x80\xAF\"", badUTF8, true},      // overlong slash
      {"\"\xED\xA0\x80\"", badUTF8, true},      // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", badUTF8, true},  // above U+10FFFF
      {"\"\xE2\x82\"", badUTF8, true},          // cut short
      {"{\"\x80\":1}", badUTF8, true},
  });
}

TEST(Decode, BoundsNesting) {
  // Puts a 0 inside depth containers, so nested(2, "[", "]") gives [[0]]. Arrays and objects share
  // the helper because the opening text may carry a member name.
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "0";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string tooDeep = "JSON nesting deeper than 512 levels";
  // Exactly kMaxDepth containers are accepted and the 0 inside them does not use up a level. One
  // more container is refused, for arrays and objects alike.
  EXPECT_TRUE(canon(nested(kMaxDepth, "[", "]")));
  EXPECT_TRUE(canon(nested(kMaxDepth, "{\"a\":", "}")));
  EXPECT_EQ(canon(nested(kMaxDepth + 1, "[", "]")).error().text(), tooDeep);
  EXPECT_EQ(canon(nested(kMaxDepth + 1, "{\"a\":", "}")).error().text(), tooDeep);
  // Far beyond the bound the reader stops early instead of running out of stack.
  EXPECT_EQ(canon(std::string(1'000'000, '[')).error().text(), tooDeep);

  // Decode would refuse this depth itself, so the value is built by hand to reach the limit in
  // Canonical. The loop condition is <=, which wraps the number kMaxDepth + 1 times, one level too
  // many. Each pass moves v into a new array and then assigns v again, so it is never read in its
  // moved-from state.
  jsonValue v = jsonValue::number("1");
  for (int i = 0; i <= kMaxDepth; ++i) {
    std::vector<jsonValue> items;
    items.push_back(std::move(v));
    v = jsonValue::array(std::move(items));
  }
  EXPECT_EQ(Canonical(v).error().text(), tooDeep);
}

TEST(Decode, KeepsNumberTextAndMemberOrder) {
  // Canonical would sort these members, write -0 as 0 and refuse 1.50 and 1e3. Reading the decoded
  // value directly shows that Decode does none of this and leaves the number rule to the writer.
  auto v = Decode(R"({"b":1.50,"a":[-0,1e3]})");
  ASSERT_TRUE(v);
  // The size is asserted first because the lines below index both members; the null check on find
  // protects its dereferences in the same way.
  ASSERT_EQ(v->members().size(), 2u);
  EXPECT_EQ(v->members()[0].name, "b");
  EXPECT_EQ(v->members()[0].value.text(), "1.50");
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(v->find("a")->items()[0].text(), "-0");
  EXPECT_EQ(v->find("a")->items()[1].text(), "1e3");
}

// The factory functions accept content that Decode refuses, so Canonical cannot rely on its input
// having been decoded and must find duplicate names and bad UTF-8 itself.
TEST(Canonical, ChecksValuesBuiltByHand) {
  struct handCase {
    const char* name;
    jsonValue v;
    std::string want;
    bool fails;
  };
  std::vector<handCase> cases;
  cases.push_back(
      {"duplicate", jsonValue::object({{"a", jsonValue()}, {"a", jsonValue()}}), R"(duplicate member name "a")", true});
  cases.push_back({"bad utf-8 value", jsonValue::string("\xC3"), "invalid UTF-8 in string", true});
  // ED B0 80 is the surrogate U+DC00 written as if it were a three-byte character, which UTF-8
  // does not permit. Names are held to the same rule as string values.
  cases.push_back(
      {"bad utf-8 name", jsonValue::object({{"\xED\xB0\x80", jsonValue()}}), "invalid UTF-8 in string", true});
  cases.push_back({"junk number", jsonValue::number("12a"),
                   "number \"12a\" is not an integer (fractions/exponents are forbidden)", true});
  cases.push_back({"empty number", jsonValue::number(""),
                   "number \"\" is not an integer (fractions/exponents are forbidden)", true});
  // The writer prints the parsed integer, not the stored text. That is why +5 and -007, which are
  // not JSON numbers, come out as 5 and -7.
  cases.push_back({"plus sign", jsonValue::number("+5"), "5", false});
  cases.push_back({"leading zeros", jsonValue::number("-007"), "-7", false});
  cases.push_back(
      {"nested order",
       jsonValue::array({jsonValue::object({{"b", jsonValue::boolean(false)}, {"a", jsonValue::string("x")}})}),
       R"([{"a":"x","b":false}])", false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Canonical(c.v);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Reference encoder for the order test. U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give
// D83D and its low ten bits 0x200 give DE00. It does not check its input, so callers must pass no
// surrogates and nothing above U+10FFFF.
std::u16string utf16(const std::u32string& s) {
  std::u16string out;
  for (char32_t c : s) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

// Encodes without checking, with the same precondition as utf16. U+00E9 takes the two-byte branch:
// 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  return out;
}

TEST(LessUTF16, OrdersByCodeUnits) {
  struct orderPair {
    std::u32string a, b;
    bool less;
  };
  // The order is strict, so equal names give false, and a prefix sorts before the longer name. In
  // the last row the shared x is followed by DBFF against D800, so the first name is the greater.
  std::vector<orderPair> pairs = {
      {U"a", U"aa", true},
      {U"aa", U"b", true},
      {U"", U"a", true},
      {U"a", U"", false},
      {U"a", U"a", false},
      {U"A", U"a", true},
      {U"\U0001F600", U"\uE000", true},
      {U"\uE000", U"\U0001F600", false},
      {U"\uFFFF", U"\U00010000", false},
      {U"\uD7FF", U"\U00010000", true},
      {U"\u00e9", U"\u00ea", true},
      {U"x\U0010FFFF", U"x\U00010000", false},
  };
  for (const orderPair& p : pairs) {
    EXPECT_EQ(lessUTF16(utf8(p.a), utf8(p.b)), p.less) << utf8(p.a) << " / " << utf8(p.b);
  }

  // Against a plain comparison of UTF-16 units, over names that share prefixes and mix the
  // ranges where UTF-8 order and UTF-16 order part ways.
  std::mt19937 rng(8785);
  // Holds both sides of the points where UTF-8 grows by a byte, such as 0x7FF and 0x800, and the
  // neighbours of the surrogate range, 0xD7FF and 0xE000. It must contain no surrogate, as neither
  // encoder refuses one.
  const char32_t pool[] = {U'a',   U'b',   0x7F,   0xE9,    0x7FF,   0x800,   0xD7FF,
                           0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  // Names have zero to three characters from a small pool, so empty, equal and prefix pairs come
  // up often.
  auto gen = [&] {
    std::u32string s;
    size_t n = rng() % 4;
    for (size_t i = 0; i < n; ++i) s.push_back(pool[rng() % std::size(pool)]);
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::u32string a = gen(), b = gen();
    // The right side compares char16_t units one by one, which is the order that lessUTF16 must
    // reproduce from UTF-8 bytes.
    ASSERT_EQ(lessUTF16(utf8(a), utf8(b)), utf16(a) < utf16(b)) << utf8(a) << " / " << utf8(b);
  }
}

TEST(SigningInput, LaysOutTagZeroAndCanonicalJSON) {
  auto v = Decode(R"({"b":1,"a":2})");
  ASSERT_TRUE(v);
  // Without extra bytes nothing follows the JSON, not even a zero byte. The s suffix keeps the
  // embedded zeros, which would otherwise end the expected string.
  EXPECT_EQ(SigningInput(kTagProfile, *v).value(), "kyvorb.profile.v1\0{\"a\":2,\"b\":1}"s);
  EXPECT_EQ(SigningInput(kTagPack, *v, "\x01\x02"s).value(), "kyvorb.pack.v1\0{\"a\":2,\"b\":1}\0\x01\x02"s);
  // Extra bytes that are given but empty still get their zero byte.
  EXPECT_EQ(SigningInput(kTagTask, *v, ""s).value(), "kyvorb.task.v1\0{\"a\":2,\"b\":1}\0"s);
  // An error from the canonical writer passes through SigningInput with its text unchanged.
  auto bad = SigningInput(kTagTask, jsonValue::number("1.5"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "number \"1.5\" is not an integer (fractions/exponents are forbidden)");
}

TEST(DocumentInput, RemovesOnlyTheTopLevelSignature) {
  struct docCase {
    std::string doc;
    std::string want;  // the canonical part, or the error text
    bool fails = false;
  };
  // Only a member of the outermost object is dropped; nested ones, array elements and a bare
  // string stay. It goes before the number check, so a signature of 1.5 does no harm while a:1.5
  // is refused. Two signature members still fail, because duplicates are found while decoding.
  const std::vector<docCase> cases = {
      {R"({"signature":"c2ln","b":{"signature":1},"a":0})", R"({"a":0,"b":{"signature":1}})"},
      {R"({"a":0})", R"({"a":0})"},
      {R"([{"signature":1}])", R"([{"signature":1}])"},
      {R"("signature")", R"("signature")"},
      {R"({"signature":1.5})", R"({})"},
      {R"({"signature":1,"signature":2})", R"(duplicate member name "signature")", true},
      {R"({"a":1}x)", "trailing data after JSON value", true},
      {R"({"a":1.5,"signature":"x"})", "number \"1.5\" is not an integer (fractions/exponents are forbidden)", true},
  };
  for (const docCase& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = DocumentInput(kTagPublisherGrant, c.doc);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      // The zero is added as a char, because a "\0" literal would append nothing.
      EXPECT_EQ(*got, std::string(kTagPublisherGrant) + '\0' + c.want);
    }
  }
}

}  // namespace
}  // namespace halvarine::c05
