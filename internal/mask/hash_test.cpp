/*
 * Checks recognition and policy judgement by comparing short text renderings and status pairs. A
 * table pairs accepted values with near misses, a seeded random test holds the fast entry point to
 * the answers of the full one, and the last tests cover the small decoders and the policy rules.
 * The policy cases go through an engine built from a parsed catalog, so they also depend on the
 * catalog's JSON form.
 */
#include "internal/mask/hash.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "internal/mask/catalog.h"
#include "internal/mask/engine.h"

namespace halvarine::mask {
namespace {

std::string rep(char c, size_t n) { return std::string(n, c); }

// The parameters come from a std::map and so print in name order: argon2id shows m, p, t although
// the string holds m, t, p. Text values are quoted, which tells a count kept as text from an
// integer.
std::string describe(const hashResult& r) {
  if (!r.ok) return "-";
  std::string s = r.kind + " " + r.algorithm;
  for (const auto& [k, v] : r.params) {
    s += " " + k + "=";
    s += std::holds_alternative<int64_t>(v) ? std::to_string(std::get<int64_t>(v))
                                            : "'" + std::get<std::string>(v) + "'";
  }
  // An empty password prints nothing, so "{noop}" is expected as just "plaintext plaintext".
  if (!r.plain.empty()) s += " plain=" + r.plain;
  return s;
}

TEST(RecognizeHash, SchemesAndNearMisses) {
  // 26 + 26 + 1 characters make the 53 that the bcrypt pattern demands, so substr(1) in the table
  // gives a value one character short.
  const std::string b53 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.";
  const std::string c43 = "kBGj9fHznVYFQMEn/qDCfrDevf9YDtcDdKvEqHJLV8D";
  // The lengths matter, not the contents: 43 characters fit sha256-crypt and 86 fit sha512-crypt.
  // The table therefore also tries c43 under "$6$" and expects no match.
  const std::string c86 = c43 + c43;
  // The mixed case is deliberate input: the MySQL pattern takes both cases, while the first 32
  // digits after "md5" fail the PostgreSQL one, which takes lower case only.
  const std::string hex40 = "0123456789abcdef0123456789ABCDEF01234567";
  const std::string hex64 = hex40 + "89abcdef0123456789abcdef";
  // Many rows differ from an accepted neighbour in one respect, such as a missing character, a
  // wrong context or a dropped parameter. When a pattern changes, add both the hit and its near
  // miss.
  struct tc {
    std::string value, context, want;
  } cases[] = {
      {"$2y$12$" + b53, "", "hash bcrypt cost=12"},
      {"$2$12$" + b53, "", "hash bcrypt-legacy cost=12"},
      {"$2x$04$" + b53, "", "hash bcrypt-legacy cost=4"},
      {"$2y$12$" + b53.substr(1), "", "-"},
      {"$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2g", "", "hash argon2id m=65536 p=4 t=3"},
      {"$argon2i$v=19$m=65536,t=3$c2FsdHNhbHQ$aGFzaGhhc2g", "", "-"},
      {"$scrypt$ln=16,r=8,p=1$c2FsdA$aGFzaA", "", "hash scrypt N=65536 p=1 r=8"},
      {"$scrypt$ln=0,r=8,p=1$c2FsdA$aGFzaA", "", "hash scrypt"},
      {"$scrypt$ln=63,r=8,p=1$c2FsdA$aGFzaA", "", "hash scrypt"},
      {"$scrypt$ln=16,r=8$c2FsdA$aGFzaA", "", "-"},
      {"$7$C6..../....SodiumChloride$" + c43, "", "hash scrypt N=16384 p=1 r=8"},
      {"$7$z6..../....salt$" + c43, "", "hash scrypt N='9223372036854775808' p=1 r=8"},
      {"$7$C6..../....SodiumChloride$" + c43.substr(1), "", "-"},
      {"$y$j9T$F5Jx5fExrKuPp53xLKQ..1$" + c43, "", "hash yescrypt"},
      {"$y$j9T$F5Jx5fExrKuPp53xLKQ..1$" + c43 + "x", "", "-"},
      {"$6$saltsalt$" + c86, "", "hash sha512-crypt rounds=5000"},
      {"$6$rounds=10000$saltsalt$" + c86, "", "hash sha512-crypt rounds=10000"},
      {"$5$saltsalt$" + c43, "", "hash sha256-crypt rounds=5000"},
      {"$6$saltsalt$" + c43, "", "-"},
      {"$1$saltsalt$" + c43.substr(0, 22), "", "hash md5-crypt"},
      {"$apr1$salt$" + c43.substr(0, 22), "", "hash apr1-md5 rounds=1000"},
      {"$1$saltsalt9$" + c43.substr(0, 22), "", "-"},
      {"$P$B" + rep('a', 30), "", "hash phpass cost=13"},
      {"$H$9" + rep('a', 30), "", "hash phpass cost=11"},
      {"$P$B" + rep('a', 29), "", "-"},
      {"$S$D" + rep('x', 51), "", "hash drupal-sha512 cost=15"},
      {"$S$D" + rep('x', 52), "", "-"},
      {"pbkdf2_sha256$260000$salt$aGFzaA==", "", "hash pbkdf2-sha256 iterations=260000"},
      {"pbkdf2_md5$260000$salt$aGFzaA==", "", "-"},
      {"$pbkdf2-sha512$25000$c2FsdA$aGFzaA", "", "hash pbkdf2-sha512 iterations=25000"},
      {"$pbkdf2$1000$c2FsdA$aGFzaA", "", "hash pbkdf2-sha1 iterations=1000"},
      {"$pbkdf2-sha256$x$c2FsdA$aGFzaA", "", "-"},
      {"{pbkdf2}abcdef0123", "", "hash pbkdf2-sha256"},
      {"{pbkdf2}", "", "-"},
      {"{bcrypt}$2a$10$" + b53, "", "hash bcrypt cost=10"},
      {"{bcrypt}$1$saltsalt$" + c43.substr(0, 22), "", "-"},
      {"{noop}hunter2", "", "plaintext plaintext plain=hunter2"},
      {"{noop}", "", "plaintext plaintext"},
      {"{crypt}abcdefghijklm", "", "hash des-crypt"},
      {"{CRYPT}$6$saltsalt$" + c86, "", "hash sha512-crypt rounds=5000"},
      {"{Crypt}???", "", "hash crypt"},
      {"{SSHA}AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "", "hash ldap-ssha"},
      {"{SSHA}AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "", "-"},
      {"{SHA}AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "", "hash ldap-sha"},
      {"{ssha}AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "", "-"},
      {"{MD5}AAAAAAAAAAAAAAAAAAAAAA==", "", "hash ldap-md5"},
      {"{SMD5}AAAAAAAAAAAAAAAAAAAAAA==", "", "-"},
      {"{SHA}AAAAAAAAAAAAAAAAAAAAAAAAAAA", "", "-"},
      {"SCRAM-SHA-256$4096:c2FsdA==$c3RvcmVk:c2VydmVy", "", "hash scram-sha-256 iterations=4096"},
      {"SCRAM-SHA-256$4096:c2FsdA==$c3RvcmVk", "", "-"},
      {"$A$005$" + rep('s', 20) + "h", "", "hash mysql-caching-sha2"},
      {"$A$005$\x01\xff\xfe" + rep('s', 17) + "\x80hash", "", "hash mysql-caching-sha2"},
      {"$A$005$" + rep('s', 20), "", "-"},
      {"0x0200" + rep('a', 136), "mssql", "hash mssql-sha512"},
      {"0x0300" + hex64, "mssql", "hash mssql-pbkdf2"},
      {"0x0200" + rep('a', 136), "", "-"},
      {"*" + hex40, "mysql", "hash mysql-native"},
      {"*" + hex40, "", "-"},
      {"abcdefghijklm", "shadow", "hash des-crypt"},
      {"abcdefghijklm", "", "-"},
      {"md5" + hex40.substr(0, 32), "postgres", "-"},
      {"md5" + std::string("0123456789abcdef0123456789abcdef"), "postgres", "hash postgres-md5"},
      {"abcd$1000$" + hex64, "", "hash tomcat-digest digest_bits=256 iterations=1000"},
      {"$1$" + hex40, "", "hash tomcat-digest digest_bits=160 iterations=1"},
      {"abc$1000$" + hex64, "", "-"},
      {"abcd$0$" + hex64, "", "-"},
      {"abcd$1000$" + rep('a', 50), "", "-"},
      {"AQAAAAEAACcQAAAAEAABAgMEBQYHCAkKCwwNDg9kZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCgw==", "",
       "hash aspnet-identity-v3 iterations=10000 prf='sha256'"},
      {"AAABAgMEBQYHCAkKCwwNDg9kZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCgw==", "",
       "hash aspnet-identity-v2 iterations=1000 prf='sha1'"},
      {"AQAAAAEAACcQAAAABAABAgMEBQYHCAkKCwwNDg9kZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCgw==", "", "-"},
      {"ENC(abc)", "", "encrypted_claimed encrypted"},
      {"[enc:kms:AQID:enc]", "", "encrypted_claimed encrypted provider='kms'"},
      {"{cipher}0a1b", "", "encrypted_claimed encrypted"},
      {"<EncryptedData Type='x'>", "", "encrypted_claimed encrypted"},
      {"ENC(abc", "", "-"},
      {"", "", "-"},
  };
  // Going through recognizeHash also tests the first-character shortcut: a form it wrongly turned
  // away would show up as "-". The streamed value names the failing row.
  for (const auto& c : cases) EXPECT_EQ(describe(recognizeHash(c.value, c.context)), c.want) << c.value;
}

// A value that cannot begin a form is answered without asking them: over values made of the
// forms' pieces, of other characters and of broken bytes, under each context, the answer is the
// one of asking every form.
TEST(RecognizeHash, UnaskedValuesAsAskingEveryForm) {
  const std::string b53 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.";
  const std::string hex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
  // The pieces mix whole forms, bare prefixes, ordinary words, broken bytes and a real U+FFFD. A
  // new form should get a piece here, so that joined values reach the shortcut in recognizeHash
  // with it.
  const std::vector<std::string> pieces = {
      "$2y$12$" + b53,
      "$6$saltsalt$",
      "$A$005$" + rep('s', 20),
      "$",
      "{",
      "}",
      "{noop}",
      "{CRYPT}",
      "{SSHA}AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "{cipher}0a1b",
      "pbkdf2_sha256$260000$salt$aGFzaA==",
      "SCRAM-SHA-256$4096:c2FsdA==$c3RvcmVk:c2VydmVy",
      "AQAAAAEAACcQAAAAEAABAgMEBQYHCAkKCwwNDg9kZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCgw==",
      "ENC(abc)",
      "enc(",
      "[enc:kms:AQID:enc]",
      "<EncryptedData Type='x'>",
      "abcd$1000$" + hex64,
      "0x0200" + rep('a', 136),
      "*" + hex64.substr(0, 40),
      "md5" + hex64.substr(0, 32),
      "abcdefghijklm",
      "Pw-0001-0002-xQ9",
      "tok_0000beef",
      "hunter2",
      " ",
      "\xFF",
      "\xC3\xA9",
      "\xEF\xBF\xBD",
      "a",
      "S",
      "p",
      "E",
  };
  // The fixed seed and the plain modulo, instead of a library distribution, give the same values
  // on every run and with every standard library, so a failure can be repeated.
  std::mt19937 rng(17);
  for (int round = 0; round < 20000; ++round) {
    std::string value;
    // Joins zero to three pieces. Zero gives the empty value, and a form after another piece tests
    // values where a '$' appears only later on.
    for (size_t n = rng() % 4, i = 0; i < n; ++i) value += pieces[rng() % pieces.size()];
    // Only the empty context can take the shortcut; the four others check that a context still
    // leads to the full recognition. Together this makes 100000 comparisons.
    for (const char* context : {"", "shadow", "mysql", "mssql", "postgres"})
      EXPECT_EQ(describe(recognizeHash(value, context)), describe(recognizeHashAskingEveryForm(value, context)))
          << testing::PrintToString(value) << " in " << context;
  }
}

TEST(RecognizeHash, Helpers) {
  // '6' has the value 8 and stands in the lowest place; the dots are zeros.
  EXPECT_EQ(decode64x30("6...."), 8);
  EXPECT_EQ(decode64x30("/...."), 1);
  // The fifth character is shifted by 4 * 6 = 24 bits, which fixes the order as least significant
  // first.
  EXPECT_EQ(decode64x30("..../"), 1 << 24);
  // Five digits of 63 fill all 30 bits, the largest result for five characters.
  EXPECT_EQ(decode64x30("zzzzz"), (int64_t{1} << 30) - 1);
  EXPECT_TRUE(unsaltedHexHash(std::string(32, 'A')));
  EXPECT_TRUE(unsaltedHexHash(std::string(128, 'f')));
  // 48 digits are valid hexadecimal, so it is the length that is refused; in the next check the
  // length is right and the final "g" is refused.
  EXPECT_FALSE(unsaltedHexHash(std::string(48, 'f')));
  EXPECT_FALSE(unsaltedHexHash(std::string(31, 'f') + "g"));
}

TEST(PolicyStatus, Rules) {
  // The second bcrypt rule would show its status if a later rule could win. The first equivalent
  // set for sha512-crypt asks for an x that the cases do not supply, so it must fail and leave the
  // decision to the second.
  auto cat =
      ParseCatalog(R"j({"schema": "kyv.mask-rules.v1", "version": 1, "password_policy": {"version": "pol-7", "rules": [
      {"algorithm": "bcrypt", "status_if_ok": "ok", "min": {"cost": 10}},
      {"algorithm": "sha512-crypt", "status_if_ok": "ok", "min": {"rounds": 100000}, "equivalent": [{"rounds": 50000, "x": 1}, {"rounds": 5000}]},
      {"algorithm": "argon2id", "status_if_ok": "strong", "min": {"m": 19456}, "exact": {"p": 1}},
      {"algorithm": "phpass", "status_if_ok": "weak"},
      {"algorithm": "scrypt", "status_if_ok": "ok", "min": {"N": 16384}},
      {"algorithm": "bcrypt", "status_if_ok": "never reached"}]}})j");
  // An ASSERT rather than an EXPECT, since the next lines dereference cat and must not run after a
  // parse failure.
  ASSERT_TRUE(cat) << cat.error().text();
  // The engine gets its own copy of the catalog, which leaves *cat unchanged for the variant built
  // at the end.
  auto e = New(std::make_shared<Catalog>(*cat), nullptr);
  // The bcrypt rows separate two failures: no cost at all gives "unknown", while a cost held as
  // text gives "below_min". The argon2id row with p=4 meets the minimum for m but not the exact p.
  struct tc {
    std::string algorithm;
    paramMap params;
    std::string status, version;
  } cases[] = {
      {"bcrypt", {{"cost", int64_t{12}}}, "ok", "pol-7"},
      {"bcrypt", {{"cost", int64_t{10}}}, "ok", "pol-7"},
      {"bcrypt", {{"cost", int64_t{8}}}, "below_min", "pol-7"},
      {"bcrypt", {}, "unknown", "pol-7"},
      {"bcrypt", {{"cost", std::string("12")}}, "below_min", "pol-7"},
      {"sha512-crypt", {{"rounds", int64_t{5000}}}, "ok", "pol-7"},
      {"sha512-crypt", {{"rounds", int64_t{4999}}}, "below_min", "pol-7"},
      {"argon2id", {{"m", int64_t{65536}}, {"p", int64_t{1}}}, "strong", "pol-7"},
      {"argon2id", {{"m", int64_t{65536}}, {"p", int64_t{4}}}, "below_min", "pol-7"},
      {"phpass", {}, "weak", "pol-7"},
      {"scrypt", {{"N", std::string("9223372036854775808")}}, "below_min", "pol-7"},
      {"md5-crypt", {}, "unknown", "pol-7"},
  };
  for (const auto& c : cases) {
    // Built by hand instead of recognised from a string, so that the cases can hold parameters
    // recognition would not produce, such as a bcrypt cost as text.
    hashResult h;
    h.ok = true;
    h.kind = "hash";
    h.algorithm = c.algorithm;
    h.params = c.params;
    EXPECT_EQ(e->policyStatus(h), std::make_pair(c.status, c.version)) << c.algorithm;
  }

  // With the catalog above, a cost of 12 would be "ok", so the two "unknown" answers below come
  // from the absent policy and not from the hash.
  hashResult bcrypt = recognizeHash("$2y$12$abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.");
  EXPECT_EQ(New(nullptr, nullptr)->policyStatus(bcrypt), std::make_pair(std::string("unknown"), std::string()));
  auto off = std::make_shared<Catalog>(*cat);
  // An empty version switches the policy off even though its rules are still there. The returned
  // version is then empty too, unlike for md5-crypt above, where only the rule is missing and
  // "pol-7" is returned.
  off->passwordPolicy.version.clear();
  EXPECT_EQ(New(off, nullptr)->policyStatus(bcrypt), std::make_pair(std::string("unknown"), std::string()));
}

}  // namespace
}  // namespace halvarine::mask
