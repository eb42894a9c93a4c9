/*
 * Checks which elements and attributes the XML scanner turns into fields, and how it recovers from
 * stray, unclosed or overly deep tags. The table cases pass through parseXML and render, so paths,
 * order and ranges are compared together. Separate tests cover the order of starts and the nesting
 * bound.
 */
#include "internal/mask/scan_xml.h"

#include <gtest/gtest.h>

#include "internal/mask/scan_common.h"
#include "internal/mask/scan_test_util.h"

namespace halvarine::mask {
namespace {

using strings = std::vector<std::string>;

TEST(ParseXML, Cases) {
  struct tc {
    std::string text;
    strings want;
  } cases[] = {
      {"<a><password> s3cret </password></a>", {"a/password=s3cret"}},
      // An element with a nested element gives no field of its own, even with text.
      {"<a>text<b>x</b>more</a>", {"a/b=x"}},
      {"<a><b/></a>", {}},
      {R"(<conn user="sa" password='p"w' flag/>)", {"conn/user=sa", R"(conn/password=p"w)"}},
      {R"(<conn password = bare other=x/>)", {"conn/password=bare", "conn/other=x/"}},
      {R"(<a x="1"><b y="2">t</b></a>)", {"a/x=1", "a/b/y=2", "a/b=t"}},
      {R"(<a><b p="unclosed>text</b></a>)", {R"(a/b/p=unclosed>text</b></a>)"}},
      {R"(<a p=''/>)", {"a/p="}},
      // A closing tag closes every element inside the one it names; a stray one changes nothing.
      {"<a><b><c>1</c><d>2</a><e>3</e>", {"a/b/c=1", "a/b/d=2", "e=3"}},
      {"<a><b>1</x></b></a>", {"a/b=1"}},
      {"</x><a>1</a>", {"a=1"}},
      {"<a><![CDATA[ <raw> ]]></a>", {"a=<raw>"}},
      {"<a>one<!-- c -->two</a>", {"a=one<!-- c -->two"}},
      {"<a> one <![CDATA[two]]> </a>", {"a=one <![CDATA[two"}},
      {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x>\">]><a>v</a>", {"a=v"}},
      {"<!-- <a>hidden</a> --><b>shown</b>", {"b=shown"}},
      {"<!-- unclosed <a>x</a>", {}},
      {"text outside<a>in</a>tail", {"a=in"}},
      // Unclosed elements are closed at the end, so a truncated leaf still gives its text.
      {"<a><b>truncated", {"a/b=truncated"}},
      {"<a><b>x</b", {"a/b=x"}},
      {"< a>x</a>", {}},
      {"<a>1 < 2</a>", {"a=1 < 2"}},
      {"<ns:pass>v</ns:pass>", {"ns:pass=v"}},
      {"<a\n  k=\"v\"\n>t</a>", {"a/k=v", "a=t"}},
      {"", {}},
  };
  // Values are cut from the source by range, so they may hold markup: "one <![CDATA[two" runs from
  // the first text run to the end of the last, which lies before the closing marker.
  for (const auto& c : cases) EXPECT_EQ(scantest::render(c.text, parseXML(c.text)), c.want) << c.text;
}

TEST(ParseXML, FieldsSortedByStart) {
  std::string text = R"(<r><a>1</a><b k="2"/><c>3</c></r>)";
  auto f = parseXML(text);
  // An attribute is recorded when its tag is read, a leaf's text only when the element closes. The
  // starts here are 6, 17 and 24.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_LT(f[0].s, f[1].s);
  EXPECT_LT(f[1].s, f[2].s);
}

TEST(ParseXML, NestingStopsAtTheDepthBound) {
  // Opens depth elements in all: r, depth - 2 times e, and leaf. Only leaf is closed, so the end
  // of the scan closes the others.
  auto nested = [](size_t depth) {
    std::string s = "<r k=\"kept\">";
    for (size_t i = 2; i < depth; ++i) s += "<e>";
    s += "<leaf>deep</leaf>";
    return s;
  };
  auto atBound = parseXML(nested(kMaxScanDepth));
  ASSERT_EQ(atBound.size(), 2u);
  EXPECT_EQ(atBound[1].name, "leaf");
  auto over = parseXML(nested(kMaxScanDepth + 1));
  // The refused leaf ends the scan before its text is read, and the open e elements hold no text,
  // so only the attribute of r remains.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].name, "k");
  std::string hostile;
  for (int i = 0; i < 200'000; ++i) hostile += "<e a='1'>";
  // Each of the 256 elements that may open gives one attribute; the next tag is refused before its
  // attribute is read.
  EXPECT_EQ(parseXML(hostile).size(), kMaxScanDepth);
}

}  // namespace
}  // namespace halvarine::mask
