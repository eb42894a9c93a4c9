/*
 * Checks how located spans become masked text and Summaries, and how a Summary is described and
 * written as JSON. Tests make an Engine with New, open an Obs with Begin, then hand spans to apply
 * or a value with its span to summarize. The Obs carries its id counter, Summaries and warnings
 * from one apply to the next, so the ids and counts expected in a test depend on the order of its
 * calls. The quicker routes for positions, span merging and character classes are compared with
 * plainer reference walks over random input from fixed seeds.
 */
#include "internal/mask/obs.h"

#include <gtest/gtest.h>

#include <random>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "internal/mask/facts.h"
#include "internal/mask/prefilter.h"
#include "internal/mask/unicode.h"

namespace halvarine::mask {
namespace {

// Builds a span the way a finder would report it. A span with a key gets layerName and one without
// gets layerShape, so giving a group alone still yields a shape span. The layer has to be chosen
// before key is moved from.
span at(size_t s, size_t e, std::string key = {}, std::string group = {}) {
  span sp;
  sp.s = s;
  sp.e = e;
  sp.layer = key.empty() ? layerShape : layerName;
  sp.key = std::move(key);
  sp.group = std::move(group);
  return sp;
}

// Applies spans with positions off and no file, row, column, pointer or comment ranges. What such
// a Summary still holds for row or column therefore comes from the Obs itself.
std::string applyPlain(Obs& o, std::string_view text, std::vector<span> spans) {
  return o.apply(text, std::move(spans), std::nullopt, std::nullopt, {}, {}, false, {});
}

std::string json(const Summary& s) { return boost::json::serialize(summaryJSON(s)); }

TEST(Apply, NothingFoundLeavesTextAndObsAlone) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  EXPECT_EQ(applyPlain(o, "plain text, no secret", {}), "plain text, no secret");
  EXPECT_TRUE(o.Summaries().empty());
  EXPECT_TRUE(o.Warnings().empty());
}

TEST(Apply, OverlapTouchAndLineBreaks) {
  auto e = New(nullptr, nullptr);
  struct tc {
    std::string text;
    std::vector<span> spans;
    std::string want;
    size_t summaries;
  };
  // Bytes [2,8) and [5,13) overlap and become one secret, while [1,5) and [5,9) only touch and
  // give two placeholders side by side. The span [3,15) runs over CR LF and LF; both breaks stay
  // after its placeholder, so later lines keep their numbers. An empty span still inserts a
  // placeholder, and the same empty span given twice inserts just one.
  const std::vector<tc> cases = {
      {"a=SECRETVALUE b", {at(2, 8), at(5, 13)}, "a=***KYV:m1*** b", 1},
      {"xAAAABBBBy", {at(1, 5), at(5, 9)}, "x***KYV:m1******KYV:m2***y", 2},
      {"k: ABC\r\nDEF\nGHI end", {at(3, 15)}, "k: ***KYV:m1***\r\n\n end", 1},
      {"same", {at(0, 4), at(0, 4)}, "***KYV:m1***", 1},
      {"key=", {at(4, 4), at(4, 4)}, "key=***KYV:m1***", 1},
      {"nested [outer [inner] outer]", {at(8, 27), at(15, 20)}, "nested [***KYV:m1***]", 1},
  };
  for (const auto& c : cases) {
    // A new Obs for each case restarts the counter, which is why the ids can be expected to run
    // from m1.
    Obs o = e->Begin({});
    EXPECT_EQ(applyPlain(o, c.text, c.spans), c.want) << c.text;
    EXPECT_EQ(o.Summaries().size(), c.summaries) << c.text;
    for (size_t i = 0; i < o.Summaries().size(); ++i) EXPECT_EQ(o.Summaries()[i].id, fmt::format("m{}", i + 1));
  }
}

TEST(Apply, PlaceholderCollisionsAndExtraPatterns) {
  auto e = New(nullptr, nullptr);
  // Three behaviours in one list: a pattern with a group masks only that group, so "token="
  // survives; the empty pattern adds no Summary; and in "(x)?yz" the group takes no part in
  // matching "yz", so the whole match is masked instead.
  Obs o = e->Begin({"token=([a-z]+)", "", "(x)?yz"});
  // Text that already looks like a placeholder is masked as a secret too, even "***KYV:m***" with
  // no number. Otherwise a reader could not tell it from one that apply wrote and would look for
  // its Summary. Ids follow position: m1 and m2 are the collisions, m3 is "abc" and m4 is "yz".
  std::string out = applyPlain(o, "***KYV:m7*** and ***KYV:m***, token=abc, yz", {});
  EXPECT_EQ(out, "***KYV:m1*** and ***KYV:m2***, token=***KYV:m3***, ***KYV:m4***");
  ASSERT_EQ(o.Summaries().size(), 4u);
  EXPECT_EQ(o.Summaries()[0].kind, "unknown");
  EXPECT_EQ(o.Summaries()[0].layer, layerShape);
  EXPECT_EQ(o.Summaries()[0].confidence, "low");
  EXPECT_EQ(o.Summaries()[2].layer, layerExtra);
  EXPECT_EQ(o.Summaries()[2].confidence, "low");
  EXPECT_NE(json(o.Summaries()[2]).find("\"layer\":\"extra\""), std::string::npos);
  EXPECT_EQ(o.Warnings(), std::vector<std::string>{"placeholder_collision"});
  applyPlain(o, "***KYV:m1***", {});
  EXPECT_EQ(o.Warnings().size(), 1u) << "the warning is raised once per observation";
}

TEST(Begin, ExtraPatternWarnings) {
  auto e = New(nullptr, nullptr);
  // Of 65 patterns the last is over the limit of 64, and two of the remaining 64 are rejected,
  // which leaves 62. The warnings number patterns from 1, so extra[1] is reported as pattern 2. A
  // pattern of exactly 512 bytes is accepted and one of 513 is not.
  std::vector<std::string> extra(65, "abc");
  extra[1] = "(unclosed";
  extra[2] = std::string(513, 'a');
  extra[3] = std::string(512, 'a');
  Obs o = e->Begin(extra);
  EXPECT_EQ(o.extraCount(), 62u);
  EXPECT_EQ(o.Warnings(), (std::vector<std::string>{"extra_mask_invalid: pattern 2",
                                                    "extra_mask_invalid: pattern 3 longer than 512 bytes",
                                                    "extra_mask_invalid: more than 64 patterns"}));
}

TEST(Obs, RollbackRetainRowColumnAndPositions) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  for (int i = 0; i < 5; ++i) applyPlain(o, "abc", {at(0, 3)});
  // Rollback drops Summaries but does not wind back the counter: five were made, two remain, and
  // the next is m6. An id already handed out is thus not given to a second secret.
  o.Rollback(2);
  ASSERT_EQ(o.Summaries().size(), 2u);
  applyPlain(o, "abc", {at(0, 3)});
  EXPECT_EQ(o.Summaries().back().id, "m6");

  // Row and column set on the Obs fill in for those not passed to apply. They stay in force until
  // changed, so they are cleared before the next call.
  o.SetRow(4);
  o.SetColumn("col");
  applyPlain(o, "abc", {at(0, 3)});
  EXPECT_EQ(o.Summaries().back().row, 4);
  EXPECT_EQ(o.Summaries().back().column, "col");
  o.SetRow(std::nullopt);
  o.SetColumn("");
  // The secret starts at byte 8 and its line at byte 3. Before it on that line come c, an invalid
  // byte, z, another invalid byte and a space, five characters in all, so the column is 6. The
  // comment range ends past the text and still covers the secret.
  o.apply("ab\nc\xe9z\xff secret", {at(8, 14)}, 2, std::nullopt, "given", "/p", true, {{7, 20}});
  const Summary& s = o.Summaries().back();
  EXPECT_FALSE(s.row.has_value());
  EXPECT_EQ(s.column, "given");
  EXPECT_EQ(s.pointer, "/p");
  EXPECT_EQ(s.file, 2);
  EXPECT_EQ(s.line, 2);
  EXPECT_EQ(s.col, 6) << "each invalid byte counts one character";
  EXPECT_TRUE(s.inComment);

  // The mark is taken before m9, m10 and m11 are made. Retain asks its predicate only about those,
  // and the five Summaries before the mark stay whatever it would answer.
  size_t mark = o.Summaries().size();
  applyPlain(o, "a b c", {at(0, 1), at(2, 3), at(4, 5)});
  o.Retain(mark, [](const Summary& x) { return x.id != "m10"; });
  ASSERT_EQ(o.Summaries().size(), mark + 2);
  EXPECT_EQ(o.Summaries()[mark].id, "m9");
  EXPECT_EQ(o.Summaries()[mark + 1].id, "m11");
}

// Positions are found walking forward from one secret to the next; each must still be the line
// and character column counted from the text's start, also where a span starts inside a
// multi-byte character (the cut sequence counts as invalid bytes up to it) and after it.
TEST(LineCursor, AscendingOffsetsMatchCountingFromTheStart) {
  // The literal is split because a hex escape takes in every hex digit after it: a "b" or "c"
  // written straight after an escaped byte would be read as part of it.
  const std::string text =
      "a\xc3\xa9"
      "b\xe2\x82\xac"
      "c\xff\r\n\n\xf0\x9f\x98\x80"
      "x=1\n\xe2\x82";
  // The reference count: finds the last line feed before off, then decodes from that line's start.
  // The view is cut at off, so a sequence that straddles it counts byte by byte. In the text
  // above, offset 6 falls inside the three-byte character and gives column 6, while offset 7, just
  // after it, gives column 5. A cursor that only ever added to its count would get this wrong.
  auto fromStartOf = [](std::string_view text, size_t off) {
    int64_t line = 1;
    size_t ls = 0;
    for (size_t i = 0; i < off; ++i)
      if (text[i] == '\n') line++, ls = i + 1;
    std::string_view rest(text.data() + ls, off - ls);
    int64_t col = 1;
    for (size_t i = 0; i < rest.size(); ++col) {
      auto c = static_cast<unsigned char>(rest[i]);
      // The lead byte sets the expected width. If the sequence is cut short or a following byte is
      // not a continuation byte, only one byte is consumed and counts as one character.
      size_t w = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 1;
      bool whole = i + w <= rest.size();
      for (size_t k = 1; whole && k < w; ++k) whole = (static_cast<unsigned char>(rest[i + k]) & 0xc0) == 0x80;
      i += whole ? w : 1;
    }
    return std::pair<int64_t, int64_t>{line, col};
  };
  auto fromStart = [&](size_t off) { return fromStartOf(text, off); };
  // Different steps make the cursor stop at different places inside the multi-byte characters.
  // Step 1 also asks for one offset past the end, which must give the position of the end.
  for (size_t step : {1, 2, 3}) {
    lineCursor cur(text);
    for (size_t off = 0; off <= text.size() + 1; off += step)
      EXPECT_EQ(cur.at(off), fromStart(std::min(off, text.size()))) << "offset " << off << " step " << step;
  }
  // Long runs of ASCII, read eight bytes at a time, between characters of several bytes, cut ones
  // among them, at random ascending offsets.
  const std::vector<std::string> pieces = {
      "abcdefghij", "x", "  = ", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xe2\x82", "\xff", "0123456789abcdef0123", "\r\n"};
  std::mt19937 rng(29);
  for (int round = 0; round < 2000; ++round) {
    std::string t;
    for (size_t n = rng() % 16, i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
    lineCursor cur(t);
    // Jumps of 1 to 12 bytes can pass over several pieces at once or stop within a character.
    for (size_t off = 0; off <= t.size(); off += 1 + rng() % 12)
      EXPECT_EQ(cur.at(off), fromStartOf(t, off)) << testing::PrintToString(t) << " offset " << off;
  }
  lineCursor back(text);
  back.at(text.size());
  EXPECT_EQ(back.at(2), fromStart(2)) << "an earlier offset starts over";

  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  o.apply(text, {at(1, 2), at(4, 6), at(15, 16), at(19, 20)}, 0, std::nullopt, {}, {}, true, {});
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const Summary& s : o.Summaries()) got.push_back({s.line, s.col});
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{fromStart(1), fromStart(4), fromStart(15), fromStart(19)}));
}

// A cursor handed the text's line feeds must give every position the searching one gives: at
// random offsets, mostly ascending with some steps back, over texts of long and empty lines, CR LF,
// and characters of several bytes, some cut. And apply takes them from the prefilter's reading of
// the text, within its scope, without moving a position.
TEST(LineCursor, GivenLineFeedsAsSearchingForThem) {
  const std::vector<std::string> pieces = {"abcdefghij", "x",        "  = ",         "\n",
                                           "\n\n",       "\xc3\xa9", "\xe2\x82\xac", "\xe2\x82",
                                           "\xff",       "\r\n",     "password=",    "0123456789abcdef0123"};
  std::mt19937 rng(41);
  for (int round = 0; round < 3000; ++round) {
    std::string t;
    for (size_t n = rng() % 24, i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
    std::vector<size_t> feeds;
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i] == '\n') feeds.push_back(i);
    lineCursor given(t, &feeds), searching(t);
    size_t off = 0;
    for (int k = 0; k < 12; ++k) {
      // About one move in five goes back by up to 19 bytes, held at 0 so the unsigned offset
      // cannot wrap. The others go forward by up to 15 with no upper bound, so both cursors are
      // also asked about offsets past the end.
      off = rng() % 5 == 0 ? off - std::min(off, size_t{rng() % 20}) : off + rng() % 16;
      ASSERT_EQ(given.at(off), searching.at(off)) << testing::PrintToString(t) << " offset " << off;
    }
  }

  auto e = New(nullptr, nullptr);
  ASSERT_NE(e->pre, nullptr);
  const std::string text = "a=1\n\xc3\xa9 password = x1\n\n  token: \xe2\x82\xac y2\r\nlast z3";
  std::vector<span> spans;
  // The first secret of the text is listed last, so apply has to put the spans in order before it
  // can walk forward through them.
  for (std::string_view v : {"x1", "y2", "z3", "a=1"}) spans.push_back(at(text.find(v), text.find(v) + v.size()));
  auto positions = [&](bool scoped) {
    Obs o = e->Begin({});
    std::optional<textScope> scope;
    if (scoped) {
      // The scope must be open before the prefilter reads the text and stay open through apply,
      // because the line feeds are found through the current facts. Being an optional declared
      // outside the if, it lives until the lambda returns.
      scope.emplace(text);
      e->anchorsOf(text);
      const textFacts::anchorFacts* a = currentFacts()->anchorsOf(e->pre.get());
      EXPECT_TRUE(a && a->haveLines && a->feeds.size() == 4) << "the prefilter read the text by lines";
    }
    o.apply(text, spans, 0, std::nullopt, {}, {}, true, {});
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const Summary& s : o.Summaries()) got.push_back({s.line, s.col});
    return got;
  };
  EXPECT_EQ(positions(true), positions(false));
  EXPECT_EQ(positions(false), (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 14}, {4, 12}, {5, 6}}));
}

TEST(Apply, InCommentNeedsTheWholeSecret) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  // The first secret ends at byte 8, exactly where its comment ends, and counts as inside since
  // both ranges exclude their end. The second only shares its line with a comment that starts
  // later, at byte 16.
  o.apply("# pw=abc\npw=def # c", {at(5, 8), at(12, 15)}, std::nullopt, std::nullopt, {}, {}, true, {{0, 8}, {16, 19}});
  EXPECT_TRUE(o.Summaries()[0].inComment);
  EXPECT_FALSE(o.Summaries()[1].inComment);
  EXPECT_EQ(o.Summaries()[1].line, 2);
  EXPECT_EQ(o.Summaries()[1].col, 4);
}

TEST(MergeMeta, KeysKindsConfidenceAndUser) {
  // The kept span has no key, so it takes key and layer together from the named one, along with
  // the user and the higher confidence.
  span kept = at(0, 5);
  kept.conf = "low";
  span named = at(2, 6, "password", "password");
  named.user = "bob";
  named.conf = "medium";
  mergeMeta(kept, named);
  EXPECT_EQ(kept.key, "password");
  EXPECT_EQ(kept.layer, layerName);
  EXPECT_EQ(kept.user, "bob");
  EXPECT_EQ(kept.conf, "medium");

  span shaped = at(1, 3);
  shaped.kind = "jwt";
  shaped.recognized = true;
  shaped.conf = "low";
  mergeMeta(kept, shaped);
  EXPECT_EQ(kept.kind, "jwt");
  EXPECT_EQ(kept.layer, layerName) << "a kept key keeps its layer";
  EXPECT_EQ(kept.conf, "medium") << "a lower confidence is not taken";

  // With keys on both sides the kept key wins, but the lower layer is still taken, so afterwards
  // key and layer can come from different spans.
  span both = at(0, 1, "other", "token");
  both.layer = layerUnset;
  mergeMeta(kept, both);
  EXPECT_EQ(kept.key, "password");
  EXPECT_EQ(kept.layer, layerUnset) << "a lower layer is taken when both have keys";
}

// A list whose spans come in order and apart passes unmerged; every list merges as the sorting
// walk merges it. Random lists of spans that start, end or lie empty at the same places, touch or
// overlap, with members that the merge folds.
TEST(MergeSpans, ListsInOrderAndApartAsTheSortingWalk) {
  // Writes out the extent and the folded members of each span, so that a difference in any of
  // them, or in the order of spans, fails the comparison.
  auto describe = [](const std::vector<span>& spans) {
    std::string out;
    for (const span& sp : spans)
      out += fmt::format("[{},{}) {} {} {} {} {} {}|", sp.s, sp.e, sp.key, static_cast<int>(sp.layer), sp.group,
                         sp.kind, sp.conf, sp.quote);
    return out;
  };
  std::mt19937 rng(31);
  const std::vector<std::string> keys = {"", "", "password", "token"}, confs = {"", "low", "medium", "high"};
  size_t inOrder = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<span> spans;
    // Even rounds build lists in order, with gaps of 0 to 2 bytes, to reach the pass-through route
    // often. Odd rounds start spans anywhere from 0 to 11, so they overlap and come out of order.
    const bool ordered = round % 2 == 0;
    for (size_t n = rng() % 6, i = 0, pos = 0; i < n; ++i) {
      // In order: each span starts at or after the last one's end, sometimes at it or on it.
      const size_t s = ordered ? pos + rng() % 3 : rng() % 12;
      span sp = at(s, s + rng() % 4, keys[rng() % keys.size()], rng() % 2 ? "password" : "token");
      sp.conf = confs[rng() % confs.size()];
      if (rng() % 5 == 0) sp.kind = "hash";
      sp.quote = rng() % 4 == 0;
      pos = sp.e;
      spans.push_back(std::move(sp));
    }
    // Apart needs a strictly later start as well as no overlap. An empty span [4,4) followed by
    // [4,6) does not overlap it, yet shares its start and so is not counted as apart.
    bool apart = true;
    for (size_t i = 1; i < spans.size(); ++i)
      apart = apart && spans[i].s > spans[i - 1].s && spans[i].s >= spans[i - 1].e;
    // Lists of one span or none are left out, since they have no neighbours to compare and would
    // inflate the count.
    inOrder += apart && spans.size() > 1;
    EXPECT_EQ(describe(mergeSpans(spans)), describe(mergeSpansSorting(spans))) << describe(spans);
  }
  EXPECT_GT(inOrder, 2000u) << "the lists that pass as they are were tried";
}

// Compares the whole JSON text, so the order of members and the absence of those that do not apply
// are checked as well as the values. The spans' extents are all zero because summarize is given
// the value separately and needs only the span's description of it.
TEST(Summarize, Cases) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  auto pw = [](std::string user = {}) {
    span sp = at(0, 0, "password", "password");
    sp.user = std::move(user);
    return sp;
  };
  // The verifier flag changes how bare hex is read: 32 hex digits become a possible unsalted hash
  // of low confidence here, but stay unknown under an ordinary password span. A value that does
  // not look like a hash is still plaintext.
  span verifier = at(0, 0, "hash", "unknown");
  verifier.verifier = true;
  span refs = at(0, 0, "password", "password");
  refs.refs = {"file:", "${VAR}"};
  struct tc {
    std::string value;
    span sp;
    std::string want;
  };
  // Cost 12 stands in the second field, and the 53 characters after it are the length of a bcrypt
  // salt and hash together, so the value is recognized by its form.
  const std::string bcrypt = "$2y$12$abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.";
  // Length and classes are taken from the trimmed value: " Abcdef12x " has three classes, as its
  // spaces would add a fourth. Eleven characters fall in "8-11" and twelve in "12-15". The
  // username comparison heeds case, so "Alice" differs from "alice". For "{noop}hunter2" the
  // prefix is not counted, which leaves seven characters and the class "1-7".
  const std::vector<tc> cases = {
      {"", pw(),
       R"({"id":"","key":"password","layer":1,"kind":"plaintext","recognized":false,"confidence":"medium","empty":true,)"
       R"("length_class":"0","char_classes":0,"known_default":false,"same_as_username":false})"},
      {" Abcdef12x ", pw(),
       R"({"id":"","key":"password","layer":1,"kind":"plaintext","recognized":false,"confidence":"medium","empty":false,)"
       R"("length_class":"8-11","char_classes":3,"known_default":false})"},
      // The edges of the length classes.
      {"Abcdef12xyz", pw(),
       R"({"id":"","key":"password","layer":1,"kind":"plaintext","recognized":false,"confidence":"medium","empty":false,)"
       R"("length_class":"8-11","char_classes":3,"known_default":false})"},
      {"Abcdef12xyzw", pw(),
       R"({"id":"","key":"password","layer":1,"kind":"plaintext","recognized":false,"confidence":"medium","empty":false,)"
       R"("length_class":"12-15","char_classes":3,"known_default":false})"},
      {"PassWord", pw("alice"),
       R"({"id":"","key":"password","layer":1,"kind":"plaintext","recognized":false,"confidence":"medium","empty":false,)"
       R"("length_class":"8-11","char_classes":2,"known_default":true,"same_as_username":false})"},
      {"Alice", pw("alice"),
       R"({"id":"","key":"password","layer":1,"kind":"plaintext","recognized":false,"confidence":"medium","empty":false,)"
       R"("length_class":"1-7","char_classes":2,"known_default":false,"same_as_username":false})"},
      {"alice", pw("alice"),
       R"({"id":"","key":"password","layer":1,"kind":"plaintext","recognized":false,"confidence":"medium","empty":false,)"
       R"("length_class":"1-7","char_classes":1,"known_default":false,"same_as_username":true})"},
      {bcrypt, pw(),
       R"({"id":"","key":"password","layer":1,"kind":"hash","recognized":true,"algorithm":"bcrypt","params":{"cost":12},)"
       R"("confidence":"high","policy_status":"unknown","known_default":"not_evaluated"})"},
      {"0123456789abcdef0123456789abcdef", verifier,
       R"({"id":"","key":"hash","layer":1,"kind":"hash","recognized":false,"algorithm":"possible_unsalted_hash",)"
       R"("confidence":"low","policy_status":"legacy","known_default":"not_evaluated"})"},
      {"0123456789abcdef0123456789abcdef", pw(),
       R"({"id":"","key":"password","layer":1,"kind":"unknown","recognized":false,"confidence":"medium"})"},
      {"file:/run/secrets/db", refs,
       R"({"id":"","key":"password","layer":1,"kind":"reference","recognized":true,"params":{"ref_type":"file"},)"
       R"("confidence":"medium"})"},
      {"${DB_PASS:-x}", refs,
       R"({"id":"","key":"password","layer":1,"kind":"reference","recognized":true,"params":{"ref_type":"env"},)"
       R"("confidence":"medium"})"},
      {"tok", at(0, 0, "api", "token"),
       R"({"id":"","key":"api","layer":1,"kind":"token","recognized":false,"confidence":"medium"})"},
      {"  ", at(0, 0, "api", "token"),
       R"({"id":"","key":"api","layer":1,"kind":"token","recognized":false,"confidence":"medium","empty":true})"},
      {"zq8xkwpv", verifier,
       R"({"id":"","key":"hash","layer":1,"kind":"plaintext","recognized":false,"confidence":"medium","empty":false,)"
       R"("length_class":"8-11","char_classes":2,"known_default":false})"},
      {"{noop}hunter2", pw(),
       R"({"id":"","key":"password","layer":1,"kind":"plaintext","recognized":true,"algorithm":"plaintext",)"
       R"("confidence":"medium","empty":false,"length_class":"1-7","char_classes":2,"known_default":true})"},
      {"x", span{}, R"({"id":"","layer":2,"kind":"unknown","recognized":false,"confidence":"medium"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(o.summarize(c.value, c.sp)), c.want) << c.value;
}

// A reuse group is given only when there is a value: with the key present, a hash gets a group of
// 12 characters and an empty password gets none.
TEST(Summarize, ReuseGroupWithKey) {
  auto e = New(nullptr, std::make_shared<ReuseKey>(std::string(32, 'k'), 1));
  Obs o = e->Begin({});
  Summary a = o.summarize("0123456789abcdef0123456789abcdef", at(0, 0, "hash", "password"));
  Summary b = o.summarize("0123456789ABCDEF0123456789ABCDEF", at(0, 0, "hash", "password"));
  EXPECT_EQ(a.reuseGroup.size(), 12u);
  EXPECT_TRUE(o.summarize("", at(0, 0, "password", "password")).reuseGroup.empty());
  EXPECT_FALSE(b.reuseGroup.empty());
}

TEST(CharClasses, Unicode) {
  struct tc {
    std::string v;
    int want;
  };
  const std::vector<tc> cases = {
      {"", 0},         {"abc", 1},  {"aB", 2},           {"aB3", 3},      {"aB3!", 4}, {"\xc3\xa9\xc3\x89", 2},
      {"\xd9\xa3", 1}, {"\xff", 1}, {"\xe6\x97\xa5", 1}, {"\xc2\xb2", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(charClasses(c.v), c.want) << c.v;
  // ASCII is classed without the Unicode tables, as they class it: only a-z lower, A-Z upper
  // and 0-9 digits; and a mixed value as its ASCII and its other characters together.
  for (char32_t r = 0; r < 0x80; ++r) {
    EXPECT_EQ(uni::isLower(r), r >= 'a' && r <= 'z') << static_cast<int>(r);
    EXPECT_EQ(uni::isUpper(r), r >= 'A' && r <= 'Z') << static_cast<int>(r);
    EXPECT_EQ(uni::isDigit(r), r >= '0' && r <= '9') << static_cast<int>(r);
  }
  EXPECT_EQ(charClasses("a\xc3\x89"), 2);
  EXPECT_EQ(charClasses("\xc3\xa9-"), 2);
  // Joined at run time because "7" directly after the escape would be read as part of it. An
  // Arabic-Indic digit and an ASCII digit are the same class, so the result is 1.
  EXPECT_EQ(charClasses(std::string("\xd9\xa3") + "7"), 1);
}

// An ASCII value, classed by its bytes at once, has the classes the Unicode tables give its
// characters one by one; over random values of every ASCII byte.
TEST(CharClasses, AsciiAsCharacterByCharacter) {
  std::mt19937 rng(23);
  for (int round = 0; round < 20000; ++round) {
    std::string v;
    // Covers control characters and NUL too, which must count as other and must not end the value
    // early.
    for (size_t n = rng() % 24, i = 0; i < n; ++i) v += static_cast<char>(rng() % 0x80);
    bool lower = false, upper = false, digit = false, other = false;
    for (char c : v) {
      const auto r = static_cast<char32_t>(c);
      if (uni::isDigit(r))
        digit = true;
      else if (uni::isLower(r))
        lower = true;
      else if (uni::isUpper(r))
        upper = true;
      else
        other = true;
    }
    // Counts the classes present, not the characters in them, so the result stays between 0 for an
    // empty value and 4.
    EXPECT_EQ(charClasses(v), int(lower) + int(upper) + int(digit) + int(other)) << testing::PrintToString(v);
  }
}

// A value is a reference only if one of the listed syntaxes matches: "%DB_PASS%" is not one when
// just "${VAR}" is listed. An unknown syntax such as "nope" is passed over and the next one tried,
// and a space in the vault path prevents a match.
TEST(MatchRef, Syntaxes) {
  EXPECT_EQ(matchRef("%DB_PASS%", {"%VAR%"}), "env");
  EXPECT_EQ(matchRef("$(PASS)", {"$(VAR)"}), "env");
  EXPECT_EQ(matchRef("env:PASS", {"env:"}), "env");
  EXPECT_EQ(matchRef("vault:kv/db", {"nope", "vault:"}), "vault");
  EXPECT_EQ(matchRef("vault:kv db", {"vault:"}), "");
  EXPECT_EQ(matchRef("%DB_PASS%", {"${VAR}"}), "");
}

}  // namespace
}  // namespace halvarine::mask
