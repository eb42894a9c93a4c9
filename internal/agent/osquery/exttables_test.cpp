// The extension's registration and its system tables, queried through the osqueryd stand-in's
// SQL over a registry, local groups and stand-in programs of the test's own.
#include "internal/agent/osquery/exttables.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/osquery/extsql_testutil.h"
#include "internal/platform/authz.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/registry.h"
#include "internal/platform/systemfakes_testutil.h"

namespace halvarine::agent {
namespace {

using namespace std::chrono_literals;
using platform::rootHive;

// Pins the whole registration as an ordered list, so a renamed, retyped, added or moved column or
// table fails here. The list must change together with extensionTables().
TEST(ExtensionTablesTest, GoldenRegistration) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"kyv_audit_policy", "subcategory:TEXT guid:TEXT setting:TEXT success:INTEGER failure:INTEGER"},
      {"kyv_local_group_members",
       "group_name:TEXT groupname:TEXT group_sid:TEXT member:TEXT member_sid:TEXT member_type:TEXT"},
      {"kyv_defender_status",
       "available:INTEGER antivirus_enabled:INTEGER real_time_protection:INTEGER am_service_enabled:INTEGER "
       "nis_enabled:INTEGER tamper_protected:INTEGER signature_version:TEXT signature_age_days:INTEGER "
       "engine_version:TEXT product_version:TEXT quick_scan_age_days:INTEGER error:TEXT"},
      {"kyv_windows_update",
       "product_name:TEXT edition:TEXT installation_type:TEXT build:TEXT ubr:INTEGER display_version:TEXT "
       "last_install_success:TEXT reboot_pending:INTEGER"},
      {"kyv_registry_acl",
       "path:TEXT trustee:TEXT trustee_sid:TEXT type:TEXT rights:TEXT mask:TEXT inherited:INTEGER "
       "inherit_only:INTEGER can_write:INTEGER"},
      {"kyv_registry_sacl", "path:TEXT audited:INTEGER entries:INTEGER error:TEXT"},
      {"kyv_file_version",
       "path:TEXT file_version:TEXT product_version:TEXT fixed_version:TEXT product_name:TEXT company:TEXT "
       "original_filename:TEXT error:TEXT"},
      {"kyv_port_redirects", "source:TEXT line_no:INTEGER line:TEXT error:TEXT"},
      {"kyv_inbound_filter", "source:TEXT line_no:INTEGER line:TEXT error:TEXT"},
      {"kyv_certificates",
       "store:TEXT store_location:TEXT physical:TEXT thumbprint:TEXT common_name:TEXT subject:TEXT issuer:TEXT "
       "self_signed:TEXT is_ca:TEXT sha1:TEXT not_valid_before:TEXT not_valid_after:TEXT days_left:TEXT "
       "key_type:TEXT key_bits:TEXT sig_alg:TEXT error:TEXT"},
      {"kyv_sqlserver_instances",
       "instance:TEXT instance_id:TEXT service:TEXT version:TEXT patch_level:TEXT edition:TEXT port:TEXT "
       "data_root:TEXT sql_path:TEXT login_mode:TEXT force_encryption:TEXT audit_level:TEXT"},
  };
  auto tables = extensionTables();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : tables) {
    std::string cols;
    // Joins the columns with single blanks and none in front, giving text such as "path:TEXT
    // audited:INTEGER" to match the list above.
    for (const auto& c : t.columns) cols += (cols.empty() ? "" : " ") + c.name + ":" + c.type;
    got.emplace_back(t.name, cols);
    // The comparison of names and columns would not notice an empty generate operation, so it is
    // tested on its own.
    EXPECT_TRUE(t.generate) << t.name;
  }
  EXPECT_EQ(got, want);
  // The route osqueryd is told: the same columns, in order.
  auto reg = osqext::registryOf(osqext::plugins{{}, tables, {}});
  // ASSERT stops the test before the lookup by name below. The four columns expected there are
  // path, audited, entries and error.
  ASSERT_EQ(reg.at("table").size(), 11u);
  EXPECT_EQ(reg.at("table").at("kyv_registry_sacl").size(), 4u);
}

TEST(ExtensionTablesTest, ConstraintsAndCellErrors) {
  osqext::queryContext q;
  // Each pair is an operator and its expression: 2 is kOpEquals, 65 is kOpLike and 4 is neither.
  // The pair {2, ""} has a wanted operator but must still be dropped for its empty expression.
  q.constraints["path"] = {{2, "a"}, {65, "b%"}, {2, ""}, {4, "c"}, {2, "d"}};
  EXPECT_EQ(constraintExprs(q, "path", {kOpEquals}), (std::vector<std::string>{"a", "d"}));
  // The result keeps the order of the constraints and is not grouped by operator: "b%" stays
  // between "a" and "d".
  EXPECT_EQ(constraintExprs(q, "path", {kOpEquals, kOpLike}), (std::vector<std::string>{"a", "b%", "d"}));
  // A column without constraints yields an empty list, so callers need not check for it first.
  EXPECT_TRUE(constraintExprs(q, "store", {kOpEquals}).empty());

  EXPECT_EQ(cellError("short"), "short");
  EXPECT_EQ(cellError(std::string(500, 'x')), std::string(300, 'x'));
  // "é" is two bytes: one that would straddle the limit is left out whole.
  std::string accents = std::string(299, 'a') + "\xC3\xA9" + "tail";
  // 299 bytes plus the two of the accented letter make 301, one over the limit. Cutting at 300
  // would leave half a character, so the result is one byte shorter than the limit.
  EXPECT_EQ(cellError(accents), std::string(299, 'a'));
  std::string euro = std::string(298, 'a') + "\xE2\x82\xAC" + "tail";
  // A three-byte character after 298 bytes also ends at 301. Two of its bytes would fit, and both
  // must go.
  EXPECT_EQ(cellError(euro), std::string(298, 'a'));
  // 297 plus 3 is exactly 300: a character that ends on the limit is kept, and only the tail is
  // lost.
  EXPECT_EQ(cellError(std::string(297, 'a') + "\xE2\x82\xAC" + "tail"), std::string(297, 'a') + "\xE2\x82\xAC");
}

TEST(ExtensionTablesTest, MemberTypes) {
  // The numbers are the Windows SID_NAME_USE values. Those without a name in the table, such as 4
  // for an alias, give an empty string, and so does 0, which is outside the enumeration. "unknown"
  // is kept for 8 alone.
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "user"},    {2, "group"}, {3, ""},        {4, ""}, {5, "well_known_group"},
      {6, "deleted"}, {7, ""},      {8, "unknown"}, {9, ""}, {0, ""}};
  for (const auto& [use, want] : cases) EXPECT_EQ(memberTypeOf(use), want) << use;
}

class SystemTablesTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so a fault set by failAuthzCall does not reach
  // the next test.
  void TearDown() override { platform::clearAuthzFaults(); }
  platform::registry& reg() { return platform::registry::system(); }
  // Creates the key under HKLM and hands its handle to the caller. Tests that need only the key's
  // existence drop the result.
  platform::regKey key(std::string_view path) {
    auto k = reg().create(rootHive::HKLM, path);
    EXPECT_TRUE(k) << path;
    return std::move(*k);
  }
  std::string file(std::string_view name, std::string_view text) {
    std::string p = root_.path() + "/" + std::string(name);
    (void)halvarine::testutil::writeFile(p, text);
    return p;
  }

  // Declared before sql_, so the root is set up first and removed last, and exists for as long as
  // sql_ does.
  platform::testutil::platformRootDir root_;
  testutil::extensionSQL sql_;
};

TEST_F(SystemTablesTest, LocalGroupMembers) {
  // One principal a line: SID, account name, kind. The name may itself contain a blank, as in
  // "HOST\\Ops Alias".
  file("principals",
       "S-1-5-21-1-1-1-1001 HOST\\alice user\nS-1-5-21-1-1-1-1002 HOST\\Ops group\n"
       "S-1-5-21-1-1-1-1003 HOST\\Ops Alias alias\nS-1-5-21-1-1-1-2000 HOST\\Empty alias\n");
  // Each line is a group's SID and a member's SID. Administrators (544) gets a user, an alias,
  // Everyone (S-1-1-0) and a SID that no principal has; Users (545) gets one group.
  file("members",
       "S-1-5-32-544 S-1-5-21-1-1-1-1001\nS-1-5-32-544 S-1-5-21-1-1-1-1003\nS-1-5-32-544 S-1-1-0\n"
       "S-1-5-32-544 S-1-5-21-9-9-9-9\nS-1-5-32-545 S-1-5-21-1-1-1-1002\n");
  auto rows = sql_.rows("select * from kyv_local_group_members where group_name = 'Administrators'");
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) {
    // The name is served under two columns, group_name and groupname; the query filters by the
    // first and this reads the second.
    EXPECT_EQ(r.at("groupname"), "Administrators");
    EXPECT_EQ(r.at("group_sid"), "S-1-5-32-544");
  }
  // The indexes below rely on the rows following the order of the lines in the members file.
  EXPECT_EQ(rows[0].at("member"), "HOST\\alice");
  EXPECT_EQ(rows[0].at("member_sid"), "S-1-5-21-1-1-1-1001");
  EXPECT_EQ(rows[0].at("member_type"), "user");
  EXPECT_EQ(rows[1].at("member_type"), "") << "an alias (SID use 4)";
  EXPECT_EQ(rows[2].at("member_type"), "well_known_group");
  // A SID that resolves to no account is shown as its own text in the member column, so the
  // membership is not lost.
  EXPECT_EQ(rows[3].at("member"), "S-1-5-21-9-9-9-9");
  EXPECT_EQ(rows[3].at("member_type"), "unknown");
  EXPECT_TRUE(sql_.rows("select * from kyv_local_group_members where group_name = 'Empty'").empty())
      << "a group without members has no row";
  EXPECT_EQ(sql_.rows("select * from kyv_local_group_members where group_name = 'Users'").at(0).at("member_type"),
            "group");

  // Failing to list one group's members costs no other rows: that group gets a row with the code
  // in member_type and no member. Code 5 is access denied.
  platform::failAuthzCall(platform::authzCall::netLocalGroupGetMembers, 1);
  auto failed = sql_.rows("select * from kyv_local_group_members");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].at("member_type"), "error:5");
  EXPECT_EQ(failed[0].at("member"), "");
  // Without the list of groups there is nothing to report, so this failure ends the query instead
  // of becoming a row.
  platform::failAuthzCall(platform::authzCall::netLocalGroupEnum, 1);
  auto refused = sql_.query("select * from kyv_local_group_members");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("NetLocalGroupEnum: 5"), std::string::npos) << refused.error().text();
}

TEST_F(SystemTablesTest, DefenderStatus) {
  platform::testutil::systemFakes fakes;
  // "Extra" is a property the table does not know and must ignore. RealTimeProtectionEnabled is
  // false, so its column stays at the default 0 and is missing from the expected differences.
  const std::string good =
      R"({"AMServiceEnabled":true,"AntivirusEnabled":true,"RealTimeProtectionEnabled":false,"NISEnabled":true,)"
      R"("IsTamperProtected":true,"AntivirusSignatureVersion":"1.401.12.0","AntivirusSignatureAge":2,)"
      R"("AMEngineVersion":"1.1.24","AMProductVersion":"4.18.2","QuickScanAge":5,"Extra":[1]})";
  // Has an age of 0 and no QuickScanAge. In a parsed answer both end as 0, while -1 remains only
  // when there was no usable answer.
  const std::string noScan = R"({"AntivirusEnabled":true,"AntivirusSignatureAge":0})";
  struct tc {
    std::string name, answer;
    std::map<std::string, std::string> want;  // columns that differ from the defaults
    std::string errorStarts = "";
  };
  // An answer is JSON whose stdout is a string, so the inner document is serialized once more to
  // escape its quotes. The failing cases fix where the error comes from: trimmed standard error,
  // the same cut to 300 bytes, the exit status when standard error is empty, or the parser when
  // the run succeeded with unusable output.
  std::vector<tc> cases = {
      {"answer",
       R"({"stdout":)" + boost::json::serialize(boost::json::value(good)) + "}",
       {{"available", "1"},
        {"antivirus_enabled", "1"},
        {"am_service_enabled", "1"},
        {"nis_enabled", "1"},
        {"tamper_protected", "1"},
        {"signature_version", "1.401.12.0"},
        {"signature_age_days", "2"},
        {"engine_version", "1.1.24"},
        {"product_version", "4.18.2"},
        {"quick_scan_age_days", "5"}}},
      {"no QuickScanAge",
       R"({"stdout":)" + boost::json::serialize(boost::json::value(noScan)) + "}",
       {{"available", "1"}, {"antivirus_enabled", "1"}, {"signature_age_days", "0"}, {"quick_scan_age_days", "0"}}},
      {"exit 1, message with blanks",
       R"({"stderr":"  Get-MpComputerStatus: failed 0x800106ba \r\n","exit":1})",
       {{"error", "Get-MpComputerStatus: failed 0x800106ba"}}},
      {"500 bytes of standard error",
       R"({"stderr":")" + std::string(500, 'e') + R"(","exit":1})",
       {{"error", std::string(300, 'e')}}},
      {"exit 2 without standard error", R"({"exit":2})", {{"error", "exit status 2"}}},
      {"empty output", R"({"stdout":""})", {}, "parse: "},
      {"not an object", R"({"stdout":"[1,2]"})", {}, "parse: "},
  };
  // The row of a run that gave nothing: flags 0, texts empty and ages -1, which cannot be mistaken
  // for an age of zero days.
  const std::map<std::string, std::string> defaults = {
      {"available", "0"},     {"antivirus_enabled", "0"}, {"real_time_protection", "0"}, {"am_service_enabled", "0"},
      {"nis_enabled", "0"},   {"tamper_protected", "0"},  {"signature_version", ""},     {"signature_age_days", "-1"},
      {"engine_version", ""}, {"product_version", ""},    {"quick_scan_age_days", "-1"}, {"error", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.installPowerShell(R"({"answers":{"Get-MpComputerStatus":)" + c.answer + "}}");
    // The condition is true for every row, yet names a value that available does not take. The row
    // must still come back, so the table may not filter by this constraint itself.
    auto rows = sql_.rows("select * from kyv_defender_status where available = 7 or 1");
    ASSERT_EQ(rows.size(), 1u);
    auto want = defaults;
    for (const auto& [k, v] : c.want) want[k] = v;
    if (!c.errorStarts.empty()) {
      EXPECT_TRUE(rows[0].at("error").starts_with(c.errorStarts)) << rows[0].at("error");
      // The parser's wording is not fixed, only its prefix. Copying the actual text lets the
      // comparison below still check the other eleven columns.
      want["error"] = rows[0].at("error");
    }
    EXPECT_EQ(rows[0], want);
  }
  // Without PowerShell at its system path: the start's error.
  std::filesystem::remove(fakes.host("Windows/System32/WindowsPowerShell/v1.0/powershell.exe"));
  // A program that cannot be started is reported in the row too; the query itself succeeds.
  auto rows = sql_.rows("select available, error from kyv_defender_status");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("available"), "0");
  EXPECT_FALSE(rows[0].at("error").empty());
}

TEST_F(SystemTablesTest, PowerShellThatHangsIsKilledAtTheLimit) {
  platform::testutil::systemFakes fakes;
  fakes.installPowerShell(R"({"answers":{"*":{"hang":true}}})");
  // The context has no deadline of its own, so only the 300 ms limit can end this run. The "*"
  // answer covers any command.
  auto r = runPowerShell(base::context::background(), 300ms, kNetProfileCommand);
  ASSERT_TRUE(r.err);
  // The killed child wrote no standard error, so the cell falls back to the run's own error,
  // shortened by cellError.
  EXPECT_EQ(defenderRow(r).at("error"), cellError(r.err->text()));
}

TEST_F(SystemTablesTest, WindowsUpdate) {
  auto refused = sql_.query("select * from kyv_windows_update");
  ASSERT_FALSE(refused) << "without the CurrentVersion key the query fails";

  auto cv = key("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  // Values of unexpected types are turned into text: this DWORD must appear as "2022", and the
  // QWORD 0xFFFFFFFFFF below as 1099511627775, which would not fit in 32 bits.
  ASSERT_TRUE(cv.setDword("ProductName", 2022));
  ASSERT_TRUE(cv.setString("EditionID", "ServerStandard"));
  ASSERT_TRUE(cv.setValue("InstallationType", platform::regType::expandSz, platform::regStringData("Server")));
  ASSERT_TRUE(cv.setString("CurrentBuild", "20348"));
  ASSERT_TRUE(cv.setValue("DisplayVersion", platform::regType::qword, platform::regQwordData(0xFFFFFFFFFFull)));
  // The key is left without values, as its mere existence means a reboot is pending.
  key("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending");
  auto rows = sql_.rows("select * from kyv_windows_update where build = '20348'");
  ASSERT_EQ(rows.size(), 1u);
  // UBR and the last install time are not set yet. A missing number reads as "0" and a missing
  // text as "", without failing the query.
  EXPECT_EQ(rows[0], (osqext::row{{"product_name", "2022"},
                                  {"edition", "ServerStandard"},
                                  {"installation_type", "Server"},
                                  {"build", "20348"},
                                  {"ubr", "0"},
                                  {"display_version", "1099511627775"},
                                  {"last_install_success", ""},
                                  {"reboot_pending", "1"}}));

  ASSERT_TRUE(cv.setDword("UBR", 3636));
  ASSERT_TRUE(key("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\Results\\Install")
                  .setString("LastSuccessTime", "2026-12-01 03:00:00"));
  // Removing the key must turn reboot_pending back to 0 in the next query, which shows that
  // nothing is remembered from the first.
  ASSERT_TRUE(reg().deleteKey(
      rootHive::HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending"));
  rows = sql_.rows("select ubr, last_install_success, reboot_pending from kyv_windows_update");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            (osqext::row{{"ubr", "3636"}, {"last_install_success", "2026-12-01 03:00:00"}, {"reboot_pending", "0"}}));
}

TEST_F(SystemTablesTest, SQLServerInstances) {
  // Unlike the Windows Update table, a host without the SQL Server keys gives an empty result and
  // no error.
  EXPECT_TRUE(sql_.rows("select * from kyv_sqlserver_instances").empty());
  auto names = key("SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL");
  // The value's name is the instance and its data is the instance id, which names the subkey
  // holding that instance's settings.
  ASSERT_TRUE(names.setString("SQLEXPRESS", "MSSQL16.SQLEXPRESS"));
  ASSERT_TRUE(names.setString("MSSQLSERVER", "MSSQL16.MSSQLSERVER"));
  const std::string base = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQL16.SQLEXPRESS\\";
  ASSERT_TRUE(key(base + "MSSQLServer\\CurrentVersion").setString("CurrentVersion", "16.0.1000.6"));
  auto setup = key(base + "Setup");
  ASSERT_TRUE(setup.setString("PatchLevel", "16.0.4135.4"));
  ASSERT_TRUE(setup.setString("Edition", "Express Edition"));
  ASSERT_TRUE(setup.setString("SQLPath", "C:\\Program Files\\SQL\\MSSQL"));
  ASSERT_TRUE(setup.setString("SQLDataRoot", "D:\\Data"));
  ASSERT_TRUE(key(base + "MSSQLServer\\SuperSocketNetLib\\Tcp\\IPAll").setString("TcpPort", "1433"));
  ASSERT_TRUE(key(base + "MSSQLServer\\SuperSocketNetLib").setDword("ForceEncryption", 1));
  auto server = key(base + "MSSQLServer");
  ASSERT_TRUE(server.setDword("LoginMode", 2));
  ASSERT_TRUE(server.setDword("AuditLevel", 3));
  // The second instance has only these two values, so it shows what becomes of all the absent
  // ones.
  auto other = key("SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQL16.MSSQLSERVER\\MSSQLServer");
  ASSERT_TRUE(other.setDword("LoginMode", 3));
  ASSERT_TRUE(other.setDword("AuditLevel", 1));

  auto rows = sql_.rows("select * from kyv_sqlserver_instances where instance like '%'");
  ASSERT_EQ(rows.size(), 2u);
  // The order is that in which the values were set, not alphabetical. A named instance's service
  // is "MSSQL$" plus its name, and LoginMode 2 reads as "mixed", AuditLevel 3 as "all".
  EXPECT_EQ(rows[0], (osqext::row{{"instance", "SQLEXPRESS"},
                                  {"instance_id", "MSSQL16.SQLEXPRESS"},
                                  {"service", "MSSQL$SQLEXPRESS"},
                                  {"version", "16.0.1000.6"},
                                  {"patch_level", "16.0.4135.4"},
                                  {"edition", "Express Edition"},
                                  {"port", "1433"},
                                  {"data_root", "D:\\Data"},
                                  {"sql_path", "C:\\Program Files\\SQL\\MSSQL"},
                                  {"login_mode", "mixed"},
                                  {"force_encryption", "1"},
                                  {"audit_level", "all"}}));
  EXPECT_EQ(rows[1].at("service"), "MSSQLSERVER");
  // LoginMode 3 has no name in the table and gives an empty text, while AuditLevel 1 does have
  // one.
  EXPECT_EQ(rows[1].at("login_mode"), "");
  EXPECT_EQ(rows[1].at("audit_level"), "success");
  EXPECT_EQ(rows[1].at("version"), "");

  // Only the name in capitals is the default instance.
  ASSERT_TRUE(names.deleteValue("MSSQLSERVER"));
  // Windows compares value names without regard to case, so the capitalised value is deleted
  // first; otherwise this could overwrite its data and keep the old spelling.
  ASSERT_TRUE(names.setString("mssqlserver", "MSSQL16.LOWER"));
  rows = sql_.rows("select instance, service from kyv_sqlserver_instances");
  ASSERT_EQ(rows.size(), 2u);
  // No key exists for MSSQL16.LOWER, yet the instance is listed: the row depends only on the names
  // value.
  EXPECT_EQ(rows[1], (osqext::row{{"instance", "mssqlserver"}, {"service", "MSSQL$mssqlserver"}}));
}

}  // namespace
}  // namespace halvarine::agent
