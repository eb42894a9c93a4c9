#include "internal/mask/facts.h"

#include <random>

#include <gtest/gtest.h>

#include "internal/mask/engine.h"

namespace halvarine::mask {
namespace {

// Texts of every kind of byte run the facts must tell apart: ASCII, characters of two, three and
// four bytes, stray continuation bytes, cut characters, bytes never valid, line ends of each kind.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = {
      "",
      "plain ascii",
      "caf\xC3\xA9 \xE2\x84\xAA \xF0\x9F\x94\x91 end",
      "pw=caf\xE9-\xFF\xFE! next",
      "\x80lead",
      "trail\xC3",
      "\xE2\x82 cut then \xE2\x82\xAC whole",
      "\xF0\x9F\x94 three of four",
      "a\r\nb\rc\n\nd\xC3\xA9\n",
      "\xED\xA0\x80 surrogate \xC0\xAF overlong",
  };
  return t;
}

// Inside a scope, every view of its text is judged valid or not as reading its bytes judges it,
// the repaired copy and the lines are those made from the text itself.
TEST(TextFacts, AgreeWithTheTextItself) {
  for (const std::string& text : texts()) {
    SCOPED_TRACE(testing::PrintToString(text));
    textScope scope(text);
    const std::string_view t = text;
    for (size_t s = 0; s <= t.size(); ++s)
      for (size_t e = s; e <= t.size(); ++e)
        ASSERT_EQ(validUTF8(t.substr(s, e - s)), base::validUTF8(t.substr(s, e - s))) << "view " << s << ".." << e;
    charText own;
    const charText& fromFacts = repairedOf(t, own);
    const charText made = asCharText(t);
    EXPECT_EQ(fromFacts.text, made.text);
    EXPECT_EQ(fromFacts.orig, made.orig);
    std::vector<physLine> store;
    EXPECT_EQ(physicalLines(t, store), splitPhysical(t));
    std::string buf;
    EXPECT_EQ(matchable(t, buf), std::string_view(made.text));
  }
}

// Text that merely equals the scope's text, or lies outside it, is read on its own.
TEST(TextFacts, OnlyViewsOfTheTextAreServed) {
  const std::string text = "caf\xC3\xA9";
  const std::string copy = "caf\xC3";  // the first bytes, elsewhere in memory: not valid
  textScope scope(text);
  ASSERT_NE(currentFacts(), nullptr);
  EXPECT_TRUE(currentFacts()->holds(std::string_view(text).substr(1, 2)));
  EXPECT_FALSE(currentFacts()->holds(copy));
  EXPECT_FALSE(validUTF8(copy));
  charText own;
  EXPECT_EQ(&repairedOf(copy, own), &own);
  {
    // A scope over a part of the open text adds nothing; one over other text replaces it until
    // its end.
    textScope inner(std::string_view(text).substr(0, 3));
    EXPECT_EQ(currentFacts()->text().data(), text.data());
    textScope other(copy);
    EXPECT_EQ(currentFacts()->text().data(), copy.data());
  }
  EXPECT_EQ(currentFacts()->text().data(), text.data());
}

// The anchors and anchor lines an engine finds for the text of a scope, found once and kept,
// are those it finds for the same text outside any scope.
TEST(TextFacts, AnchorsAndLinesAsWithoutScope) {
  auto cat = std::make_shared<Catalog>();
  cat->words = {"signing key"};
  for (const auto& e : {New(nullptr, nullptr), New(cat, nullptr)}) {
    std::mt19937 rng(5);
    const std::vector<std::string> parts = {
        "password=x", "mysql -pS", "nothing here", "signing_key: v", "p_a_s_s_w_o_r_d",
        "\xFF",       "",          "token",        "pass\nword"};
    for (int i = 0; i < 200; ++i) {
      std::string text;
      for (int n = 0; n < 6; ++n) text += parts[rng() % parts.size()] + (rng() % 3 ? "\n" : " ");
      const uint32_t anchors = e->anchorsOf(text);
      const auto words = e->linesWith(text, anchorWord);
      const auto cmds = e->linesWith(text, anchorWord | anchorProgram);
      const auto programs = e->linesWith(text, anchorProgram);
      textScope scope(text);
      for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(e->anchorsOf(text), anchors) << text;
        EXPECT_EQ(e->linesWith(text, anchorWord), words) << text;
        EXPECT_EQ(e->linesWith(text, anchorWord | anchorProgram), cmds) << text;
        EXPECT_EQ(e->linesWith(text, anchorProgram), programs) << text;
      }
    }
  }
}

}  // namespace
}  // namespace halvarine::mask
