#include "internal/mask/fileas.h"

#include <random>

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
      // A line of prose or a directive outside the blocks is the file's own: no key file.
      {"comment PuTTY-User-Key-File- mentioned\n", false},
      {"PuTTY-User-Key-File-\n", true},
      // JSON and YAML members with quoted names, a PEM key inside a quoted string.
      {"{\n  \"type\": \"service_account\",\n  \"private_key\": \"" + kPEM + "\"\n}\n", false},
      {"{\"private_key\":\"" + kPEM + "\"}", false},
      {"'private_key': |\n" + kPEM, false},
      // Bytes inside a certificate never decide: its short last line may read as an assignment.
      {"-----BEGIN CERTIFICATE-----\nMIIB\nwQIDAQAB=\n-----END CERTIFICATE-----\n" + kPEM, true},
      // OpenVPN's profile: directives and inline blocks.
      {"client\nremote vpn.example.com 1194\n<key>\n" + kPEM + "\n</key>\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isKeyFile(c.head), c.want) << c.head;
}

// The search for an armour line's opening by its word finds it exactly where a search for the
// whole literal does: texts of dashes, the word with and without its blank, and other bytes.
TEST(IsKeyFile, ArmourOpeningAsTheLiteralSearch) {
  const std::vector<std::string> pieces = {"-", "--", "-----", "BEGIN", "BEGIN ", " ", "x", "\n", "EGIN ", "B"};
  std::mt19937 rng(11);
  int held = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t n = rng() % 9, i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    const bool want = text.find("-----BEGIN ") != std::string::npos;
    held += want;
    EXPECT_EQ(holdsArmourBegin(text), want) << text;
  }
  EXPECT_GT(held, 500);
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

// Files no catalog format names: the common structured files are read by the built-in
// formats, the well-known credential files as secret files, and a catalog's own format or rule
// for the same file always wins.
TEST(FileAs, BuiltinFormatsAndCredentialFiles) {
  auto lines = [] {
    auto cat = std::make_shared<Catalog>();
    formatRule r;
    r.id = "plain";
    r.parser = "lines";
    r.detect.names = {".netrc", "settings.xml"};
    cat->formats.push_back(r);
    return New(cat, nullptr);
  }();
  struct tc {
    std::shared_ptr<const Engine> e;
    std::string path, text, want, coverage, fileClass;
  } cases[] = {
      {New(nullptr, nullptr), "C:/app/settings.xml", "<s><password>X9pw</password><port>8</port></s>",
       "<s><password>***KYV:m1***</password><port>8</port></s>", "format", "normal"},
      {New(nullptr, nullptr), "C:/app/web.config", R"(<add key="ApiKey" value="K3yV4l" />)",
       R"(<add key="ApiKey" value="***KYV:m1***" />)", "format", "normal"},
      {New(nullptr, nullptr), "/srv/app.json", R"({"password": "J5on", "size": 50})",
       R"({"password": "***KYV:m1***", "size": 50})", "format", "normal"},
      {New(nullptr, nullptr), "/srv/k8s.yml", "- name: DB_PASSWORD\n  value: Y4ml\n",
       "- name: DB_PASSWORD\n  value: \"***KYV:m1***\"\n", "format", "normal"},
      {New(nullptr, nullptr), "/home/u/.netrc", "machine h login bob password N3trc\n",
       "machine h login bob password ***KYV:m1***\n", "format", "secret_file"},
      {New(nullptr, nullptr), "C:/Users/u/AppData/Roaming/postgresql/pgpass.conf", "h:5432:db:app:Pg\\:pw\n",
       "h:5432:db:app:***KYV:m1***\n", "format", "secret_file"},
      {New(nullptr, nullptr), "/root/.git-credentials", "https://ci:G1t@cred@git.local\n",
       "https://ci:***KYV:m1***@git.local\n", "format", "secret_file"},
      {New(nullptr, nullptr), "/srv/site/.htpasswd", "bob:plainPw1\n", "bob:***KYV:m1***\n", "generic", "normal"},
      // The catalog's line format reads these files instead.
      {lines, "/home/u/.netrc", "machine h login bob password N3trc\n", "machine h login bob password N3trc\n",
       "format", "normal"},
      {lines, "C:/app/settings.xml", "<password>X9pw</password>", "<password>X9pw</password>", "format", "normal"},
  };
  for (const auto& c : cases) {
    Obs o = c.e->Begin({});
    fileResult r = FileAs(o, 1, c.path, c.text, "", false);
    EXPECT_EQ(r.text, c.want) << c.path;
    EXPECT_EQ(r.coverage, c.coverage) << c.path;
    EXPECT_EQ(r.fileClass, c.fileClass) << c.path;
  }
  EXPECT_EQ(Classify(*New(nullptr, nullptr), "/home/u/.netrc", ""), "secret_file");
  EXPECT_EQ(Classify(*lines, "/home/u/.netrc", ""), "normal");
  EXPECT_EQ(Classify(*New(nullptr, nullptr), "/srv/app.json", "{}"), "");
  Obs o = New(nullptr, nullptr)->Begin({});
  EXPECT_EQ(LogMode(o, "/home/u/_netrc", "", "machine h"), "file");
}

}  // namespace
}  // namespace halvarine::mask
