/*
 * Tests the WinHTTP settings from raw bytes to finished Proxy. le and blob build registry values
 * for the parser and for winHTTPProxy, while tables drive the list, bypass and glob functions
 * directly. The last test goes through SystemProxy and the process-wide reader slot, which it
 * clears at both ends.
 */
#include "internal/httpx/winhttp.h"

#include <gtest/gtest.h>

namespace halvarine::httpx {
namespace {

// Lowest byte first, as le32 reads it: 40 becomes the bytes 28 00 00 00 in hex.
std::string le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The registry value as Windows writes it: two words not read, flags, then counted texts.
std::string blob(uint32_t flags, std::string_view proxy, std::optional<std::string_view> bypass) {
  std::string b = le(0x18) + le(7) + le(flags) + le(static_cast<uint32_t>(proxy.size())) + std::string(proxy);
  // Without a bypass even the length word is left out, which differs from an empty bypass, written
  // as a length of zero.
  if (bypass) b += le(static_cast<uint32_t>(bypass->size())) + std::string(*bypass);
  return b;
}

// Each row holds either an expected error or the two expected texts. The rows sit close to the
// parser's limits: 11 bytes is one short of the header, and 12 plus 3 leaves one byte too few for
// a length.
TEST(winHTTPSettings, BlobTable) {
  struct testCase {
    std::string name;
    std::string value;
    std::string err;  // expected parse error, or empty
    std::string proxy, bypass;
  };
  // Flags 2 and 3 both have bit 0x2 set and let the proxy through; flags 1 does not, so its texts
  // come back empty. Strings with NULs inside are given an explicit length, as a plain literal
  // would end at the first one.
  std::vector<testCase> cases = {
      {"eleven bytes", std::string(11, '\0'), "WinHttpSettings: too short", "", ""},
      {"no proxy length", std::string(12, '\0') + std::string(3, '\0'), "WinHttpSettings: truncated", "", ""},
      {"proxy length past the end", le(0) + le(0) + le(3) + le(40) + "p3.lan:3128",
       "WinHttpSettings: string length past the end", "", ""},
      {"bypass length past the end", blob(3, "p.lan:1", std::nullopt) + le(9) + "abc",
       "WinHttpSettings: string length past the end", "", ""},
      {"direct flags with a proxy text", blob(1, "p3.lan:3128", "<local>"), "", "", ""},
      {"named proxy, no bypass length", blob(3, "p3.lan:3128", std::nullopt), "", "p3.lan:3128", ""},
      {"NULs and blanks trimmed", blob(2, std::string(" p.lan:8080 \0\0", 14), std::string("<local>\0", 8)), "",
       "p.lan:8080", "<local>"},
      {"three bytes after the proxy list are ignored", blob(2, "p.lan:1", std::nullopt) + "abc", "", "p.lan:1", ""},
      {"empty bypass", blob(2, "p.lan:1", ""), "", "p.lan:1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseWinHTTPSettings(c.value);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
      // The same broken value must yield no proxy at all, rather than a Proxy that carries an
      // error.
      EXPECT_EQ(winHTTPProxy(c.value), nullptr);
      continue;
    }
    // Stops the test here on failure, since the lines below dereference r.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->proxy, c.proxy);
    EXPECT_EQ(r->bypass, c.bypass);
  }
}

// The row with "HTTPS=" covers both the case-blind key and its precedence over an earlier bare
// entry. In the "ftp=" row the tab separates entries, and the first of two bare ones is taken.
TEST(winHTTPSettings, HTTPSProxyOfTheList) {
  struct testCase {
    std::string list, want;
  };
  for (const auto& c : std::vector<testCase>{
           {"http=p1.lan:8080;https=p2.lan:8443", "p2.lan:8443"},
           {"http=p1.lan:8080", ""},
           {"p3.lan:3128", "p3.lan:3128"},
           {"bare.lan:1 HTTPS=sec.lan:2", "sec.lan:2"},
           {"ftp=f.lan:21\tfirst.lan:1;second.lan:2", "first.lan:1"},
           {"", ""},
       }) {
    EXPECT_EQ(winHTTPHTTPSProxy(c.list), c.want) << c.list;
  }
}

// Covers the three outcomes of winHTTPProxy: a usable Proxy, null when nothing applies to HTTPS or
// the flags rule it out, and a Proxy with an error for an unsupported scheme.
TEST(winHTTPSettings, SystemProxyResult) {
  auto p = winHTTPProxy(blob(3, "http=p1.lan:8080;https=p2.lan:8443", std::nullopt));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Source, "winhttp");
  ASSERT_TRUE(p->URL);
  EXPECT_EQ(p->URL->hostPort, "p2.lan:8443");
  // With no bypass text there is no matcher, so For hands out the proxy for the target.
  EXPECT_FALSE(p->bypass);
  EXPECT_EQ(p->For("a.corp.lan:443")->hostPort, "p2.lan:8443");

  EXPECT_EQ(winHTTPProxy(blob(3, "http=p1.lan:8080", std::nullopt)), nullptr);
  EXPECT_EQ(winHTTPProxy(blob(1, "p3.lan:3128", std::nullopt)), nullptr);

  auto bad = winHTTPProxy(blob(2, "https=socks5://s.lan:1080", std::nullopt));
  ASSERT_NE(bad, nullptr);
  ASSERT_TRUE(bad->err);
  EXPECT_EQ(bad->err->text(), "scheme \"socks5\" not supported (only http:// proxies)");
}

TEST(winHTTPSettings, BypassTable) {
  struct testCase {
    std::string list, target;
    bool direct;
  };
  // "*.corp.lan" needs the dot, so "corp.lan" itself is not matched, and "<local>" refuses hosts
  // with a colon as well as those with a dot. "*.corp.lan:8443" is held against host and port
  // together, so port 443 fails.
  for (const auto& c : std::vector<testCase>{
           {"<local>;*.corp.lan", "intranet:443", true},
           {"<local>;*.corp.lan", "a.corp.lan:443", true},
           {"<local>;*.corp.lan", "corp.lan:443", false},
           {"<local>", "[fd00::1]:443", false},
           {"*.corp.lan:8443", "a.corp.lan:8443", true},
           {"*.corp.lan:8443", "a.corp.lan:443", false},
           {"http://*.corp.lan", "a.corp.lan:443", true},
           {"HTTPS://*.Corp.LAN", "A.CORP.LAN:443", true},
           {"10.*", "10.1.2.3:443", true},
           {"fd00::1", "[fd00::1]:443", true},
           {"[fd00::1]", "[fd00::1]:443", false},
           {"fd00::*", "[fd00::5]:443", true},
           {"a.lan, b.lan", "b.lan:443", true},
       }) {
    auto m = winHTTPBypassMatcher(c.list);
    ASSERT_TRUE(m) << c.list;
    EXPECT_EQ(m(c.target), c.direct) << c.list << " / " << c.target;
  }
  EXPECT_FALSE(winHTTPBypassMatcher(" ; http:// ,"));
}

TEST(winHTTPSettings, GlobMatch) {
  struct testCase {
    std::string pattern, text;
    bool match;
  };
  // "a*a" must not match "a", because the first and last parts may not share a character. "*"
  // splits into two empty parts and so matches even an empty text.
  for (const auto& c : std::vector<testCase>{
           {"a*b*c", "abc", true},
           {"a*b*c", "axbyc", true},
           {"a*b*c", "abcbc", true},
           {"a*b*c", "acb", false},
           {"a*b*c", "ab", false},
           {"a*a", "a", false},
           {"abc", "abc", true},
           {"abc", "abcd", false},
           {"*", "", true},
           {"*.lan", "x.lan", true},
       }) {
    EXPECT_EQ(globMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

// Goes through the three states of the slot in turn: no reader, a reader that finds nothing, and
// one that returns a value.
TEST(winHTTPSettings, ReaderSeam) {
  setWinHTTPSettingsReader(nullptr);
  EXPECT_EQ(SystemProxy(), nullptr);
  setWinHTTPSettingsReader([] { return std::optional<std::string>(); });
  EXPECT_EQ(SystemProxy(), nullptr);
  setWinHTTPSettingsReader([] { return std::optional<std::string>(blob(3, "p3.lan:3128", "<local>")); });
  auto p = SystemProxy();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->String(), "http://p3.lan:3128 (winhttp)");
  // "intranet" has no dot, so "<local>" sends it direct and For returns nothing.
  EXPECT_FALSE(p->For("intranet:443"));
  // The slot outlives this test, so it is emptied for whatever runs next in the process.
  setWinHTTPSettingsReader(nullptr);
}

}  // namespace
}  // namespace halvarine::httpx
