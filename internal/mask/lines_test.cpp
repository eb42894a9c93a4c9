/*
 * Checks the line parser from its small helpers up to whole texts. The parse helper runs
 * parseLines and turns each field's offsets back into text, so expected results can be written as
 * plain strings. Most tests start from the default format and change one or two parameters, which
 * ties a failure to a single rule. The expected lists also fix the order of fields, not just their
 * content.
 */
#include "internal/mask/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace halvarine::mask {
namespace {

// A field in comparable form: the value as text instead of offsets, and the path joined with "/".
// Members left out of a braced list are empty strings, so {"a", "b"} also demands no user, kind or
// path.
struct got {
  std::string name, value, user, kind, path;
  bool operator==(const got&) const = default;
};

// Lets a failed comparison print the fields in readable form.
std::ostream& operator<<(std::ostream& os, const got& g) {
  return os << "{" << g.name << "=" << g.value << " user=" << g.user << " kind=" << g.kind << " path=" << g.path << "}";
}

std::vector<got> parse(const std::string& text, const formatParams& p, const std::vector<int64_t>& cols = {}) {
  std::vector<got> out;
  for (const auto& f : parseLines(text, cols, p)) {
    std::string path;
    for (const auto& s : f.path) path += (path.empty() ? "" : "/") + s;
    out.push_back({f.name, text.substr(f.s, f.e - f.s), f.user, f.kind, path});
  }
  return out;
}

// Builds a catalog rule with its expression already compiled. The name argument is a group number,
// and 0 means the rule's id names the field.
patternRule pattern(const std::string& id, const std::string& re, int64_t secret, int64_t name,
                    const std::string& kind) {
  patternRule r;
  r.id = id;
  r.re2.text = re;
  r.re2.re = std::make_shared<const re2::RE2>(re);
  r.secretGroup = secret;
  r.nameGroup = name;
  r.kind = kind;
  return r;
}

TEST(SplitPhysical, Terminators) {
  // CR LF at 1 and 2 makes "b" start at 3; the lone CR at 4 makes "c" start at 5.
  EXPECT_EQ(splitPhysical("a\r\nb\rc\n"), (std::vector<physLine>{{0, 1}, {3, 4}, {5, 6}}));
  EXPECT_EQ(splitPhysical("a\n\nb"), (std::vector<physLine>{{0, 1}, {2, 2}, {3, 4}}));
  // The first CR stands alone and ends an empty line at 0; the second pairs with the LF and ends
  // another at 1.
  EXPECT_EQ(splitPhysical("\r\r\n"), (std::vector<physLine>{{0, 0}, {1, 1}}));
  EXPECT_TRUE(splitPhysical("").empty());
}

TEST(IsCommentLine, Prefixes) {
  EXPECT_TRUE(isCommentLine(" \t# x", {"#"}));
  // The empty prefix must be passed over, not end the search, since ";" comes after it in the
  // list.
  EXPECT_TRUE(isCommentLine("; x", {"", "#", ";"}));
  EXPECT_FALSE(isCommentLine("x # y", {"#"}));
  EXPECT_FALSE(isCommentLine("# y", {""}));
}

TEST(StripInline, CommentsAndQuotes) {
  const formatParams& p = defaultLineFormat();
  // Each case gives the text and the part left of the cut. "#x" stays whole because nothing
  // precedes the prefix.
  struct tc {
    std::string text, kept;
  } cases[] = {
      {"a = v # note", "a = v"},
      {"a = v#note", "a = v#note"},
      {R"(a = "v # q" # c)", R"(a = "v # q")"},
      {"a = 'x \"' # c", "a = 'x \"'"},
      {"#x", "#x"},
      {"a \t # c", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.substr(0, stripInline(c.text, 0, c.text.size(), p)), c.kept) << c.text;
}

TEST(SplitStatements, QuotesKeepSemicolons) {
  std::string t = R"(a=1; b="x;y";;c)";
  std::vector<std::string> parts;
  for (auto [s, e] : splitStatements(t, 0, t.size(), {"\""})) parts.push_back(t.substr(s, e - s));
  // The blank before b stays because statements are not trimmed, and ";;" gives the empty third
  // piece.
  EXPECT_EQ(parts, (std::vector<std::string>{"a=1", R"( b="x;y")", "", "c"}));
}

TEST(ParseLines, DefaultFormat) {
  const formatParams& p = defaultLineFormat();
  // An empty want list means the text gives no field: a bare URL, a comment line, or a line with
  // no key.
  struct tc {
    std::string text;
    std::vector<got> want;
  } cases[] = {
      {"url: https://example.com/a?b=1", {{"url", "https://example.com/a?b=1"}}},
      {"https://example.com/a", {}},
      {"a = b", {{"a", "b"}}},
      {"two words = v", {{"two words", "v"}}},
      {"key: a=b", {{"key", "a=b"}}},
      {"say hello, world = v", {{"say hello, world", "v"}}},
      {"export APP_HOME=\"/opt/my app\"", {{"APP_HOME", "/opt/my app"}}},
      {"a = v # comment", {{"a", "v"}}},
      {"a = v#x", {{"a", "v#x"}}},
      {"a = \"v # x\"", {{"a", "v # x"}}},
      {"  # a = b", {}},
      {"a =", {{"a", ""}}},
      {"= v", {}},
      {"\"quoted key\" = 'v'", {{"quoted key", "v"}}},
      {"a = \"\"", {{"a", ""}}},
      {"a = \"", {{"a", "\""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text, p), c.want) << c.text;
}

TEST(ParseLines, OpenQuotes) {
  const formatParams& p = defaultLineFormat();
  // The joined value keeps both line ends as they were, CR LF included, because it is one range of
  // the text.
  EXPECT_EQ(parse("a = \"x\ny\r\nz\"\nb = 1", p), (std::vector<got>{{"a", "x\ny\r\nz"}, {"b", "1"}}));

  std::string text = "a = \"open\n";
  // The quote never closes, so 64 of the 70 lines join the first value. That leaves k65 to k70:
  // one field plus six, seven in all.
  for (int i = 1; i <= 70; ++i) text += "k" + std::to_string(i) + "=v\n";
  auto fields = parse(text, p);
  ASSERT_EQ(fields.size(), 1u + 70 - 64);
  std::string joined = "\"open";
  for (int i = 1; i <= 64; ++i) joined += "\nk" + std::to_string(i) + "=v";
  EXPECT_EQ(fields[0], (got{"a", joined}));
  EXPECT_EQ(fields[1], (got{"k65", "v"}));

  formatParams directive = p;
  directive.keyStyle = "directive";
  // With directive style an open quote does not reach into the next line, so b is still read as a
  // key.
  EXPECT_EQ(parse("a \"x\nb y", directive), (std::vector<got>{{"a", "\"x"}, {"b", "y"}}));
}

TEST(ParseLines, Sections) {
  formatParams brackets = defaultLineFormat();
  brackets.section = "brackets";
  // "[c" has no closing bracket, so it opens no section and, having no separator, gives no field;
  // w therefore stays in b.
  EXPECT_EQ(parse("x=0\n[ a ]\ny=1\n[b]\nz=2\n[c\nw=3", brackets),
            (std::vector<got>{{"x", "0"}, {"y", "1", "", "", "a"}, {"z", "2", "", "", "b"}, {"w", "3", "", "", "b"}}));

  formatParams angle;
  angle.separators = {" "};
  angle.section = "angle";
  angle.comment = {"#"};
  // <br/> opens nothing, </VirtualHost> also closes the Directory inside it, and </Nothing>
  // matches no open element.
  EXPECT_EQ(parse("<VirtualHost *:80>\n<Directory /x>\nA 1\n<br/>\n</VirtualHost>\nB 2\n</Nothing>\nC 3", angle),
            (std::vector<got>{{"A", "1", "", "", "VirtualHost/Directory"}, {"B", "2"}, {"C", "3"}}));

  formatParams braces = defaultLineFormat();
  braces.section = "braces";
  braces.separators = {" ", "="};
  // The first "}" has nothing to close and must not disturb what follows.
  EXPECT_EQ(parse("}\nx=1\nhttp {\n server = {\n  pass s3cret\n }\n y 2\n}\nz 3", braces),
            (std::vector<got>{
                {"x", "1"}, {"pass", "s3cret", "", "", "http/server"}, {"y", "2", "", "", "http"}, {"z", "3"}}));
}

TEST(ParseLines, TerminatorAndContinuation) {
  formatParams semi = defaultLineFormat();
  semi.terminator = "semicolon";
  EXPECT_EQ(parse("a = 1; b = 2;", semi), (std::vector<got>{{"a", "1"}, {"b", "2"}}));
  // The first line ends in "=", not in a terminator, so the next line joins it.
  EXPECT_EQ(parse("a =\n  1;\nb = 2;", semi), (std::vector<got>{{"a", "1"}, {"b", "2"}}));
  // The blank line ends the statement even without a semicolon, so b does not become part of a's
  // value.
  EXPECT_EQ(parse("a = 1\n\nb = 2", semi), (std::vector<got>{{"a", "1"}, {"b", "2"}}));

  formatParams indent = defaultLineFormat();
  indent.continuation = "indent";
  // The blank line stops the join, so the indented "after" starts a logical line of its own.
  EXPECT_EQ(parse("a = 1\n  more\n\n  after = 2\nb = 3", indent),
            (std::vector<got>{{"a", "1\n  more"}, {"after", "2"}, {"b", "3"}}));

  formatParams slash = defaultLineFormat();
  slash.continuation = "backslash";
  // The backslash joins the next line before it is tested as a comment, and stripInline finds no
  // blank before its "#".
  EXPECT_EQ(parse("a = 1 \\ \n# not a comment here\nb = 2", slash),
            (std::vector<got>{{"a", "1 \\ \n# not a comment here"}, {"b", "2"}}));
}

TEST(ParseLines, TableMode) {
  formatParams colon;
  colon.separators = {":"};
  colon.comment = {"#"};
  // The third row has an escaped colon, so "f" is column 5 and "e" its user. The fourth has only
  // four columns and gives nothing.
  EXPECT_EQ(parse("u:x:1:alice:secret\nu:x:1:*:hidden\na\\:b:c:d:e:f\na:b:c:d\n# c:o:m:m:ent", colon, {5}),
            (std::vector<got>{{"col5", "secret", "alice"}, {"col5", "hidden"}, {"col5", "f", "e"}}));
  // The repeated 2 gives two equal fields; 0 and 9 are outside the row.
  EXPECT_EQ(parse("a:b:c", colon, {2, 2, 0, 9}), (std::vector<got>{{"col2", "b", "a"}, {"col2", "b", "a"}}));
  // Column 2 is empty and is skipped; as the column before 3 it also gives no user.
  EXPECT_EQ(parse("a::c", colon, {2, 3}), (std::vector<got>{{"col3", "c"}}));

  formatParams blanks;
  blanks.separators = {" "};
  EXPECT_EQ(parse("a   b  c", blanks, {3}), (std::vector<got>{{"col3", "c", "b"}}));
}

TEST(ParseLines, Patterns) {
  formatParams p = defaultLineFormat();
  p.patterns.push_back(pattern("pair", "(\\w+)~(\\d+)?", 2, 1, "token"));
  // The group of -1 turns this rule off, though "x" does occur in the first text below.
  p.patterns.push_back(pattern("neg", "x", -1, 0, ""));
  p.patterns.push_back(pattern("all", "tok_[a-z]+", 0, 0, "token"));
  // This rule has no expression at all and must be skipped without being run.
  patternRule empty;
  empty.id = "empty";
  p.patterns.push_back(empty);
  EXPECT_EQ(parse("x~5 y~ z~7", p), (std::vector<got>{{"x", "5", "", "token"}, {"z", "7", "", "token"}}));
  // tok_abc is reported twice, by the pattern and as key's value, with the pattern first. tok_def
  // lies in the comment, where only patterns look.
  EXPECT_EQ(parse("key = tok_abc # tok_def", p),
            (std::vector<got>{{"all", "tok_abc", "", "token"}, {"key", "tok_abc"}, {"all", "tok_def", "", "token"}}));
}

TEST(KeyValue, Separators) {
  formatParams p;
  p.separators = {":", "="};
  field f;
  // The ":" is listed first, but "=" comes first in the text and wins.
  std::string t = "a=b:c";
  ASSERT_TRUE(keyValue(t, 0, t.size(), p, f));
  EXPECT_EQ(f.name, "a");
  EXPECT_EQ(t.substr(f.s, f.e - f.s), "b:c");
  p.separators = {"=", ":"};
  t = "a:b=c";
  ASSERT_TRUE(keyValue(t, 0, t.size(), p, f));
  EXPECT_EQ(f.name, "a");
  t = "x==y";
  // Both separators match at position 1, so the order of the list decides and the second "=" goes
  // to the value.
  p.separators = {"=", "=="};
  ASSERT_TRUE(keyValue(t, 0, t.size(), p, f));
  EXPECT_EQ(t.substr(f.s, f.e - f.s), "=y");
  t = "nothing";
  EXPECT_FALSE(keyValue(t, 0, t.size(), p, f));

  formatParams blanks;
  // With a blank among the separators, each case decides whether the key ends at the first blank
  // or runs on to the "=".
  blanks.separators = {" ", "="};
  struct tc {
    std::string text, key, value;
  } cases[] = {
      {"two words = v", "two words", "v"},
      {"say hello, world = v", "say", "hello, world = v"},
      {"a    = v", "a", "v"},
      {"Listen 80", "Listen", "80"},
      {"one two three four five = v", "one", "two three four five = v"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(keyValue(c.text, 0, c.text.size(), blanks, f)) << c.text;
    EXPECT_EQ(f.name, c.key) << c.text;
    EXPECT_EQ(c.text.substr(f.s, f.e - f.s), c.value) << c.text;
  }
}

}  // namespace
}  // namespace halvarine::mask

namespace halvarine::mask {
namespace {

// Fields come out ordered by start; fields of one start keep the order they came in.
TEST(SortByStart, StableByStart) {
  // Each input pair is a start and a name; want lists the names in their sorted order.
  struct tc {
    std::vector<std::pair<size_t, std::string>> in;
    std::vector<std::string> want;
  };
  const std::vector<tc> cases = {
      {{}, {}},
      {{{1, "a"}, {2, "b"}, {3, "c"}}, {"a", "b", "c"}},
      {{{5, "late"}, {1, "early"}, {5, "later"}, {1, "earlier"}, {0, "first"}},
       {"first", "early", "earlier", "late", "later"}},
      {{{2, "a long name that is kept on the heap"}, {1, "b"}}, {"b", "a long name that is kept on the heap"}},
  };
  for (const auto& c : cases) {
    std::vector<field> fields;
    // The path is filled in as well, so the check below shows that a field moves as a whole and
    // not just by its name.
    for (const auto& [s, name] : c.in) fields.push_back({name, {"section"}, s, s + 1, {}, {}});
    sortByStart(fields);
    std::vector<std::string> got;
    for (const auto& f : fields) {
      got.push_back(f.name);
      EXPECT_EQ(f.path, std::vector<std::string>{"section"});
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace halvarine::mask
