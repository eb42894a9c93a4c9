/*
 * Checks parsing, binding and member order on writing, mostly through tables of JSON texts with
 * the expected outcome. A shared record with one field for nearly every binder kind is filled by a
 * helper that takes the mode, so the same text can be decoded strictly and leniently. Targets
 * start from known values, which lets the tests tell a field that was left alone from one that was
 * written.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace halvarine::base::json {
namespace {

TEST(JSONParse, ExactlyOneValue) {
  struct testCase {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" \n[1, 2]\t ", true},
      {"1", true},
      {"\"s\"", true},
      {"{} x", false},
      {"{}{}", false},
      {"1 2", false},
      {"", false},
      {"   ", false},
      {"{\"a\":1,}", false},         // no trailing commas
      {"{\"a\":1 /* c */}", false},  // no comments
      {"{\"a\":", false},
  };
  // Refused texts must also carry the "json: " prefix, whatever wording Boost adds after it.
  for (const auto& c : cases) {
    auto v = parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (!c.ok && !v) {
      EXPECT_EQ(v.error().text().rfind("json: ", 0), 0u) << v.error().text();
    }
  }
  // Pairs of a text that needs care and the string it must decode to. The literals are split after
  // hex escapes because C++ would otherwise read a following "b" or "A" as one more hex digit. The
  // last three rows cover two lone halves in the wrong order, a valid pair that must survive, and
  // an escaped backslash that only resembles a surrogate.
  struct repair {
    std::string text, want;
  } repairs[] = {
      {"\"a\xff\xfe"
       "b\"",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  // A failed parse ends the test here, since the lines below dereference v.
  for (const auto& c : repairs) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(std::string_view(v->get_string()), c.want) << c.text;
  }
  // Builds depth arrays inside one another: nested(2) is "[[]]". A depth of 200 is under the limit
  // of 256, and 257 is the first depth over it.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(200)));
  EXPECT_FALSE(parse(nested(static_cast<int>(kMaxDepth) + 1)));
}

struct boundItem {
  std::string name;
  int64_t size = 0;
};

// The id starts as "unset" rather than empty, so a test can see that decoding never wrote it.
struct bindRecord {
  std::string id = "unset";
  bool on = false;
  int64_t n = 0;
  uint64_t u = 0;
  int32_t small = 0;
  std::optional<int64_t> maybe;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::string subName;
  std::vector<boundItem> items;
  bj::value extra;
};

// The size is optional in effect: an item without it keeps the 0 it started with, and no error is
// raised.
Status decodeItem(const bj::value& v, boundItem& it, parseMode m) {
  return binder().str("name", it.name).integer("size", it.size).decode(v, m);
}

// Both callbacks capture m, so nested objects are held to the same mode as the outer one. They run
// before the full expression ends, while r and the captured references are still valid.
Status decodeRec(std::string_view text, bindRecord& r, parseMode m) {
  return binder()
      .str("id", r.id)
      .boolean("on", r.on)
      .integer("n", r.n)
      .integer("u", r.u)
      .integer("small", r.small)
      .integer("maybe", r.maybe)
      .number("ratio", r.ratio)
      .strings("tags", r.tags)
      .str("note", r.note)
      .object("sub", [&](const bj::object& o) { return binder().str("name", r.subName).decode(bj::value(o), m); })
      .array("items",
             [&](const bj::value& e, size_t) -> Status {
               // A new item for each element keeps values from leaking from one to the next, and
               // it is appended only after it decoded without error.
               boundItem it;
               if (auto st = decodeItem(e, it, m); !st) return st;
               r.items.push_back(std::move(it));
               return ok();
             })
      .raw("extra", r.extra)
      .decode(text, m);
}

TEST(JSONBinder, DecodesEveryKind) {
  bindRecord r;
  // The value of u is 2^64 - 1, which arrives as a uint64 and would not fit a signed field. The
  // ratio is written as the integer 2 to show that a double field takes it, and the second item
  // has no size.
  auto st = decodeRec(R"({"id":"a1","on":true,"n":-5,"u":18446744073709551615,"small":7,"maybe":3,
      "ratio":2,"tags":["x",null,"z"],"note":"hi","sub":{"name":"s"},
      "items":[{"name":"i1","size":10},{"name":"i2"}],"extra":{"k":[1,2]}})",
                      r, parseMode::strict);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.id, "a1");
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.n, -5);
  EXPECT_EQ(r.u, UINT64_MAX);
  EXPECT_EQ(r.small, 7);
  EXPECT_EQ(r.maybe, 3);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"x", "", "z"}));
  EXPECT_EQ(r.note, "hi");
  EXPECT_EQ(r.subName, "s");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].size, 10);
  EXPECT_EQ(r.items[1].name, "i2");
  EXPECT_EQ(r.extra, bj::parse(R"({"k":[1,2]})"));
}

// Even in strict mode null is accepted for each of these kinds, including the nested object and
// the array, whose callbacks are then not called. A document that is null as a whole is accepted
// too.
TEST(JSONBinder, NullLeavesFieldsAlone) {
  bindRecord r;
  r.id = "keep";
  r.tags = {"t"};
  ASSERT_TRUE(
      decodeRec(R"({"id":null,"tags":null,"note":null,"maybe":null,"sub":null,"items":null})", r, parseMode::strict));
  EXPECT_EQ(r.id, "keep");
  EXPECT_EQ(r.tags, std::vector<std::string>{"t"});
  EXPECT_FALSE(r.note);
  EXPECT_FALSE(r.maybe);
  bindRecord whole;
  ASSERT_TRUE(decodeRec("null", whole, parseMode::strict));
  EXPECT_EQ(whole.id, "unset");
}

// The modes differ only in the first three rows, where an unknown member sits at the top, in a
// nested object and in an array element. The int32 rows test both edges: 2147483648 is one too
// large, while -2147483648 is the smallest value that fits.
TEST(JSONBinder, StrictAndLenientTable) {
  struct testCase {
    std::string text;
    bool strictOK, lenientOK;
    std::string error;  // part of the strict error
  } cases[] = {
      {R"({"id":"x","bogus":1})", false, true, R"(json: unknown field "bogus")"},
      {R"({"sub":{"name":"s","deep":1}})", false, true, R"(json: unknown field "deep")"},
      {R"({"items":[{"name":"a","color":"red"}]})", false, true, R"(unknown field "color")"},
      {R"({"ID":"x","On":true})", true, true, ""},  // names match without regard to case
      {R"({"id":5})", false, false, R"(json: cannot unmarshal number into field "id" of type string)"},
      {R"({"on":"true"})", false, false, R"(cannot unmarshal string into field "on" of type bool)"},
      {R"({"n":1.5})", false, false, R"(cannot unmarshal number 1.5 into field "n" of type int64)"},
      {R"({"n":1e3})", false, false, "of type int64"},
      {R"({"n":1.0})", false, false, "of type int64"},
      {R"({"n":9223372036854775808})", false, false, "of type int64"},
      {R"({"n":"5"})", false, false, "cannot unmarshal string"},
      {R"({"u":-1})", false, false, "number -1 into field \"u\" of type uint64"},
      {R"({"small":2147483648})", false, false, "of type int32"},
      {R"({"small":-2147483648})", true, true, ""},
      {R"({"maybe":0.5})", false, false, "of type int64"},
      {R"({"ratio":"1"})", false, false, "of type float64"},
      {R"({"tags":"x"})", false, false, "of type []string"},
      {R"({"tags":["x",1]})", false, false, "cannot unmarshal number into field \"tags\" of type string"},
      {R"({"sub":[]})", false, false, "cannot unmarshal array into field \"sub\" of type object"},
      {R"({"items":{}})", false, false, "of type array"},
      {R"({"items":["x"]})", false, false, "cannot unmarshal string into an object"},
      {R"({"items":[{"size":"big"}]})", false, false, "field \"size\""},
      {R"([1])", false, false, "cannot unmarshal array into an object"},
      {R"({"id":"x"} junk)", false, false, "json: "},
  };
  for (const auto& c : cases) {
    // Each mode gets its own record, so what the strict run wrote before failing cannot affect the
    // lenient one.
    bindRecord a, b;
    auto s = decodeRec(c.text, a, parseMode::strict);
    auto l = decodeRec(c.text, b, parseMode::lenient);
    EXPECT_EQ(s.has_value(), c.strictOK) << c.text;
    EXPECT_EQ(l.has_value(), c.lenientOK) << c.text;
    // The expected text is searched for within the error, so a row may give just the telling part.
    if (!s && !c.error.empty()) {
      EXPECT_NE(s.error().text().find(c.error), std::string::npos) << s.error().text();
    }
  }
}

// The unknown member comes first and holds nested data, so the known ones after it prove that
// decoding went on past it.
TEST(JSONBinder, LenientIgnoresUnknownButKeepsKnown) {
  bindRecord r;
  ASSERT_TRUE(decodeRec(R"({"future":{"a":[1]},"id":"x","n":2})", r, parseMode::lenient));
  EXPECT_EQ(r.id, "x");
  EXPECT_EQ(r.n, 2);
}

TEST(JSONBinder, ExactNameWinsOverFoldedName) {
  std::string lower, upper;
  // The key "NAME" comes first in the document while "name" is bound first, so taking the first
  // case-blind match would put "u" into lower. The explicit string_view selects the decode
  // overload that takes text.
  ASSERT_TRUE(binder()
                  .str("name", lower)
                  .str("NAME", upper)
                  .decode(std::string_view(R"({"NAME":"u","name":"l"})"), parseMode::strict));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "u");
}

// The names are out of alphabetical order on purpose: sorted output would start with "alpha" and
// fail.
TEST(JSONWrite, ObjectKeepsInsertionOrder) {
  bj::object o;
  o.emplace("zeta", 1);
  o.emplace("alpha", "two");
  o.emplace("mid", bj::array{true, nullptr});
  EXPECT_EQ(bj::serialize(o), R"({"zeta":1,"alpha":"two","mid":[true,null]})");
}

}  // namespace
}  // namespace halvarine::base::json
