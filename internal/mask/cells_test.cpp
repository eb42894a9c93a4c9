#include "internal/mask/cells.h"

#include <gtest/gtest.h>

namespace halvarine::mask {
namespace {

TEST(Secret, Values) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  EXPECT_EQ(Secret(o, " \r\n\t ", "password"), " \r\n\t ");
  EXPECT_TRUE(o.Summaries().empty());
  EXPECT_EQ(Secret(o, " hunter2 ", "db_password"), " ***KYV:m1*** ");
  ASSERT_EQ(o.Summaries().size(), 1u);
  EXPECT_EQ(o.Summaries()[0].key, "db_password");
  EXPECT_EQ(o.Summaries()[0].layer, layerName);
  EXPECT_EQ(Secret(o, "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "private key"), "***KYV:m2***");
  EXPECT_EQ(o.Summaries()[1].layer, layerShape);
  EXPECT_EQ(o.Summaries()[1].kind, "key_material");
}

TEST(NamedCell, KeepsAndMasks) {
  auto e = New(nullptr, nullptr);
  struct tc {
    std::string name, value;
    bool masked;
  } cases[] = {
      {"password", "12345", false},   {"password", "true", false},  {"password", "", false},
      {"password", "  ", false},      {"password", "123456", true}, {"hostname", "s3cr3t-looking", false},
      {"password", "hunter2x", true},
  };
  for (const auto& c : cases) {
    Obs o = e->Begin({});
    auto [out, masked] = NamedCell(o, "Value", c.name, c.value);
    EXPECT_EQ(masked, c.masked) << c.name << "=" << c.value;
    if (masked) {
      EXPECT_EQ(out, "***KYV:m1***");
      EXPECT_EQ(o.Summaries()[0].column, "Value");
      EXPECT_EQ(o.Summaries()[0].key, c.name);
    } else {
      EXPECT_EQ(out, c.value);
    }
  }
}

TEST(Cell, SecretColumnsAndFreeText) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  EXPECT_EQ(Cell(o, "password", ""), "***KYV:m1***");
  EXPECT_EQ(o.Summaries()[0].column, "password");
  EXPECT_EQ(Cell(o, "notes", "plain words"), "plain words");
  std::string masked = Cell(o, "notes", "connect with password=hunter2x now");
  EXPECT_EQ(masked.find("hunter2x"), std::string::npos) << masked;
}

TEST(InStream, KeyBlocks) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  Stream st;
  struct step {
    std::string line;
    bool secret;
    std::string key;
  } steps[] = {
      {"-----BEGIN RSA PRIVATE KEY-----", false, ""},
      {"MIIEowIBAAKCAQEA", true, "private key"},
      {"-----END RSA PRIVATE KEY-----", false, ""},
      {"-----BEGIN PRIVATE KEY----- x -----END PRIVATE KEY-----", false, ""},
      {"ordinary", false, ""},
      {"Private-Lines: 1", false, ""},
      {"AAAA", true, "private key"},
      {"Private-MAC: 00", false, ""},
      {"after", false, ""},
  };
  for (const auto& s : steps) {
    auto [secret, key] = InStream(o, st, s.line);
    EXPECT_EQ(secret, s.secret) << s.line;
    EXPECT_EQ(key, s.key) << s.line;
  }
}

// A key pasted into a log arrives line by line: the stream's state masks every body line.
TEST(LogLine, StreamMasksAKeyLineByLine) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  Stream st;
  const std::vector<std::string> lines = {
      "2026-12-19 ERROR bad key -----BEGIN RSA PRIVATE KEY-----",
      "MIIEowIBAAKCAQEAq1w2e3r4t5y6u7i8o9p0",
      "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4",
      "-----END RSA PRIVATE KEY-----",
      "2026-12-19 INFO password=Lg1n5ecr next",
      "2026-12-19 INFO all good",
  };
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(LogLine(o, st, l));
  EXPECT_EQ(got[0], "2026-12-19 ERROR bad key ***KYV:m1***");
  EXPECT_EQ(got[1], "***KYV:m2***");
  EXPECT_EQ(got[2], "***KYV:m3***");
  EXPECT_EQ(got[3], "-----END RSA PRIVATE KEY-----");
  EXPECT_EQ(got[4], "2026-12-19 INFO password=***KYV:m4*** next");
  EXPECT_EQ(got[5], lines[5]);
  EXPECT_FALSE(st.inKey);
  ASSERT_EQ(o.Summaries().size(), 4u);
  EXPECT_EQ(o.Summaries()[1].kind, "key_material");
}

TEST(InStream, AnnouncedNames) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  Stream st;
  EXPECT_FALSE(InStream(o, st, "- name: db_password").first);
  auto [secret, key] = InStream(o, st, "  value: hunter2x");
  EXPECT_TRUE(secret);
  EXPECT_EQ(key, "db_password");
  // Any other line in between clears the name.
  InStream(o, st, "key = 'api_token'");
  EXPECT_FALSE(InStream(o, st, "other: 1").first);
  EXPECT_FALSE(InStream(o, st, "value: x").first);
  InStream(o, st, "name: hostname");
  EXPECT_FALSE(InStream(o, st, "value: x").first);
}

}  // namespace
}  // namespace halvarine::mask
