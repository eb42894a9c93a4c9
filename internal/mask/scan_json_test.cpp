/*
 * Checks the JSON scanner on whole and broken texts, and the shared substring search. The table
 * cases pass through parseJSON and then render, so one comparison of strings covers names, paths,
 * order and byte ranges. Separate tests look at raw offsets and at the nesting bound.
 */
#include "internal/mask/scan_json.h"

#include <gtest/gtest.h>

#include "internal/mask/scan_common.h"
#include "internal/mask/scan_test_util.h"

namespace halvarine::mask {
namespace {

using strings = std::vector<std::string>;

TEST(ParseJSON, Cases) {
  // A missing member in want shows where the scan gave up. Commas do not end it: runs of them are
  // skipped, so [1,,2,] numbers its elements 0 and 1.
  struct tc {
    std::string text;
    strings want;
  } cases[] = {
      {R"({"user":"bob","password":"s3cr3t"})", {"user=bob", "password=s3cr3t"}},
      {R"( {"db": {"pass": "x", "port": 5432, "tls": true, "ca": null}} )",
       {"db/pass=x", "db/port=5432", "db/tls=true", "db/ca=null"}},
      {R"([{"password":"a"},{"password":"b"}])", {"0/password=a", "1/password=b"}},
      {R"({"list":[1,"two",[3]]})", {"list/0=1", "list/1=two", "list/2/0=3"}},
      {R"("top")", {"=top"}},
      {"42", {"=42"}},
      // Broken text: every field before the first unreadable byte is kept.
      {R"({"a":"1","b":"2",})", {"a=1", "b=2"}},
      {R"({"a":"1" "b":"2"})", {"a=1", "b=2"}},
      {R"([1,,2,])", {"0=1", "1=2"}},
      {R"({"a":"1"} {"b":"2"})", {"a=1"}},
      {R"({// note
"a":"1"})",
       {}},
      {R"({"a":"1", /* c */ "b":"2"})", {"a=1"}},
      {R"({"a" "1", "b":"2"})", {}},
      {R"({"a":"1","b":"unclosed)", {"a=1"}},
      {R"({"a":"1","b":)", {"a=1"}},
      {R"({"a":"1","b":,"c":"3"})", {"a=1"}},
      {R"({"a":"1")", {"a=1"}},
      {R"({"a":[1,2)", {"a/0=1", "a/1=2"}},
      {"", {}},
      {"  ", {}},
      // Ranges are the bytes as written: escapes stay, an empty string is an empty range.
      {R"({"pa\"ss":"x\"y\\","e":""})", {R"(pa\"ss=x\"y\\)", "e="}},
      {R"({"k":"\u0041"})", {R"(k=\u0041)"}},
      {R"({"":{"x":"1"}})", {"/x=1"}},
      {"{\"a\":1\r\n,\"b\":-2.5e3}", {"a=1", "b=-2.5e3"}},
      {R"({"a":tru e})", {"a=tru"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scantest::render(c.text, parseJSON(c.text)), c.want) << c.text;
}

TEST(ParseJSON, OffsetsPointIntoTheText) {
  std::string text = R"({"k": "v"})";
  auto f = parseJSON(text);
  ASSERT_EQ(f.size(), 1u);
  // The value's opening quote is byte 6, so the range starts at 7 and its exclusive end is the
  // closing quote at 8.
  EXPECT_EQ(f[0].s, 7u);
  EXPECT_EQ(f[0].e, 8u);
  EXPECT_TRUE(f[0].user.empty());
  EXPECT_TRUE(f[0].kind.empty());
}

TEST(ParseJSON, NestingStopsAtTheDepthBound) {
  // Builds depth containers in all: the outer object and depth - 1 arrays around "deep".
  auto nested = [](size_t depth) {
    std::string s = R"({"before":"kept","x":)";
    for (size_t i = 1; i < depth; ++i) s += "[";
    s += R"("deep")";
    for (size_t i = 1; i < depth; ++i) s += "]";
    return s + R"(,"after":"1"})";
  };
  auto atBound = parseJSON(nested(kMaxScanDepth));
  ASSERT_EQ(atBound.size(), 3u);
  // The outer object adds no path component; the 255 arrays add "x" once and "0" 254 times.
  EXPECT_EQ(atBound[1].path.size(), kMaxScanDepth - 1);
  // One level deeper ends the scan as an unreadable byte would.
  auto over = parseJSON(nested(kMaxScanDepth + 1));
  // The refused array makes every enclosing call return false, so "after" is not read either.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].name, "before");
  // A hostile depth costs neither the stack nor the memory of deep paths.
  EXPECT_TRUE(parseJSON(std::string(1'000'000, '[')).empty());
}

TEST(IndexFrom, Cases) {
  EXPECT_EQ(indexFrom("abcabc", "bc", 0), 1);
  EXPECT_EQ(indexFrom("abcabc", "bc", 2), 4);
  EXPECT_EQ(indexFrom("abcabc", "bc", 5), -1);
  // An empty needle still matches at the very end of the text, but not past it.
  EXPECT_EQ(indexFrom("abc", "", 3), 3);
  EXPECT_EQ(indexFrom("abc", "a", 4), -1);
  EXPECT_EQ(indexFrom("abc", "", 4), -1);
}

}  // namespace
}  // namespace halvarine::mask
