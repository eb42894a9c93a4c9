#include "internal/mask/names.h"

#include <gtest/gtest.h>

#include "internal/mask/engine.h"

namespace halvarine::mask {
namespace {

using words = std::vector<std::string>;

TEST(SplitName, Words) {
  struct tc {
    std::string name;
    words want;
  } cases[] = {
      {"dbPassword", {"db", "password"}},
      {"HTTPServer", {"http", "server"}},
      {"X509Cert", {"x509", "cert"}},
      {"userID", {"user", "id"}},
      {"client_secret.value", {"client", "secret", "value"}},
      {"DB_PASSWORD", {"db", "password"}},
      {"", {}},
      {"--::--", {}},
      {"ŞifreAlanı", {"şifre", "alani"}},
      {"İsim", {"isim"}},
      {"Ключ_API", {"ключ", "api"}},
      {"a1B", {"a1", "b"}},
      {"passwort\xff"
       "x",
       {"passwort", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitName(c.name), c.want) << c.name;
}

TEST(FoldLower, TurkishI) {
  EXPECT_EQ(foldLower("I\xCC\x87"
                      "D"),
            "id");
  EXPECT_EQ(foldLower("ı"), "i");
  EXPECT_EQ(foldLower("ÄÖ"), "äö");
}

TEST(WordGroup, Groups) {
  struct tc {
    std::string word, group;
  } cases[] = {
      {"password", "password"},      {"passwd", "password"},
      {"pwd", "password"},           {"passphrase", "password"},
      {"shared secret", "password"}, {"credential", "unknown"},
      {"credentials", "unknown"},    {"connection string", "internal"},
      {"dsn", "internal"},           {"credential blob", "token"},
      {"secret", "token"},           {"api key", "token"},
      {"client secret", "token"},    {"pin code", "password"},
      {"auth", "password"},          {"şifre", "password"},
      {"auth string", "token"},
  };
  for (const auto& c : cases) EXPECT_EQ(wordGroup(c.word), c.group) << c.word;
  EXPECT_EQ(newWordRule("api key").compact, "apikey");
  EXPECT_EQ(newWordRule("pass").mode, 1);
  EXPECT_EQ(newWordRule("auth").mode, 2);
  EXPECT_EQ(newWordRule("auth string").mode, 2);
  EXPECT_EQ(newWordRule("token").mode, 0);
}

class JudgeName : public ::testing::Test {
 protected:
  std::shared_ptr<const Engine> builtin = New(nullptr, nullptr);
  std::shared_ptr<const Engine> withWords = [] {
    auto c = std::make_shared<Catalog>();
    c->schema = "kyv.mask-rules.v1";
    c->version = 1;
    c->words = {"alg", "pass", "auth", "password"};
    return New(c, nullptr);
  }();
};

TEST_F(JudgeName, Verdicts) {
  struct tc {
    std::string name;
    bool secret;
    std::string group;
  } cases[] = {
      {"dbPassword", true, "password"},
      {"DB_PASSWORD", true, "password"},
      {"db.password", true, "password"},
      {"ApiKey", true, "token"},
      {"connectionString", true, "internal"},
      {"clientSecretPassword", true, "password"},
      {"password_age", false, ""},
      {"PasswordExpires", false, ""},
      {"PasswordLastSet", false, ""},
      {"password_changeable", false, ""},
      {"password_status", false, ""},
      {"password_required", false, ""},
      {"db_password_status", true, "password"},
      {"password_status_text", true, "password"},
      {"pwd_last", true, "password"},
      {"hash_alg", false, ""},
      {"", false, ""},
      {"._-", false, ""},
      {"hostname", false, ""},
      // A name that ends in "name" holds a name, not the secret it names.
      {"SharedAccessKeyName", false, ""},
      {"secretName", false, ""},
      {"token_names", false, ""},
      {"name", false, ""},
      {"AWS_SECRET_ACCESS_KEY", true, "token"},
      {"userCredentials", true, "unknown"},
  };
  for (const auto& c : cases) {
    nameVerdict v = builtin->judgeName(c.name);
    EXPECT_EQ(v.secret, c.secret) << c.name;
    EXPECT_EQ(v.group, c.group) << c.name;
  }
}

TEST_F(JudgeName, CatalogWordsAndModes) {
  EXPECT_FALSE(withWords->judgeName("hash_alg").secret);
  EXPECT_TRUE(withWords->judgeName("sig_alg").secret);
  EXPECT_EQ(withWords->judgeName("db_pass").group, "password");
  EXPECT_FALSE(withWords->judgeName("passage").secret) << "pass matches only as the last word";
  EXPECT_FALSE(withWords->judgeName("pass_file").secret);
  EXPECT_TRUE(withWords->judgeName("Auth").secret);
  EXPECT_FALSE(withWords->judgeName("auth_server").secret) << "auth matches only the whole name";
  EXPECT_EQ(withWords->words.size(), 16u + 3u) << "a catalog word equal to a built-in one is taken once";
  EXPECT_TRUE(withWords->judgeName("db_pass").address);
  EXPECT_FALSE(withWords->judgeName("password_pass").address);
}

// A thread keeps its judgements by name: they never cross from one engine's words to another's,
// whatever order the engines judge in, and a name judged again after the kept ones were emptied
// (more names than are kept) or one too long to keep is judged as it was.
TEST_F(JudgeName, KeptJudgementsFollowTheirEngine) {
  auto catalogOnly = [] {
    auto c = std::make_shared<Catalog>();
    c->words = {"vault key"};
    return New(c, nullptr);
  }();
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(catalogOnly->judgeName("VaultKey").secret) << round;
    EXPECT_FALSE(builtin->judgeName("VaultKey").secret) << round;
    EXPECT_TRUE(withWords->judgeName("sig_alg").secret) << round;
    EXPECT_FALSE(builtin->judgeName("sig_alg").secret) << round;
    EXPECT_EQ(builtin->judgeName("dbPassword").group, "password") << round;
  }
  // Another engine made with the same words judges alike; its own kept judgements start empty.
  EXPECT_TRUE(New(nullptr, nullptr)->judgeName("dbPassword").secret);
  for (int i = 0; i < 1000; ++i) builtin->judgeName("setting_" + std::to_string(i));
  EXPECT_TRUE(builtin->judgeName("dbPassword").secret);
  EXPECT_FALSE(builtin->judgeName("VaultKey").secret);
  const std::string longName = std::string(80, 'x') + "_password";
  EXPECT_TRUE(builtin->judgeName(longName).secret);
  EXPECT_TRUE(builtin->judgeName(longName).secret);
  EXPECT_FALSE(catalogOnly->judgeName(std::string(80, 'x') + "_hostname").secret);
}

// Names no word rule knows that still name a password or key material by the conventions of
// the programs that read them; consulted only when no word rule matched.
TEST_F(JudgeName, BuiltinConventions) {
  struct tc {
    std::string name;
    bool secret;
    std::string group;
  } cases[] = {
      {"DB_PASS", true, "password"},
      {"SMTP_PASS", true, "password"},
      {"REDISPASS", true, "password"},
      {"requirepass", true, "password"},
      {"masterauth", true, "password"},
      {"client-key-data", true, "token"},
      {"ldap_default_authtok", true, "password"},
      {"psk", true, "password"},
      {"PresharedKey", true, "token"},
      {"pre_shared_key", true, "token"},
      {"ldap_default_authtok_type", false, ""},
      {"pass", true, "password"},  // rclone's pass =, cmdkey's /pass:
      {"proxy_pass", false, ""},
      {"fastcgi_pass", false, ""},
      {"bypass", false, ""},
      {"compass", false, ""},
      {"PASS_MAX_DAYS", false, ""},
      {"passage", false, ""},
      {"auth", false, ""},
      {"key_data_file", false, ""},
  };
  for (const auto& c : cases) {
    nameVerdict v = builtin->judgeName(c.name);
    EXPECT_EQ(v.secret, c.secret) << c.name;
    EXPECT_EQ(v.group, c.group) << c.name;
  }
  // A *PASS name keeps a plain address as the word "pass" does; masterauth does not.
  EXPECT_TRUE(builtin->judgeName("DB_PASS").keeps("db01:5432"));
  EXPECT_FALSE(builtin->judgeName("masterauth").keeps("db01:5432"));
  // A bare pass keeps a number (tests pass=12).
  EXPECT_TRUE(builtin->judgeName("pass").keeps("12"));
  EXPECT_FALSE(builtin->judgeName("pass").keeps("Rc1oneP4ss"));
  // Key data is secret only as base64 key material.
  nameVerdict kd = builtin->judgeName("client-key-data");
  EXPECT_FALSE(kd.keeps("LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVktLS0tLQ=="));
  EXPECT_TRUE(kd.keeps("/etc/kubernetes/pki/admin.key"));
  // A catalog's own words keep their verdicts: its "pass" (mode 1) still judges proxy_pass.
  EXPECT_TRUE(withWords->judgeName("proxy_pass").secret);
}

TEST_F(JudgeName, AuthByItsValue) {
  struct tc {
    std::string name, value;
    bool secret;
  } cases[] = {
      {"auth", "ZGVwbG95OnB3MTIz", true},        // deploy:pw123
      {"Auth", " \"ZGVwbG95OnB3MTIz\" ", true},  // quoted, blanks around
      {"auth", "true", false},                   //
      {"auth", "bm9jb2xvbmhlcmU=", false},       // nocolonhere
      {"auth", "OnB3MTIz", false},               // :pw123, no user
      {"auth", "dXNlcjo=", false},               // user:, no password
      {"auth_mode", "ZGVwbG95OnB3MTIz", false},  // only the bare name
      {"password", "anything", true},            // other names as judgeName says
  };
  for (const auto& c : cases) EXPECT_EQ(builtin->judgeNameValue(c.name, c.value).secret, c.secret) << c.value;
  EXPECT_EQ(builtin->judgeNameValue("auth", "ZGVwbG95OnB3MTIz").group, "password");
}

// A key or salt that no word names is secret by its value: one that programs generate, unless
// the name says it is public. The key-and-salt values of each row are drawn afresh here.
TEST_F(JudgeName, KeysAndSaltsByTheirValues) {
  struct tc {
    std::string name, value;
    bool secret;
  } cases[] = {
      {"AUTH_SALT", "q7}Lx@2v#Nf9(Kd!s4Wm^Tz8+Pc&Hb1;Yr6<Jg3]Ua0~Qe5=Xi", true},
      {"NONCE_KEY", " 'F3h!u8K#p2Lz@9vQ*x5Rm^c1Tb&7Ny(4Sd' ", true},
      {"SIGNING_KEY", "9c41e07ab35d2f86c0e194b7a83f5d2619e0c7b4a58d3f2e", true},
      {"validationKey", "5D0E8A31B7C942F6E1083DA5BC7290F4E63D18A2C5B7094F3E61A8D2", true},
      {"FERNET_KEY", "Xq2r9LvT0pWz7K-m4Bn8Yc1Hs5Jd3Fg6Ua_Ei0Ok2Rt=", true},
      {"db_encryption_salt", "aGVsbG8gd29ybGQgdGhpcyBpcyByYW5kb20K", true},
      {"WP_CACHE_KEY_SALT", "shop.example.com:", false},
      {"PUBLIC_KEY", "Xq2r9LvT0pWz7K+m4Bn8Yc1Hs5Jd3Fg6UaiEi0Ok2Rt=", false},
      {"vapid_pub_key", "BNcRdreALRFXTkOOUHK1EtK2wtaz5Ry4YfYCA_0QTpQt", false},
      {"cache_key", "orders-api-cache-v2-PROD", false},
      {"session_key", "sessionid", false},
      {"ssl_key", "/etc/ssl/private/server.key", false},
      {"jwks_key", "https://login.example.com/.well-known/jwks.json", false},
      {"partition_key", "0123456789abcdef0123456789", false},  // 26 hex digits: too few
      {"idempotency_key", "Order Export 2024 Batch Seven", false},
      {"_auth", "Y2k6UzNjcmV0IQ==", true},  // npm's _auth: base64 of ci:S3cret!
      {"AUTH", "Y2k6UzNjcmV0IQ==", true},
  };
  for (const auto& c : cases) {
    nameVerdict v = builtin->judgeNameValue(c.name, c.value);
    EXPECT_EQ(v.secret, c.secret) << c.name << " = " << c.value;
    if (c.secret && c.name.ends_with("KEY")) {
      EXPECT_EQ(v.group, "token") << c.name;
    }
  }
  // A machine key's keywords stay in clear under a key named by its value's shape alone.
  EXPECT_FALSE(builtin->judgeNameValue("decryptionKey", "AutoGenerate,IsolateApps").secret);
}

TEST(ValueTests, RandomKeys) {
  EXPECT_TRUE(isRandomKey("0bf41a8c9e2d7f3654b1ac09e8d27f36"));
  EXPECT_FALSE(isRandomKey("0bf41a8c9e2d7f3654b1ac09e8d27f3")) << "31 hexadecimal digits";
  EXPECT_FALSE(isRandomKey("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")) << "no digit";
  EXPECT_TRUE(isRandomKey("Tz3Yx6Wv9Ut2Sr5Qp8On"));
  EXPECT_FALSE(isRandomKey("Tz3Yx6Wv9Ut2Sr5Qp8O")) << "19 bytes";
  EXPECT_FALSE(isRandomKey("Tz3Yx6Wv9U t2Sr5Qp8On")) << "a blank";
  EXPECT_FALSE(isRandomKey("CamelCaseNameOfTheCacheKey2")) << "changes class too rarely";
  EXPECT_FALSE(isRandomKey("C:\\Keys\\Tz3Yx6Wv9Ut2Sr5Qp8On"));
  EXPECT_FALSE(isRandomKey("***KYV:m12***Tz3Yx6Wv9Ut2Sr5Qp8On"));
}

TEST_F(JudgeName, LongNamesByTheirLastWords) {
  EXPECT_TRUE(builtin->judgeNameEnd("ORG_TEAM_REGION_EU_WEST_SERVICE_BILLING_CLIENT_SECRET").secret);
  EXPECT_EQ(builtin->judgeNameEnd("OrgTeamRegionServiceBillingDbPassword").group, "password");
  EXPECT_FALSE(builtin->judgeNameEnd("ORG_SECRET_TEAM_REGION_SERVICE_HOLDER_NAME").secret);
}

TEST_F(JudgeName, Keeps) {
  struct tc {
    std::string name, value;
    bool kept;
  } cases[] = {
      {"password_policy", "8", true},
      {"password_policy", "30d", true},
      {"tokenTimeout", "2024-01-31", true},
      {"tokenTimeout", "sha256", true},
      {"password_policy", "x7Hq!9zPw", false},
      {"password_policy", "relaxed", true},
      {"password_policy", "dragon", false},
      {"password_policy", "sunshine-summer", true},
      {"password_policy", "aes-256, sha256", true},
      {"password_policy", "min:8,max:64", true},
      {"password_policy", "Rand0m Secr3t!", false},
      {"ServerTokens", "Prod", true},
      {"ServerTokens", "OS", true},
      {"ServerTokens", "verbose", false},
      {"PWD", R"(C:\Users\x)", true},
      {"PWD", "/home/x", true},
      {"PWD", "hunter2", false},
      {"publicKeyToken", "b77a5c561934e089", true},
      {"publicKeyToken", "null", true},
      {"publicKeyToken", "b77a5c561934e08", false},
      {"password_rounds", "5000", true},
      {"password_rounds", "5000x", false},
      {"password_file", "db.pem", true},
      {"private_key_file", "server.pem", true},
      {"private_key", "server.pem", false},
      {"password", "%%1833", true},
      {"api_key", " (No default value) ", true},
      {"password", "s3cret", false},
      {"connectionString", "Server=x;Password=y", true},
      {"secret_key", "AutoGenerate,IsolateApps", true},
      {"api_key", "\"AutoGenerate, IsolateApps\"", true},
      {"api_key", "AutoGenerate,Secret", false},
      {"keep_secret_keys", "true", true},
      {"secret_keys", "Yes", true},
      {"secret_keys", "maybe", false},
      {"token_expired_flag", "off", true},
      {"secret_enabled", "", true},
      {"password", "", false},
      // Booleans stay under every name; 0 and 1 too.
      {"cache_credentials", "True", true},
      {"usernameSecret", "false", true},
      {"password", "no", true},
      {"password", "nope", false},
      {"MAIL_PASSWORD", "null", true},
      {"REDIS_PASSWORD", "None", true},
      {"password", "nullable", false},
      // Quantities under a unit, addresses under an address word, the authentication scheme
      // under a type, commands under a command word.
      {"TokenLifetimeMinutes", "60", true},
      {"PASSWORD_MAX_AGE_DAYS", "90", true},
      {"TokenLifetimeMinutes", "x7Hq!9zPw", false},
      {"token_uri", "https://oauth2.googleapis.com/token", true},
      {"token_endpoint", "http://keystone:5000/v3/auth/tokens", true},
      {"token_uri", "Tq8!xVv2", false},
      {"token_type", "Bearer", true},
      {"credential_process", "/usr/local/bin/aws-vault exec deploy --json", true},
      {"credential.helper", "store", true},
      {"credential_process", "Xq7!vR2pL", false},
      {"credential", "/usr/local/bin/aws-vault exec deploy", false},
      // A key's identifier in hexadecimal stays; anything else under it is judged as before.
      {"private_key_id", "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c", true},
      {"private_key_id", "0x1F2E3D4C", true},
      {"private_key_id", "1f2e3d4", false},
      {"private_key_id", "Tq8!xVv2Lm", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(builtin->judgeName(c.name).keeps(c.value), c.kept) << c.name << " = " << c.value;
}

TEST_F(JudgeName, KeyIdsUnderACatalogWord) {
  auto signing = [] {
    auto c = std::make_shared<Catalog>();
    c->words = {"signing key"};
    return New(c, nullptr);
  }();
  nameVerdict v = signing->judgeName("signing.keyId");
  ASSERT_TRUE(v.secret) << "the catalog's word is in the name";
  EXPECT_TRUE(v.keeps("24875D73"));
  EXPECT_FALSE(signing->judgeName("signing.key").keeps("24875D73"));
}

TEST_F(JudgeName, PlainAddressUnderPass) {
  nameVerdict v = withWords->judgeName("proxy_pass");
  ASSERT_TRUE(v.address);
  EXPECT_TRUE(v.keeps("http://backend:8080/app"));
  EXPECT_TRUE(v.keeps("unix:/run/app.sock"));
  EXPECT_TRUE(v.keeps("backend:8080 !"));
  EXPECT_TRUE(v.keeps("http://user:pw@backend/")) << "user information is left to the structure finders";
  EXPECT_FALSE(v.keeps("http://a@b@backend/"));
  EXPECT_FALSE(v.keeps("s3cr3t"));
}

TEST(ValueTests, Table) {
  EXPECT_TRUE(isBoolWord(" 'Enabled' "));
  EXPECT_FALSE(isBoolWord("enable"));
  EXPECT_TRUE(isBareFile("\"my-cert.PEM\""));
  EXPECT_FALSE(isBareFile("/etc/my-cert.pem"));
  EXPECT_TRUE(isAbsPath(" '/etc/x' "));
  EXPECT_FALSE(isAbsPath("/etc/a b"));
  EXPECT_TRUE(isMessageInsert(" %%123456 "));
  EXPECT_FALSE(isMessageInsert("%%1234567"));
  EXPECT_TRUE(isPolicyWord(" \"Minimal\"; "));
  EXPECT_FALSE(isPolicyWord("maximal"));
  EXPECT_TRUE(isPlainAddress("/var/run/x.sock"));
  EXPECT_FALSE(isPlainAddress(""));
  EXPECT_TRUE(settingScalar("1.5 hours", false));
  EXPECT_TRUE(settingScalar("1h30m", false));
  EXPECT_TRUE(settingScalar("12/31/2024 11:59 PM", false));
  EXPECT_TRUE(settingScalar("%ProgramData%\\app", false));
  EXPECT_TRUE(settingScalar("conf/app/db.yml", false));
  EXPECT_TRUE(settingScalar("ApplicationPoolIdentity", false));
  EXPECT_TRUE(settingScalar("TLSv1.2", false));
  EXPECT_FALSE(settingScalar("relaxed", false));
  EXPECT_TRUE(settingScalar("relaxed", true));
  EXPECT_FALSE(settingScalar("monkey", true)) << "a well-known default password is no setting";
  EXPECT_FALSE(settingScalar("Relaxed", true));
  EXPECT_TRUE(isSettingValue("scram-sha-256 md5"));
  EXPECT_FALSE(isSettingValue("scram-sha-256 hunter2"));
  EXPECT_TRUE(isSettingValue("+all,-flushdb,@admin,key=v1"));
  EXPECT_FALSE(isSettingValue("+all -flushdb")) << "symbols pass only in a list with colons or commas";
  EXPECT_FALSE(isSettingValue("+@all,-flushdb"));
}

TEST(UserKeys, IsUserKeyAndPairing) {
  auto e = New(nullptr, nullptr);
  EXPECT_TRUE(e->isUserKey("db_user"));
  EXPECT_TRUE(e->isUserKey("UserName"));
  EXPECT_TRUE(e->isUserKey("logon_name"));
  EXPECT_TRUE(e->isUserKey("USER_ID"));
  EXPECT_FALSE(e->isUserKey("user_password")) << "last word password";
  EXPECT_FALSE(e->isUserKey("password_user")) << "secret names are no user keys";
  EXPECT_FALSE(e->isUserKey("host"));

  formatParams p = defaultLineFormat();
  p.section = "brackets";
  std::string text =
      "[a]\npassword = early\nuser = alice\npassword = one\npassword = two\nuser = \"\"\n"
      "[b]\npassword = three\n[c]\nuser = carol\nuser = dave\n";
  auto fields = parseLines(text, {}, p);
  e->pairUsers(text, fields);
  std::vector<std::string> users;
  for (const auto& f : fields) users.push_back(f.name + ":" + f.user);
  EXPECT_EQ(users, (std::vector<std::string>{"password:alice", "user:", "password:alice", "password:alice",
                                             "user:alice", "password:", "user:dave", "user:carol"}));

  std::vector<field> table = {{"col5", {}, 0, 1, "root", ""}, {"user", {}, 2, 5, "", ""}};
  e->pairUsers("x bob", table);
  EXPECT_EQ(table[0].user, "root") << "a field that has a user keeps it";
}

}  // namespace
}  // namespace halvarine::mask
