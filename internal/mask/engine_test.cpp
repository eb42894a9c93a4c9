/*
 * Checks the JSON form of layers, the list of known default passwords and the building of an
 * engine from a catalog and a reuse key. The loader is fed lists made in memory, where entries
 * writes the lines and gzip packs them, so that its lower limit and its error texts can be reached
 * one at a time. The built-in list is tested against itself: its sorted sets give the expected
 * answer, and isKnownDefault must agree with them. The tests only read that shared list, so they
 * may run in any order.
 */
#include "internal/mask/engine.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/base/text.h"

namespace halvarine::mask {

// Declared outside the unnamed namespace below: inside it the names would have internal linkage
// and would not refer to the built-in list's data.
extern const unsigned char kKnownDefaultsGz[];
extern const std::size_t kKnownDefaultsGzSize;

namespace {

std::string gzip(const std::string& text) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  // The whole text goes through one deflate call with Z_FINISH, which returns Z_STREAM_END only
  // when the output buffer had room for everything, hence the size from deflateBound.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string entries(int n, const std::string& prefix = "pw") {
  std::string s;
  for (int i = 0; i < n; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(Layer, JSONForms) {
  EXPECT_EQ(layerJSONText(layerExtra), "\"extra\"");
  EXPECT_EQ(layerJSONText(layerShape), "2");
  EXPECT_TRUE(layerJSON(layerExtra).is_string());
  EXPECT_EQ(layerJSON(layerName).as_int64(), 1);
  // Blanks are accepted around an integer but not before "extra", which must match byte for byte.
  // null reads as 0, and 7 is passed through although no Layer has that number.
  struct tc {
    std::string json;
    int want;  // -1: a read error
  } cases[] = {{"\"extra\"", 5}, {"3", 3},    {" 4 ", 4}, {"\"Extra\"", -1}, {" \"extra\"", -1},
               {"\"3\"", -1},    {"2.5", -1}, {"", -1},   {"null", 0},       {"7", 7}};
  for (const auto& c : cases) {
    auto l = parseLayerJSON(c.json);
    EXPECT_EQ(l ? static_cast<int>(*l) : -1, c.want) << c.json;
  }
}

// A value is a known default when the list holds it as written or in lower case, whatever
// path the test takes: entries in capitals, with other letters around them, with letters that
// are not ASCII, and longer than a password's usual length.
TEST(KnownDefaults, AsTheListsHoldThem) {
  const knownDefaults& d = builtinKnownDefaults();
  const std::vector<std::string> around = {
      "", "", "X", "1", "\xc3\x89", "\xc3\xa9", "\xff", std::string(130, 'Q'), std::string(140, 'q')};
  // A fixed seed repeats the same 20000 values on every run, so a failure can be reproduced.
  std::mt19937 rng(31);
  for (int round = 0; round < 20000; ++round) {
    std::string v = std::string(d.exact[rng() % d.exact.size()]);
    for (char& c : v)
      if (rng() % 3 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    v = around[rng() % around.size()] + v + around[rng() % around.size()];
    // The expected answer comes from searching the sorted sets directly, without the hash bits:
    // "PassWord" may miss in exact and still be found in lower as "password".
    const bool want = std::binary_search(d.exact.begin(), d.exact.end(), v) ||
                      std::binary_search(d.lower.begin(), d.lower.end(), base::toLower(v));
    EXPECT_EQ(isKnownDefault(v), want) << v;
  }
}

TEST(KnownDefaults, BuiltInList) {
  const knownDefaults& d = builtinKnownDefaults();
  EXPECT_GE(d.entries, 10000u);
  EXPECT_EQ(d.exact.size(), d.entries);
  for (const auto& e : d.exact) {
    ASSERT_GE(e.size(), 2u) << e;
    ASSERT_LE(e.size(), 21u) << e;
    // Printable ASCII without the space. A byte of 0x80 or above fails whether char is signed or
    // not, so the capitals made below need to handle a to z only.
    for (char c : e) ASSERT_TRUE(c > 0x20 && c < 0x7f) << e;
  }
  // The hash bits stand in front of the sets: no entry, as written or lower-cased, may be
  // answered "not a default" by them.
  for (const auto& e : d.exact) ASSERT_TRUE(isKnownDefault(e)) << e;
  for (const auto& e : d.lower) ASSERT_TRUE(isKnownDefault(e)) << e;
  // Nor may any entry in capitals, or with every other letter a capital.
  for (const auto& e : d.exact) {
    std::string upper(e), mixed(e);
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i] >= 'a' && e[i] <= 'z') upper[i] = static_cast<char>(e[i] - 'a' + 'A');
      // Even positions take the capital: "admin" gives "AdMiN" here and "ADMIN" in upper.
      if (i % 2 == 0) mixed[i] = upper[i];
    }
    ASSERT_TRUE(isKnownDefault(upper)) << upper;
    ASSERT_TRUE(isKnownDefault(mixed)) << mixed;
  }
  EXPECT_TRUE(isKnownDefault("password"));
  EXPECT_TRUE(isKnownDefault("PassWord")) << "differs only in letter case";
  EXPECT_TRUE(isKnownDefault("letmein"));
  EXPECT_FALSE(isKnownDefault("x7Hq!9zPw-unlisted"));
  EXPECT_FALSE(isKnownDefault(""));

  std::ifstream f(std::string(HALVARINE_SOURCE_DIR) + "/internal/mask/data/known_defaults.txt.gz", std::ios::binary);
  std::stringstream committed;
  committed << f.rdbuf();
  // The length is passed explicitly because compressed data may hold zero bytes. A file that
  // cannot be opened leaves committed empty, which also fails here.
  EXPECT_EQ(committed.str(), std::string(reinterpret_cast<const char*>(kKnownDefaultsGz), kKnownDefaultsGzSize))
      << "known_defaults_data.cpp is out of date: run tools/make_known_defaults.py --cpp-only";
}

TEST(KnownDefaults, Loading) {
  auto d = loadKnownDefaults(gzip("Admin\nadmin\n\nAdmin\n" + entries(10000)));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->entries, 10002u) << "empty and repeated lines are skipped";
  // One fewer than the entries: "Admin" and "admin" share the lower-case form "admin", and the
  // 10000 generated lines each keep their own.
  EXPECT_EQ(d->lower.size(), 10001u);

  auto notGzip = loadKnownDefaults("plain text");
  ASSERT_FALSE(notGzip);
  EXPECT_TRUE(notGzip.error().text().starts_with("mask: known-defaults list: ")) << notGzip.error().text();

  std::string cut = gzip(entries(10000));
  auto truncated = loadKnownDefaults(cut.substr(0, cut.size() / 2));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().text(), "mask: known-defaults list: unexpected EOF");

  auto shortList = loadKnownDefaults(gzip(entries(9999)));
  ASSERT_FALSE(shortList);
  EXPECT_EQ(shortList.error().text(), "mask: known-defaults list is short");

  // The two prefixes keep all 11000 short lines distinct. With one prefix at most 6000 would
  // differ, and the list would be short even if reading went on past the long line.
  auto longLine =
      loadKnownDefaults(gzip(entries(5000, "a") + std::string(64 * 1024 + 1, 'x') + "\n" + entries(6000, "b")));
  ASSERT_FALSE(longLine);
  EXPECT_EQ(longLine.error().text(), "mask: known-defaults list is short") << "a line over 64 KiB ends the reading";
}

TEST(New, WordsAndCommandLineRules) {
  auto plain = New(nullptr, nullptr);
  ASSERT_EQ(plain->words.size(), 16u);
  EXPECT_EQ(plain->words[0].compact, "password");
  EXPECT_EQ(plain->words[6].compact, "apikey");
  EXPECT_EQ(plain->words[15].group, "internal");
  EXPECT_EQ(plain->RulesVersion(), "none");
  EXPECT_EQ(plain->ReuseKeyVersion(), 0);

  auto cat = std::make_shared<Catalog>();
  cat->version = 3;
  cat->words = {"token", "vault key", "vault key", "pass"};
  cat->cmdline = {{"tool", {"-p"}, {"-u"}}, {"tool", {"-p", "--pw"}, {}}, {"other", {"-s"}, {}}};
  auto e = New(cat, std::make_shared<ReuseKey>(std::string(32, 'k'), 9));
  // 16 built-in words plus "vault key" and "pass": "token" is already built in, and the second
  // "vault key" repeats the first.
  ASSERT_EQ(e->words.size(), 18u);
  EXPECT_EQ(e->words[16].compact, "vaultkey");
  EXPECT_EQ(e->words[17].mode, 1);
  // The second rule for "tool" is appended to the first in order, and the repeated "-p" is kept.
  EXPECT_EQ(e->cmdline.at("tool").options, (std::vector<std::string>{"-p", "-p", "--pw"}));
  EXPECT_EQ(e->cmdline.at("tool").userinfoOptions, std::vector<std::string>{"-u"});
  EXPECT_EQ(e->cmdline.at("other").options, std::vector<std::string>{"-s"});
  EXPECT_EQ(e->RulesVersion(), "kyv-mask-rules@3");
  EXPECT_EQ(e->ReuseKeyVersion(), 9);
  EXPECT_TRUE(e->judgeName("VaultKey").secret);
}

}  // namespace
}  // namespace halvarine::mask
