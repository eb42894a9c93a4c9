/*
 * Checks which matches findAll reports and at which offsets, for empty matches, absent groups and
 * invalid bytes, and then that line parsing, path checks and hash recognition cope with such bytes
 * too.
 */
#include "internal/mask/re.h"

#include <gtest/gtest.h>

#include "internal/mask/hash.h"
#include "internal/mask/lines.h"
#include "internal/mask/names.h"

namespace halvarine::mask {
namespace {

std::vector<std::pair<size_t, size_t>> all(const std::string& pattern, const std::string& text, size_t group = 0) {
  re2::RE2 re(pattern);
  std::vector<std::pair<size_t, size_t>> out;
  findAll(re, text, [&](const std::vector<groupSpan>& g) {
    if (g[group].took) out.emplace_back(g[group].s, g[group].e);
  });
  return out;
}

using spans = std::vector<std::pair<size_t, size_t>>;

TEST(FindAll, EmptyMatches) {
  // The match {1, 4} ends at 4, so the empty match found there is dropped.
  EXPECT_EQ(all("a*", "baaa"), (spans{{0, 0}, {1, 4}})) << "an empty match right after a match is skipped";
  EXPECT_EQ(all("x*", "ab"), (spans{{0, 0}, {1, 1}, {2, 2}}));
  EXPECT_EQ(all("x*", "é"), (spans{{0, 0}, {2, 2}})) << "moves on by a whole character";
  // The search resumes at 1 but still sees the whole text, so ^ does not match there.
  EXPECT_EQ(all("^a", "aa"), (spans{{0, 1}}));
  EXPECT_EQ(all("(b)?c", "c bc", 1), (spans{{2, 3}})) << "a group that took no part is reported so";
}

TEST(FindAll, InvalidBytesAreCharacters) {
  // A Latin-1 file: the é of "café" is the single byte 0xE9.
  const std::string text = "pw=caf\xe9-\xff\xfe! next";
  // Each invalid byte counts as one character, so the group runs from 3 up to the space at 11, in
  // offsets of the original bytes.
  EXPECT_EQ(all("pw=(\\S+)", text, 1), (spans{{3, 11}}));
  // The literal is split because "a" would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(all(".",
                "\xff"
                "a"),
            (spans{{0, 1}, {1, 2}}));
  EXPECT_EQ(all("x*", "\xff"), (spans{{0, 0}, {1, 1}}));
  EXPECT_TRUE(fullMatch("/etc/caf\xe9", re2::RE2("^/[^\\s]*$")));
  EXPECT_TRUE(partialMatch("\x01\x02 BEGIN\xff KEY", re2::RE2("BEGIN. KEY")));
  EXPECT_FALSE(fullMatch("ab", re2::RE2("a")));
}

TEST(FindAll, CallersSeeOriginalOffsets) {
  formatParams p = defaultLineFormat();
  patternRule r;
  r.id = "pw";
  r.re2.text = "secret:(\\S+)";
  r.re2.re = std::make_shared<const re2::RE2>(r.re2.text);
  r.secretGroup = 1;
  p.patterns.push_back(r);
  const std::string text =
      "x secret:m\xfc"
      "ller\xff\n";
  auto fields = parseLines(text, {}, p);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "pw");
  // The field must include both invalid bytes; stopping at the first would leave the rest of the
  // secret outside it.
  EXPECT_EQ(text.substr(fields[0].s, fields[0].e - fields[0].s),
            "m\xfc"
            "ller\xff");

  EXPECT_TRUE(isAbsPath("C:\\Programs\\Caf\xe9"));
  EXPECT_EQ(recognizeHash("$6$s\xe9lt$" + std::string(86, 'a')).algorithm, "sha512-crypt");
}

}  // namespace
}  // namespace halvarine::mask
