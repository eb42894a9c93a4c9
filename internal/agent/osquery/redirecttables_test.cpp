// The redirect and inbound-filter tables: the line collector, and both tables through the osqueryd
// stand-in's SQL over registry keys and the PowerShell stand-in of the test's own.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/agent/osquery/extsql_testutil.h"
#include "internal/agent/osquery/exttables.h"
#include "internal/platform/registry.h"
#include "internal/platform/systemfakes_testutil.h"

namespace halvarine::agent {
namespace {

using platform::rootHive;

// The expected form of one row, with every cell a string, the line number included, as
// redirectRows writes them.
osqext::row line(std::string source, int no, std::string text, std::string error = "") {
  return {{"source", std::move(source)},
          {"line_no", std::to_string(no)},
          {"line", std::move(text)},
          {"error", std::move(error)}};
}

TEST(RedirectRowsTest, NumbersLinesAndStopsAtTheLimit) {
  redirectRows r;
  r.add("a", {"one", "", "three"});
  // The 400 characters come back as 300: failed() bounds the error text.
  r.failed("b", std::string(400, 'x'));
  EXPECT_EQ(r.rows,
            (osqext::rowList{line("a", 1, "one"), line("a", 3, "three"), line("b", 0, "", std::string(300, 'x'))}));
  // Neither the empty line nor the failure row counts towards the limit.
  EXPECT_EQ(r.taken, 2u);

  redirectRows full;
  // Five lines too many still give a single limit row, because add returns at the first line past
  // the limit: 50,000 lines and one row more.
  full.add("big", std::vector<std::string>(redirectRows::kMaxLines + 5, "l"));
  ASSERT_EQ(full.rows.size(), redirectRows::kMaxLines + 1);
  EXPECT_EQ(full.rows.back(), line("big", 50'001, "", "line limit reached"));
  // With the limit used up, "later" gets one limit row for its two lines and "empty" gets none,
  // hence kMaxLines + 2 rows in the end.
  full.add("later", {"x", "y"});
  full.add("empty", {});
  EXPECT_EQ(full.rows.back(), line("later", 1, "", "line limit reached"));
  EXPECT_EQ(full.rows.size(), redirectRows::kMaxLines + 2);
}

TEST(RedirectRowsTest, CutLast) {
  EXPECT_EQ(cutLast("0.0.0.0/8080", '/'), std::make_tuple(std::string("0.0.0.0"), std::string("8080"), true));
  EXPECT_EQ(cutLast("fe80::1/a/443", '/'), std::make_tuple(std::string("fe80::1/a"), std::string("443"), true));
  // This case and the next differ in the flag alone, which is why callers must test it and not the
  // parts.
  EXPECT_EQ(cutLast("/", '/'), std::make_tuple(std::string(""), std::string(""), true));
  EXPECT_EQ(cutLast("none", '/'), std::make_tuple(std::string(""), std::string(""), false));
}

class RedirectTablesTest : public ::testing::Test {
 protected:
  platform::regKey key(std::string_view path) {
    auto k = platform::registry::system().create(rootHive::HKLM, path);
    EXPECT_TRUE(k) << path;
    return std::move(*k);
  }
  // Both arguments are spliced in as raw JSON, so each must be a complete value, such as the
  // result of out() or an object with "stderr" and "exit". A later call replaces the answers of
  // the one before.
  void answers(const std::string& nat, const std::string& net) {
    fakes_.installPowerShell(R"({"answers":{"Get-NetNatStaticMapping":)" + nat + R"(,"Get-NetConnectionProfile":)" +
                             net + "}}");
  }
  static std::string out(std::string_view text) {
    // Serializing escapes the quotes and line ends of the text, which would otherwise break the
    // JSON around it.
    return R"({"stdout":)" + boost::json::serialize(boost::json::value(text)) + "}";
  }

  platform::testutil::platformRootDir root_;
  platform::testutil::systemFakes fakes_;
  testutil::extensionSQL sql_;
};

TEST_F(RedirectTablesTest, PortRedirects) {
  auto v4 = key("SYSTEM\\CurrentControlSet\\Services\\PortProxy\\v4tov4\\tcp");
  ASSERT_TRUE(v4.setString("0.0.0.0/8080", "10.0.0.5/80"));
  // This entry and the next two must give no row: a name without a slash, a value without a slash,
  // and a value that is not a string.
  ASSERT_TRUE(v4.setString("nolisten", "10.0.0.5/80"));
  ASSERT_TRUE(v4.setString("1.1.1.1/1", "noconnect"));
  ASSERT_TRUE(v4.setDword("2.2.2.2/2", 7));
  ASSERT_TRUE(
      key("SYSTEM\\CurrentControlSet\\Services\\PortProxy\\v6tov4\\udp").setString("fe80::1:2/53", "10.0.0.1/53"));
  answers(
      out("TCP 192.0.2.1 80 10.0.0.2 8080 web nat\r\nudp 192.0.2.1 53 10.0.0.3\r\nUdp 192.0.2.1 53 10.0.0.3 5353\r\n"),
      out(""));
  auto rows = sql_.rows("select * from kyv_port_redirects");
  EXPECT_EQ(rows, (osqext::rowList{line("portproxy", 1, "v4tov4 tcp 0.0.0.0 8080 10.0.0.5 80"),
                                   line("portproxy", 2, "v6tov4 udp fe80::1:2 53 10.0.0.1 53"),
                                   line("winnat", 1, "tcp 192.0.2.1 80 10.0.0.2 8080 web nat"),
                                   line("winnat", 2, "udp 192.0.2.1 53 10.0.0.3 5353")}));

  // A host without the NAT cmdlets prints nothing: no winnat rows. PowerShell failing: one row.
  answers(out(""), out(""));
  EXPECT_EQ(sql_.rows("select * from kyv_port_redirects where source = 'winnat'"), osqext::rowList{});
  // The row carries the exit status and not what the command wrote to stderr.
  answers(R"({"stderr":"boom","exit":1})", out(""));
  auto failed = sql_.rows("select * from kyv_port_redirects where source = 'winnat'");
  EXPECT_EQ(failed, (osqext::rowList{line("winnat", 0, "", "exit status 1")}));

  // 50,001 lines: the last one is the limit's row.
  std::string many;
  for (int i = 0; i < 50'001; ++i) many += "tcp 192.0.2.1 " + std::to_string(i) + " 10.0.0.2 80\n";
  // The limit is shared by the sources of a query, so the two portproxy lines from above would
  // take two of the 50,000 places from winnat.
  ASSERT_TRUE(
      platform::registry::system().deleteTree(rootHive::HKLM, "SYSTEM\\CurrentControlSet\\Services\\PortProxy"));
  answers(out(many), out(""));
  auto big = sql_.rows("select * from kyv_port_redirects");
  ASSERT_EQ(big.size(), 50'001u);
  EXPECT_EQ(big[49'999], line("winnat", 50'000, "tcp 192.0.2.1 49999 10.0.0.2 80"));
  EXPECT_EQ(big.back(), line("winnat", 50'001, "", "line limit reached"));
}

TEST_F(RedirectTablesTest, InboundFilter) {
  const std::string local = "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";
  const std::string gpo = "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall";
  // Of the four values only "Web" may become a row: "Out" has the other direction, "Lower" spells
  // it in another case, and "Number" is not a string.
  auto rules = key(local + "\\FirewallRules");
  ASSERT_TRUE(rules.setString("Web", "v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=6|LPort=80|"));
  ASSERT_TRUE(rules.setString("Out", "v2.30|Action=Allow|Dir=Out|"));
  ASSERT_TRUE(rules.setString("Lower", "v2.30|Action=Allow|dir=in|"));
  ASSERT_TRUE(rules.setDword("Number", 1));
  auto domain = key(local + "\\DomainProfile");
  ASSERT_TRUE(domain.setDword("EnableFirewall", 1));
  ASSERT_TRUE(domain.setDword("DefaultInboundAction", 1));
  auto pub = key(local + "\\PublicProfile");
  ASSERT_TRUE(pub.setDword("EnableFirewall", 0));
  // An action that is neither 0 nor 1, so the row ends in a bare "inbound=".
  ASSERT_TRUE(pub.setDword("DefaultInboundAction", 2));
  ASSERT_TRUE(key(gpo + "\\FirewallRules").setString("Gpo", "v2.30|Dir=In|Action=Block|"));
  auto std = key(gpo + "\\StandardProfile");
  // A string where an integer is expected reads as not set, giving "enabled=" and not "enabled=1".
  ASSERT_TRUE(std.setString("EnableFirewall", "1"));
  ASSERT_TRUE(std.setDword("DefaultInboundAction", 0));
  answers(out(""), out("12 DomainAuthenticated\r\n3 Private\r\n4 Public extra\r\nsingle\r\n\r\n7 Public\r\n"));

  auto rows = sql_.rows("select * from kyv_inbound_filter");
  // The local StandardProfile key was never created and has no row, while a key that exists has
  // one even if a value is unreadable.
  EXPECT_EQ(rows, (osqext::rowList{
                      line("fwrule-local", 1, "Web=v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=6|LPort=80|"),
                      line("fwprofile", 1, "local Domain enabled=1 inbound=block"),
                      line("fwprofile", 2, "local Public enabled=0 inbound="),
                      line("fwrule-gpo", 1, "Gpo=v2.30|Dir=In|Action=Block|"),
                      line("fwprofile", 1, "gpo Private enabled= inbound=allow"), line("netprofile", 1, "12 Domain"),
                      line("netprofile", 2, "3 Private"), line("netprofile", 3, "7 Public")}));

  // PowerShell that cannot run: every firewall row, and one netprofile row with the error.
  std::filesystem::remove(fakes_.host("Windows/System32/WindowsPowerShell/v1.0/powershell.exe"));
  auto without = sql_.rows("select * from kyv_inbound_filter");
  // Five firewall rows (one local rule, two local profiles, one gpo rule, one gpo profile) and the
  // failure row, which comes last because PowerShell is asked after the registry.
  ASSERT_EQ(without.size(), 6u);
  EXPECT_EQ(without.back().at("source"), "netprofile");
  EXPECT_EQ(without.back().at("line_no"), "0");
  EXPECT_FALSE(without.back().at("error").empty());
}

}  // namespace
}  // namespace halvarine::agent
