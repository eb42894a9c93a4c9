#include "internal/mask/scan_yaml.h"

#include <gtest/gtest.h>

#include "internal/mask/scan_common.h"
#include "internal/mask/scan_test_util.h"

namespace halvarine::mask {
namespace {

using strings = std::vector<std::string>;

TEST(YamlKey, Cases) {
  struct tc {
    std::string content;
    std::string key;  // "-" for none
  } cases[] = {
      {"password: x", "password"},
      {"password:", "password"},
      {"pass word  : x", "pass word"},
      {"url: http://h:80", "url"},
      {"http://h:80", "-"},
      {"a:b: c", "a:b"},
      {"a #b: c", "-"},
      {"a#b: c", "a#b"},
      {R"("quoted key": v)", "quoted key"},
      {R"("say \"hi\"" : v)", R"(say \"hi\")"},
      {R"('it''s': v)", "it''s"},
      {R"("unclosed: v)", "-"},
      {R"("k"x: v)", "-"},
      {"{a: 1}", "-"},
      {"[a]: 1", "-"},
      {"no key here", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) {
    yamlKeyAt k = yamlKey(c.content, 0, c.content.size());
    std::string got = k.colon < 0 ? "-" : c.content.substr(k.s, k.e - k.s);
    EXPECT_EQ(got, c.key) << c.content;
  }
  // Only the content from start counts; a quoted key's closing quote must lie on its line.
  std::string text = "- key: v";
  EXPECT_EQ(yamlKey(text, 2, text.size()).colon, 5);
  std::string twoLines = "\"a\nb\": v";
  EXPECT_EQ(yamlKey(twoLines, 0, 2).colon, -1);
}

TEST(ParseYAML, Cases) {
  struct tc {
    std::string text;
    strings want;
  } cases[] = {
      {"db:\n  user: sa\n  password: s3cret\nport: 1\n", {"db/user=sa", "db/password=s3cret", "port=1"}},
      // The keys of a mapping inside a sequence item carry the item's index.
      {"users:\n  - name: a\n    pass: x\n  - name: b\n    pass: y\n",
       {"users/0/name=a", "users/0/pass=x", "users/1/name=b", "users/1/pass=y"}},
      // A sequence at the same indentation as its parent key is still that key's.
      {"keys:\n- one\n- two\nnext: 3\n", {"keys/0=one", "keys/1=two", "next=3"}},
      {"- - a\n  - b\n- c\n", {"0/0=a", "0/1=b", "1=c"}},
      {"- \n  k: v\n", {"0/k=v"}},
      {"list:\n  -\n    k: v\n", {"list/0/k=v"}},
      // Block scalars span all their lines; indentation and line breaks inside stay.
      {"cert: |\n  line1\n    line2\n\n  line3  \nafter: x\n", {"cert=line1\n    line2\n\n  line3", "after=x"}},
      {"k: >-  # note\n  folded\nn: 1\n", {"k=folded", "n=1"}},
      {"k: |2\n   x\n", {"k=x"}},
      {"k: |x\n", {"k=|x"}},
      {"k: |#c\n", {"k=|#c"}},
      {"k: |\nnot: block\n", {"not=block"}},
      {"k: |\n", {}},
      {"- |\n  item block\n", {"0=item block"}},
      // Flow collections give no field.
      {"k: {a: 1, b: 2}\nl: [1, 2]\n", {}},
      {"- {a: 1}\n", {}},
      // Comments: " #" ends a plain value, "#" alone does not.
      {"k: value # note\nc: a#b\n", {"k=value", "c=a#b"}},
      {"k: v \t\n", {"k=v"}},
      {"# comment\n  # indented comment\nk: v\n", {"k=v"}},
      {"k: #only a comment\n  child: x\n", {"k/child=x"}},
      // Quoted values run across lines; an unclosed quote runs to its line's end.
      {"k: \"a \\\" b\"\nn: 1\n", {"k=a \\\" b", "n=1"}},
      {"k: 'it''s'\n", {"k=it''s"}},
      {"k: \"multi\n  line\"\nn: 1\n", {"k=multi\n  line", "n=1"}},
      {"k: \"unclosed\nn: 1\n", {"k=\"unclosed", "n=1"}},
      {"\"quoted key\": v\n", {"quoted key=v"}},
      // A document marker returns to the top level.
      {"a:\n  b: 1\n---\n  c: 2\n...\nd: 3\n", {"a/b=1", "c=2", "d=3"}},
      {"--- # doc\nk: v\n", {"k=v"}},
      {"---x: 1\n", {"---x=1"}},
      {"a:\n  b:\n    c: 1\n  d: 2\ne: 3\n", {"a/b/c=1", "a/d=2", "e=3"}},
      // Continuation lines of a plain value and lines without a key are ignored.
      {"k: first\n  continued\nplain line\n", {"k=first"}},
      {"\tk: v\n", {"\tk=v"}},
      {"k: v\r\nn: w\r\n", {"k=v", "n=w"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scantest::render(c.text, parseYAML(c.text)), c.want) << c.text;
}

// A scalar on the line below a key whose value is empty is that key's value (a plain scalar
// may continue over further deeper lines); keys, items and shallower lines are not.
TEST(ParseYAML, ValueOnTheLineAfterItsKey) {
  struct tc {
    std::string text;
    strings want;
  } cases[] = {
      {"db:\n  password:\n    s3cr3t # note\n  pool: 2\n", {"db/password=s3cr3t", "db/pool=2"}},
      {"password:\n  two\n  lines\nnext: 1\n", {"password=two\n  lines", "next=1"}},
      {"password:\n  \"quoted v\"\nnext: 1\n", {"password=quoted v", "next=1"}},
      {"password:\n\n  after blank\n", {"password=after blank"}},
      {"password:\n  - item\n", {"password/0=item"}},
      {"password:\nshallow\n", {}},
      {"password:\n  child: x\n", {"password/child=x"}},
      {"password:\n  # comment\n  v1\n", {"password=v1"}},
      {"password:\n  [a, b]\n", {}},
      {"a: 1\n  not a value\n", {"a=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(scantest::render(c.text, parseYAML(c.text)), c.want) << c.text;
}

TEST(ParseYAML, NestingStopsAtTheDepthBound) {
  auto nested = [](size_t depth) {
    std::string s = "kept: 1\n";
    for (size_t i = 0; i < depth; ++i) s += std::string(i, ' ') + "k:\n";
    return s + std::string(depth, ' ') + "leaf: x\n";
  };
  auto atBound = parseYAML(nested(kMaxScanDepth));
  ASSERT_EQ(atBound.size(), 2u);
  EXPECT_EQ(atBound[1].path.size(), kMaxScanDepth);
  EXPECT_EQ(parseYAML(nested(kMaxScanDepth + 1)).size(), 1u);
  std::string dashes;
  for (int i = 0; i < 100'000; ++i) dashes += "- ";
  EXPECT_TRUE(parseYAML(dashes + "x\n").empty());
}

}  // namespace
}  // namespace halvarine::mask
