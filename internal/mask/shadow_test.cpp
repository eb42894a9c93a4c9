#include "internal/mask/shadow.h"

#include <gtest/gtest.h>

#include "internal/mask/keysummary.h"
#include "internal/mask/obs.h"

namespace halvarine::mask {
namespace {

TEST(ShadowSpans, Lines) {
  struct tc {
    std::string line;
    std::string user, value;  // value empty: the line gives nothing
  } cases[] = {
      {"root:$6$salt$hash:19000:0:99999:7:::", "root", "$6$salt$hash"},
      {"bob:!$y$j9T$abc$def:19000::::::", "bob", "$y$j9T$abc$def"},
      {"eve:*!$1$x$y:1", "eve", "$1$x$y"},
      {"plain:secret", "plain", "secret"},
      {"daemon:*:19000:0:99999:7:::", "", ""},
      {"nobody:!!:19000::::::", "", ""},
      {"empty::19000::::::", "", ""},
      {":$6$x$y:1", "", ""},
      {"no colon at all", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto spans = shadowSpans(c.line);
    if (c.value.empty()) {
      EXPECT_TRUE(spans.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(spans.size(), 1u) << c.line;
    EXPECT_EQ(c.line.substr(spans[0].s, spans[0].e - spans[0].s), c.value);
    EXPECT_EQ(spans[0].user, c.user);
  }
}

TEST(ShadowSpans, RecordOfEverySpan) {
  std::string text = "a:$6$s$h:1\r\nb:!!:1\nc:!$1$s$h\rd:x";
  auto spans = shadowSpans(text);
  ASSERT_EQ(spans.size(), 3u);
  std::vector<std::string> got;
  for (const auto& s : spans) {
    got.push_back(s.user + "=" + text.substr(s.s, s.e - s.s));
    EXPECT_EQ(s.layer, layerWholeFile);
    EXPECT_EQ(s.key, "password");
    EXPECT_EQ(s.group, "password");
    EXPECT_EQ(s.conf, "high");
    EXPECT_EQ(s.ctx, "shadow");
    EXPECT_TRUE(s.verifier);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a=$6$s$h", "c=$1$s$h", "d=x"}));
}

TEST(ShadowFile, MasksOnlyThePasswordsAndNumbersTheFileFirst) {
  auto e = New(nullptr, nullptr);
  Obs o = e->Begin({});
  std::string text =
      "root:$6$saltsalt$pauPrmdmG4BTE9h2HPmywiw152IFch6BJCEsaY6D.PLTfpV8sqvXwWdyfsgVgozkYH9B80bAip/08R2BPH2xk/"
      ":19000:0:99999:7:::\n"
      "bob:!$1$salt$IXp9zPHZ94CMcVBXaZFPN/:19000::::::\n"
      "daemon:*:19000:0:99999:7:::\nnobody:!!:19000::::::\nempty::19000::::::\n";
  std::string masked = shadowFile(o, 2, text);
  EXPECT_EQ(masked,
            "root:***KYV:m2***:19000:0:99999:7:::\n"
            "bob:!***KYV:m3***:19000::::::\n"
            "daemon:*:19000:0:99999:7:::\nnobody:!!:19000::::::\nempty::19000::::::\n");
  const auto& sums = o.Summaries();
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0].id, "m1");
  EXPECT_EQ(sums[0].key, "shadow");
  EXPECT_EQ(sums[0].kind, "summary_file");
  EXPECT_EQ(sums[0].line, 0);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(sums[i].key, "password");
    EXPECT_EQ(sums[i].layer, layerWholeFile);
    EXPECT_EQ(sums[i].file, 2);
    EXPECT_EQ(sums[i].line, static_cast<int64_t>(i));
    EXPECT_EQ(sums[i].kind, "hash");
  }
  EXPECT_EQ(sums[1].col, 6);
  EXPECT_EQ(sums[2].col, 6);
}

TEST(FileSummary, Records) {
  for (std::string key : {"shadow", "key_material"}) {
    Summary s = fileSummary(key, 3);
    EXPECT_EQ(s.key, key);
    EXPECT_EQ(s.file, 3);
    EXPECT_EQ(s.layer, layerWholeFile);
    EXPECT_EQ(s.kind, "summary_file");
    EXPECT_TRUE(s.recognized);
    EXPECT_EQ(s.confidence, "high");
    EXPECT_EQ(s.line, 0);
    EXPECT_EQ(s.col, 0);
    EXPECT_FALSE(s.row.has_value());
    EXPECT_TRUE(s.column.empty());
  }
}

}  // namespace
}  // namespace halvarine::mask
