#include "internal/mask/fileas.h"

#include <gtest/gtest.h>

namespace halvarine::mask {
namespace {

const std::string kPEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIBoSmMHfQNjTOhLpbYIhHOSDf8bk2sfTkO9W0x0KCE4E\n"
    "-----END PRIVATE KEY-----\n";

std::shared_ptr<Catalog> catalog() {
  auto cat = std::make_shared<Catalog>();
  summaryRule sum;
  sum.id = "license-db";
  sum.match.names = {"licenses.db", "shadow"};
  sum.summary = "{\"summary\":\"license_db\"}";
  cat->summaryFiles.push_back(sum);
  secretFileRule sec;
  sec.id = "app-secrets";
  sec.match.names = {"secrets.conf", "gshadow"};
  cat->secretFiles.push_back(sec);
  return cat;
}

TEST(IsKeyFile, Heads) {
  struct tc {
    std::string head;
    bool want;
  } cases[] = {
      {"  PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", true},
      {kPEM, true},
      {"# a key\n" + kPEM + "\n", true},
      {"ssl_key = inline\n" + kPEM, false},
      {"key: |\n" + kPEM, false},
      {"just text\n", false},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
      {"comment PuTTY-User-Key-File- mentioned\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isKeyFile(c.head), c.want) << c.head;
}

TEST(Classify, WithAndWithoutCatalog) {
  auto bare = New(nullptr, nullptr);
  EXPECT_EQ(Classify(*bare, "/srv/app.conf", "a = b\n"), "");
  EXPECT_EQ(Classify(*bare, "/home/u/.ssh/id", kPEM), "summary");
  EXPECT_EQ(Classify(*bare, "/etc/shadow", "root:x:1\n"), "summary");
  auto e = New(catalog(), nullptr);
  EXPECT_EQ(Classify(*e, "/srv/app.conf", "a = b\n"), "normal");
  EXPECT_EQ(Classify(*e, "/srv/licenses.db", ""), "summary");
  EXPECT_EQ(Classify(*e, "C:\\app\\secrets.conf", ""), "secret_file");
}

TEST(LogMode, Paths) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  struct tc {
    std::string path, format, want;
  } cases[] = {
      {"C:\\scripts\\Deploy.PS1", "", "file"}, {"/home/u/.bash_history", "", "file"},
      {"/var/log/app.log", "cmdline", "file"}, {"/var/log/app.log", "", "lines"},
      {"/etc/shadow", "", "summary"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogMode(o, c.path, c.format, "x=1\n"), c.want) << c.path;
}

TEST(FileAs, SummaryRuleWinsOverShadowAndKeys) {
  auto e = New(catalog(), nullptr);
  Obs o = e->Begin({});
  fileResult r = FileAs(o, 7, "/etc/shadow", "root:$1$salt$IXp9zPHZ94CMcVBXaZFPN/:1\n" + kPEM, "", false);
  EXPECT_EQ(r.text, "{\"summary\":\"license_db\"}");
  EXPECT_EQ(r.coverage, "none");
  EXPECT_EQ(r.fileClass, "summary");
  ASSERT_EQ(o.Summaries().size(), 1u);
  EXPECT_EQ(o.Summaries()[0].key, "license-db");
  EXPECT_EQ(o.Summaries()[0].file, 7);
  EXPECT_EQ(o.Summaries()[0].kind, "summary_file");
}

TEST(FileAs, ShadowPaths) {
  auto e = New(catalog(), nullptr);
  const std::string text = "root:$1$salt$IXp9zPHZ94CMcVBXaZFPN/:19000::::::\n";
  for (std::string path : {"C:\\etc\\gshadow", "/etc/shadow-"}) {
    Obs o = e->Begin({});
    fileResult r = FileAs(o, 0, path, text, "", false);
    EXPECT_EQ(r.text, "root:***KYV:m2***:19000::::::\n") << path;
    EXPECT_EQ(r.fileClass, "summary");
    EXPECT_EQ(r.coverage, "format");
    EXPECT_EQ(o.Summaries()[0].key, "shadow");
  }
  Obs o = e->Begin({});
  EXPECT_EQ(FileAs(o, 0, "/etc/shadow.bak", text, "", false).fileClass, "normal");
}

TEST(FileAs, KeyFilesAndPastedKeys) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  fileResult key = FileAs(o, 1, "/home/u/key.pem", kPEM, "", false);
  EXPECT_TRUE(key.text.starts_with("{\"keys\":[{\"format\":\"pem\",\"type\":\"ed25519\",\"bits\":256")) << key.text;
  EXPECT_EQ(key.coverage, "none");
  EXPECT_EQ(key.fileClass, "summary");
  ASSERT_EQ(o.Summaries().size(), 1u);
  EXPECT_EQ(o.Summaries()[0].key, "key_material");

  // A key pasted into a configuration file is masked there by the generic finders.
  Obs c = e->Begin({});
  fileResult conf = FileAs(c, 2, "/srv/app.conf", "password = hunter2x\n" + kPEM, "", false);
  EXPECT_EQ(conf.fileClass, "normal");
  EXPECT_EQ(conf.coverage, "generic");
  EXPECT_EQ(conf.text.find("hunter2x"), std::string::npos);
  EXPECT_EQ(conf.text.find("MC4CAQAw"), std::string::npos) << conf.text;
}

TEST(FileAs, SecretFiles) {
  auto e = New(catalog(), nullptr);
  Obs o = e->Begin({});
  fileResult rule = FileAs(o, 3, "/srv/secrets.conf", "opaque-one\n", "", false);
  EXPECT_EQ(rule.text, "***KYV:m1***\n");
  EXPECT_EQ(rule.fileClass, "secret_file");
  EXPECT_EQ(rule.coverage, "format");
  EXPECT_EQ(o.Summaries()[0].key, "app-secrets");

  // The plan's flag masks every field of a file no rule names.
  Obs p = e->Begin({});
  fileResult plan = FileAs(p, 4, "/srv/other.conf", "host = db1\nmode = fast\n", "", true);
  EXPECT_EQ(plan.text, "host = ***KYV:m1***\nmode = ***KYV:m2***\n");
  EXPECT_EQ(plan.fileClass, "secret_file");
  EXPECT_EQ(plan.coverage, "format");
  EXPECT_EQ(p.Summaries()[1].line, 2);
}

TEST(FileAs, HtpasswdAndGeneric) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  fileResult r = FileAs(o, 0, "/srv/site/.htpasswd", "alice:$apr1$saltsalt$x78Y39ym2RjUNQHTLgwHz/\n", "", false);
  EXPECT_EQ(r.text, "alice:***KYV:m1***\n");
  EXPECT_EQ(o.Summaries()[0].algorithm.empty(), false);
  Obs g = e->Begin({});
  fileResult plain = FileAs(g, 0, "/srv/readme.txt", "nothing secret here\n", "", false);
  EXPECT_EQ(plain.text, "nothing secret here\n");
  EXPECT_EQ(plain.coverage, "generic");
  EXPECT_TRUE(g.Summaries().empty());
}

}  // namespace
}  // namespace halvarine::mask
