#include "internal/mask/shapes.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/mask/obs.h"

namespace halvarine::mask {
namespace {

std::string rep(std::string_view unit, size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// Each span as "algorithm|kind=text" in the order found.
std::string found(std::string_view text, const std::vector<span>& spans) {
  std::string out;
  for (const auto& sp : spans) {
    if (!out.empty()) out += " ";
    out += (sp.algorithm.empty() ? sp.kind : sp.algorithm) + "=" + std::string(text.substr(sp.s, sp.e - sp.s));
  }
  return out;
}

std::string shapes(const Engine& e, std::string_view text) {
  std::vector<span> out;
  e.valueSpans(text, out);
  return found(text, out);
}

const std::string kB64body = "MIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu";

TEST(ValueSpans, KeyBlocksAndTokens) {
  auto e = New(nullptr, nullptr);
  const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\n" + kB64body + "\n-----END RSA PRIVATE KEY-----";
  const std::string p8 = "-----BEGIN PRIVATE KEY-----\r\n" + kB64body + "\r\n-----END PRIVATE KEY-----";
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.";
  const std::string ghp = "ghp_" + rep("aB3", 36);
  const std::string pat = "github_pat_" + rep("A_1", 82);
  const std::string gl = "glpat-" + rep("x9_", 20);
  const std::string slack = "xoxb-" + rep("12-ab", 20);
  const std::string slackApp = "xapp-1-" + rep("A1", 12);
  const std::string stripe = "sk_live_" + rep("a1B2", 24);
  const std::string google = "AIza" + rep("Sy-_9", 35);
  const std::string aws = "AKIA" + rep("Q7", 16);
  struct tc {
    std::string text;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"key:\n" + rsa + "\n", "rsa=" + rsa},
      {p8, "key_material=" + p8},
      {rsa + "\n" + p8, "rsa=" + rsa + " key_material=" + p8},
      {"-----BEGIN OPENSSH PRIVATE KEY BLOCK-----\nabc\n-----END PGP PRIVATE KEY BLOCK-----",
       "openssh=-----BEGIN OPENSSH PRIVATE KEY BLOCK-----\nabc\n-----END PGP PRIVATE KEY BLOCK-----"},
      {"Bearer " + jwt + " x", "jwt=" + jwt},
      {"id " + aws + " end", "aws_access_key_id=" + aws},
      {"id X" + aws, ""},
      {"k=" + google, "google_api_key=" + google},
      {ghp, "github_token=" + ghp},
      {"ghp_" + rep("a", 35), ""},
      {pat, "github_token=" + pat},
      {"t " + gl, "gitlab_token=" + gl},
      {"xglpat-" + rep("x", 20), ""},
      {slack + " " + slackApp, "slack_token=" + slack + " slack_token=" + slackApp},
      {stripe + " sk_test_" + rep("a1", 24), "stripe_key=" + stripe},
      {"AccountKey=" + rep("Ab1+", 86) + "==;", "azure_storage_key=" + rep("Ab1+", 86) + "=="},
      {"https://a.blob/c?sv=1&sig=abcdEFGH1234%2Bxyz&se=2", "azure_sas=abcdEFGH1234%2Bxyz"},
      {"PuTTY-User-Key-File-2: ssh-rsa\nPrivate-Lines: 2\nQUJD\nREVG\nPrivate-MAC: 0a1b2c\n",
       "putty=QUJD\nREVG\n putty=0a1b2c"},
      // A block whose end line is missing is masked to the end of the text.
      {"key:\n-----BEGIN RSA PRIVATE KEY-----\n" + kB64body + "\ncut here",
       "rsa=-----BEGIN RSA PRIVATE KEY-----\n" + kB64body + "\ncut here"},
  };
  for (const auto& c : cases) EXPECT_EQ(shapes(*e, c.text), c.want) << c.text;
}

// Shapes of CI logs and VPN files: Vault tokens, Slack incoming webhooks, OpenVPN static keys.
TEST(ValueSpans, VaultSlackAndOpenVPN) {
  auto e = New(nullptr, nullptr);
  const std::string hvs = "hvs." + rep("CAESIJ9x_q-7", 90);
  const std::string hvb = "hvb." + rep("AAAAAQ-x_9", 24);
  const std::string hook = "T0A1B2C3D/B4E5F6G7H8/" + rep("xZ9q", 24);
  const std::string body = rep("0f9e8d7c6b5a4f3e", 32) + "\n" + rep("a1b2c3d4e5f60718", 32);
  const std::string ovpn = "-----BEGIN OpenVPN Static key V1-----\n" + body + "\n-----END OpenVPN Static key V1-----";
  struct tc {
    std::string text;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"X-Vault-Token: " + hvs, "vault_token=" + hvs},
      {"token " + hvb + " ok", "vault_token=" + hvb},
      {"xhvs." + rep("a", 30) + " hvs.short", ""},
      {"curl -d x https://hooks.slack.com/services/" + hook + " ok", "slack_webhook=" + hook},
      {"https://hooks.slack.com/workflows/T01/A02/" + rep("k9", 12), "slack_webhook=T01/A02/" + rep("k9", 12)},
      {"https://hooks.slack.com/", ""},
      {"<tls-auth>\n" + ovpn + "\n</tls-auth>", "openvpn_static_key=" + ovpn},
      {"-----BEGIN OpenVPN tls-crypt-v2 client key-----\nQUJD\n-----END OpenVPN tls-crypt-v2 client key-----",
       "openvpn_static_key=-----BEGIN OpenVPN tls-crypt-v2 client key-----\nQUJD\n"
       "-----END OpenVPN tls-crypt-v2 client key-----"},
      {"-----BEGIN OpenVPN Static key V1-----\n" + body,
       "openvpn_static_key=-----BEGIN OpenVPN Static key V1-----\n" + body},
  };
  for (const auto& c : cases) EXPECT_EQ(shapes(*e, c.text), c.want) << c.text;
}

TEST(ValueSpans, AwsSecretWindow) {
  auto e = New(nullptr, nullptr);
  const std::string id = "AKIA" + rep("Z9", 16);
  const std::string secret = rep("wJalrXUtnFEMI/K7MDENG+bPxRfiCY", 40);
  struct tc {
    std::string text;
    std::string want;
  };
  const std::vector<tc> cases = {
      {id + " " + secret, "aws_access_key_id=" + id + " aws_secret_access_key=" + secret},
      {id + std::string(300 - 41, ' ') + " " + secret, "aws_access_key_id=" + id + " aws_secret_access_key=" + secret},
      {id + std::string(300 - 39, ' ') + secret, "aws_access_key_id=" + id},
      {id + " " + rep("ABCDEFGH", 40), "aws_access_key_id=" + id},
      {id + " " + secret + "a", "aws_access_key_id=" + id},
      {secret, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shapes(*e, c.text), c.want) << c.text.size();
}

TEST(ValueSpans, BasicAndEncrypted) {
  auto e = New(nullptr, nullptr);
  const std::string good = base::base64Std("alice:pw");
  struct tc {
    std::string text;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"Authorization: Basic " + good, "http_basic=" + good},
      {"Basic " + base::base64Std("nocolon"), ""},
      {"Basic " + base::base64Std(":pw"), ""},
      {"basic " + good, ""},
      {"<configProtectedData configProtectionProvider=\"RsaProv\"><EncryptedData Type=\"x\">\n  "
       "<CipherValue>AbC=</CipherValue>\n</EncryptedData>",
       "encrypted=<CipherValue>AbC=</CipherValue>"},
      {"<EncryptedData> \n\t </EncryptedData>", ""},
      {"db.password=ENC(G6N718UuyPE5bHyWKyuLQSm02auQPUtm)", "encrypted=G6N718UuyPE5bHyWKyuLQSm02auQPUtm"},
  };
  for (const auto& c : cases) EXPECT_EQ(shapes(*e, c.text), c.want) << c.text;

  std::vector<span> out;
  const std::string far =
      "configProtectionProvider=\"Far\"" + std::string(600, ' ') + "<EncryptedData>x</EncryptedData>";
  e->valueSpans(far, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].params.empty()) << "the provider is only looked for in the 512 bytes before";
  out.clear();
  e->valueSpans("configProtectionProvider=\"A\" configProtectionProvider=\"B\"<EncryptedData>x</EncryptedData>", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<std::string>(out[0].params.at("provider")), "B");
}

TEST(HashSpans, MarkersAndContext) {
  const std::string sha512 = "$6$rounds=5000$saltsalt$" + rep("aB3./", 86);
  const std::string bcrypt = "$2y$12$abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.";
  const std::string mysql = "*" + rep("0123456789ABCDEF", 40);
  struct tc {
    std::string text;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"root:" + sha512 + ":19000:0:99999:7:::", "sha512-crypt=" + sha512},
      {"hash=" + bcrypt + ";", "bcrypt=" + bcrypt},
      {"x" + bcrypt, ""},
      {"/" + bcrypt, ""},
      {"CREATE USER a IDENTIFIED BY PASSWORD '" + mysql + "'", "mysql-native=" + mysql},
      {"value '" + mysql + "'", ""},
      {"rolpassword md5" + rep("0a", 32), "postgres-md5=md5" + rep("0a", 32)},
  };
  for (const auto& c : cases) {
    std::vector<span> out;
    hashSpans(c.text, out);
    EXPECT_EQ(found(c.text, out), c.want) << c.text;
    for (const auto& sp : out) EXPECT_EQ(sp.conf, "medium");
  }
}

TEST(CatalogValueSpans, Validation) {
  auto cat = std::make_shared<Catalog>();
  auto fmt = [](std::string id, std::string re, std::string kind, std::string validate) {
    valueFormat f;
    f.id = std::move(id);
    f.re2 = {re, std::make_shared<re2::RE2>(re)};
    f.kind = std::move(kind);
    f.validate = std::move(validate);
    return f;
  };
  cat->valueFormats = {
      fmt("card", "\\b[0-9][0-9 -]{10,22}[0-9]\\b", "token", "luhn"),
      fmt("b64", "b64:([A-Za-z0-9+/=]+)", "key_material", "base64"),
      fmt("jsn", "j:([A-Za-z0-9_=-]+)", "token", "base64url_json"),
      fmt("pw", "pw:(\\S+)", "plaintext", ""),
      fmt("h", "h:(\\S+)", "hash", "none"),
  };
  auto e = New(cat, nullptr);
  struct tc {
    std::string text;
    std::string want;
  };
  const std::string json = base::base64RawURL("{\"a\":1}");
  const std::vector<tc> cases = {
      {"card 4111 1111 1111 1111 ok", "token=4111 1111 1111 1111"},
      {"card 4111-1111-1111-1111", "token=4111-1111-1111-1111"},
      {"card 4111 1111 1111 1112", ""},
      {"n 12345678903", ""},
      {"n 41111111111111111113", ""},
      {"b64:" + base::base64Std("abcd"), "key_material=" + base::base64Std("abcd")},
      {"b64:YWJjZGU", "key_material=YWJjZGU"},
      {"b64:Y", ""},
      {"j:" + json, "token=" + json},
      {"j:" + json + "==", "token=" + json + "=="},
      {"j:" + base::base64RawURL("{nope"), ""},
      {"pw:hunter2", "plaintext=hunter2"},
      {"pw:md5" + rep("ab", 32), ""},
      {"h:$2y$12$abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.",
       "bcrypt=$2y$12$abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ."},
  };
  for (const auto& c : cases) {
    std::vector<span> out;
    e->catalogValueSpans(c.text, out);
    EXPECT_EQ(found(c.text, out), c.want) << c.text;
  }
  std::vector<span> out;
  e->catalogValueSpans("h:notahash", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].recognized);
  EXPECT_EQ(out[0].conf, "medium");
  out.clear();
  New(nullptr, nullptr)->catalogValueSpans("card 4111 1111 1111 1111", out);
  EXPECT_TRUE(out.empty());
}

TEST(Luhn, Lengths) {
  EXPECT_TRUE(luhnValid("4111111111111111"));
  EXPECT_TRUE(luhnValid("4111-1111 1111-1111"));
  EXPECT_FALSE(luhnValid("4111111111111112"));
  EXPECT_FALSE(luhnValid("4111a111111111111"));
  EXPECT_FALSE(luhnValid("00000000000"));
  EXPECT_TRUE(luhnValid("000000000000"));
  EXPECT_FALSE(luhnValid("00000000000000000000"));
}

}  // namespace
}  // namespace halvarine::mask
