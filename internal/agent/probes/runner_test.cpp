/*
 * Checks how probe commands are rendered and how runs of them end. The ProbeCommandTest cases are
 * pure: they render from the built-in catalog, or call the text tests directly, and compare
 * strings. The ProbeRunTest cases start real children: a shell script on the fake host's drive,
 * reached through a small catalog built here, with the result read back from the host's emitted
 * observations. Time limits and slot waits are driven by the fake clock, so those tests run the
 * probe on a second thread and move the clock only once that thread is known to be waiting.
 * SystemRoot and the probe concurrency belong to the whole process, so tests that change them
 * affect whatever runs after.
 */
#include "internal/agent/probes/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <thread>

#include "internal/agent/core/probeslots.h"
#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/probes/probes_testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Spelled out here and not taken from kPowerShellPreamble, so a change to the header's text fails
// the snapshots until this copy is changed as well.
const std::string kPreamble =
    "try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch {}; "
    "try { $Host.UI.RawUI.BufferSize = New-Object Management.Automation.Host.Size(4096, 50) } catch {}; ";

// The expected path both with SystemRoot set to C:\Windows and with it unset.
const std::string kPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// One rendering: the probe's id, its parameters as JSON, and the exact program and arguments
// expected. An empty program is the right answer for the "bin." probes, even where arguments are
// rendered.
struct argvCase {
  std::string probe;
  std::string params;
  std::string program;
  std::vector<std::string> args;
};

// The whole command is a single argument, at index 3; the checks on args.at(3) below depend on
// that position.
std::vector<std::string> ps(const std::string& command) {
  return {"-NoProfile", "-NonInteractive", "-Command", kPreamble + command};
}

// The order matters: the table needs SystemRoot set so that the paths expand, and the last two
// checks need it unset.
TEST(ProbeCommandTest, ArgvSnapshots) {
  ::setenv("SystemRoot", "C:\\Windows", 1);
  // The literals use the delimiter j because a filter such as "(cn=a)" contains a parenthesis
  // followed by a quote, which would end a plain raw string early. The two Get-ADUser rows at the
  // top show that leaving out "props" drops the whole -Properties part and not just its value.
  const argvCase cases[] = {
      {"win.cmdlet_settings", R"j({"cmdlet":"Get-VM | Get-VMSecurity"})j", kPowerShell,
       ps("Get-VM | Get-VMSecurity | Format-List *")},
      {"win.ad_query", R"j({"cmdlet":"Get-ADUser","filter":"(cn=a)"})j", kPowerShell,
       ps("Get-ADUser -LDAPFilter '(cn=a)'")},
      {"win.ad_query", R"j({"cmdlet":"Get-ADUser","filter":"(cn=a)","props":"cn,mail"})j", kPowerShell,
       ps("Get-ADUser -LDAPFilter '(cn=a)' -Properties ('cn,mail' -split ',')")},
      // A quote of any of PowerShell's kinds is doubled, so the value stays one string.
      {"win.ad_query", R"j({"cmdlet":"Get-ADObject","filter":"(cn=a’;calc;’)"})j", kPowerShell,
       ps("Get-ADObject -LDAPFilter '(cn=a’’;calc;’’)'")},
      {"win.ad_query", R"j({"cmdlet":"Get-ADObject","filter":"(cn=a'‘‚‛)"})j", kPowerShell,
       ps("Get-ADObject -LDAPFilter '(cn=a''‘‘‚‚‛‛)'")},
      // An inserted value is never read again for placeholders.
      {"win.ad_query", R"j({"cmdlet":"Get-ADUser","filter":"(cn={props})"})j", kPowerShell,
       ps("Get-ADUser -LDAPFilter '(cn={props})'")},
      {"win.ad_query", R"j({"cmdlet":"Get-ADUser","filter":"(cn={props})","props":"cn"})j", kPowerShell,
       ps("Get-ADUser -LDAPFilter '(cn={props})' -Properties ('cn' -split ',')")},
      {"win.cim_instance", R"j({"class":"Win32_UserAccount","filter":"Name = 'x'"})j", kPowerShell,
       ps("Get-CimInstance -ClassName Win32_UserAccount -Filter 'Name = ''x''' | Format-List *")},
      {"win.cim_instance",
       R"j({"namespace":"root/cimv2/TerminalServices","class":"Win32_TerminalServiceSetting","filter":"ServerName LIKE '%'","method":"GetGracePeriodDays"})j",
       kPowerShell,
       ps("Get-CimInstance -Namespace root/cimv2/TerminalServices -ClassName Win32_TerminalServiceSetting -Filter "
          "'ServerName LIKE ''%''' | Invoke-CimMethod -MethodName GetGracePeriodDays | Format-List *")},
      {"win.file_version", R"j({"path":"C:\\data\\it's.dll"})j", kPowerShell,
       ps("(Get-Item -LiteralPath 'C:\\data\\it''s.dll').VersionInfo | Format-List *")},
      {"win.feature", R"j({"name":"Web-*"})j", kPowerShell, ps("Get-WindowsFeature -Name 'Web-*' | Format-List *")},
      {"win.adfs_endpoint", R"j({"path":"/adfs/ls"})j", kPowerShell,
       ps("Get-AdfsEndpoint -AddressPath '/adfs/ls' | Format-List *")},
      {"win.wsman_item", R"j({"path":"WSMan:\\localhost\\Service\\Auth"})j", kPowerShell,
       ps("Get-Item 'WSMan:\\localhost\\Service\\Auth' | Format-List *")},
      {"win.sharepoint_settings", R"j({"query":"Get-SPFarm | Select-Object BuildVersion, Status"})j", kPowerShell,
       ps("Add-PSSnapin Microsoft.SharePoint.PowerShell -ErrorAction Stop; Get-SPFarm | Select-Object BuildVersion, "
          "Status | Format-List *")},
      {"win.wevtutil_gl",
       R"j({"channel":"Microsoft-Windows-PowerShell/Operational"})j",
       "C:\\Windows\\System32\\wevtutil.exe",
       {"gl", "Microsoft-Windows-PowerShell/Operational"}},
      {"win.w32tm_status", "{}", "C:\\Windows\\System32\\w32tm.exe", {"/query", "/status"}},
      {"bin.version", "{}", "", {}},
      {"bin.version", R"j({"flag":"--version","stream":"stderr"})j", "", {"--version"}},
      {"bin.mysqld_defaults", "{}", "", {"--no-defaults", "--verbose", "--help"}},
      {"bin.tomcat_server_info", R"j({"path":"C:\\t\\catalina.jar"})j", "", {}},
  };
  // Each command is compared whole, so a changed space or quote in a template shows up here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe + " " + c.params);
    auto cmd = probeCommand(probesByID().at(c.probe), bj::parse(c.params).as_object());
    ASSERT_TRUE(cmd) << cmd.error().text();
    EXPECT_EQ(cmd->program, c.program);
    EXPECT_EQ(cmd->args, c.args);
  }
  // Only the start and end of these longer scripts are pinned: the start shows where the group
  // name is inserted as a quoted string, the end which columns are listed. The middle can change
  // without touching the test.
  auto group = probeCommand(probesByID().at("win.local_group_members"),
                            bj::parse(R"({"group":"Remote Desktop Users"})").as_object());
  ASSERT_TRUE(group);
  EXPECT_THAT(group->args.at(3), ::testing::StartsWith(kPreamble + "$g = 'Remote Desktop Users'; "));
  EXPECT_THAT(group->args.at(3), ::testing::EndsWith("| Format-List Name, SID, ObjectClass, PrincipalSource, error"));
  auto tasks = probeCommand(probesByID().at("win.scheduled_tasks"), {});
  ASSERT_TRUE(tasks);
  EXPECT_THAT(tasks->args.at(3), ::testing::EndsWith("} } | Format-List *"));

  ::unsetenv("SystemRoot");
  // With SystemRoot unset the variable stays in the path as text, and rendering must fail instead
  // of handing on a path that is not absolute.
  auto noRoot = probeCommand(probesByID().at("win.wevtutil_gl"), bj::parse(R"({"channel":"System"})").as_object());
  ASSERT_FALSE(noRoot);
  // The message quotes the path with its backslashes escaped, so each one appears twice in the
  // text and four times in this literal.
  EXPECT_EQ(noRoot.error().text(), "probe exe \"%SystemRoot%\\\\System32\\\\wevtutil.exe\" is not an absolute path");
  // PowerShell is looked for in the system folder, C:\Windows without SystemRoot.
  auto psNoRoot = probeCommand(probesByID().at("win.feature"), bj::parse(R"({"name":"x"})").as_object());
  ASSERT_TRUE(psNoRoot);
  EXPECT_EQ(psNoRoot->program, kPowerShell);
}

// The same value is rendered twice, as a bare argument and as PowerShell source, because only the
// second needs quotes and $true or $false.
TEST(ProbeCommandTest, ArgumentTexts) {
  probeParam text;
  text.type = "string";
  probeParam en;
  en.type = "enum";
  // p points at one of the two locals above, which outlive the table.
  struct argCase {
    const probeParam* p;
    std::string json;
    std::string plain, quoted;
  };
  // Fractions are cut toward zero, so -2.5 gives -2 and not -3. An enum value stays unquoted even
  // in quoted mode, which lets a pipeline from the catalog's list run as code, while a string is
  // always quoted. Null and arrays count as an empty string, which in quoted mode is still written
  // as '' so that the argument keeps its place.
  const argCase cases[] = {
      {&text, "true", "true", "$true"},
      {&text, "false", "false", "$false"},
      {&text, "3", "3", "3"},
      {&text, "3.7", "3", "3"},
      {&text, "-2.5", "-2", "-2"},
      {&text, "\"it's\"", "it's", "'it''s'"},
      {&text, "\"\"", "", "''"},
      {&en, "\"Get-VM | Get-VMSecurity\"", "Get-VM | Get-VMSecurity", "Get-VM | Get-VMSecurity"},
      {&text, "null", "", "''"},
      {&text, "[1]", "", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = bj::parse(c.json);
    EXPECT_EQ(probeArg(c.p, v, false), c.plain);
    EXPECT_EQ(probeArg(c.p, v, true), c.quoted);
  }
}

// packageNotInstalled wants the sentence to be all there is in a stream, apart from blanks around
// it: a line before it, or words after it, make it false. Either stream will do. For PowerShell,
// "ObjectNotFound" alone means a missing object, not a missing command.
TEST(ProbeCommandTest, OutputTests) {
  EXPECT_TRUE(packageNotInstalled("package foo is not installed\n", ""));
  EXPECT_TRUE(packageNotInstalled("", "  package foo is not installed  "));
  EXPECT_FALSE(packageNotInstalled("a\npackage foo is not installed", ""));
  EXPECT_FALSE(packageNotInstalled("foo is not installed, but bar is", ""));
  EXPECT_TRUE(psCommandNotFound("+ FullyQualifiedErrorId : CommandNotFoundException"));
  EXPECT_TRUE(psCommandNotFound("FullyQualifiedErrorId : AddPSSnapInRead,Microsoft.PowerShell.Commands"));
  EXPECT_FALSE(psCommandNotFound("ObjectNotFound"));
  for (const char* t : {"ObjectNotFound", "ItemNotFoundException", "HRESULT 0x800708AC", "0x80070560"}) {
    EXPECT_TRUE(psObjectNotFound(t)) << t;
  }
  EXPECT_FALSE(psObjectNotFound("Access is denied"));
}

// A program of the test's own, on its drive, that acts as its first argument says.
constexpr const char* kFakeProgram = R"sh(#!/bin/sh
case "$1" in
  ok) printf 'Name : a\r\nPassword : Winter2026!\r\n\r\nName : b\r\n' ;;
  notinstalled) echo "package foo is not installed"; exit 1 ;;
  cmdnotfound)
    echo "Get-Nothing : The term 'Get-Nothing' is not recognized as the name of a cmdlet" >&2
    echo "    + CategoryInfo          : ObjectNotFound: (Get-Nothing:String) [], CommandNotFoundException" >&2
    exit 1 ;;
  itemnotfound) echo "Get-Item : Cannot find path 'X' because it does not exist. ItemNotFoundException" >&2 ;;
  othererror) echo "Get-Item : The RPC server is unavailable." >&2 ;;
  big) head -c 2000000 /dev/zero | tr '\000' 'a' ;;
  slow) echo "Partial : yes"; : > "$2"; exec sleep 600 ;;
  exit3) echo "Name : a"; echo "it broke" >&2; exit 3 ;;
  exit100) echo "Name : a"; exit 100 ;;
  exit100quiet) echo "only this" >&2; exit 100 ;;
  toerr) echo "tool 1.2" >&2 ;;
esac
)sh";

// Builds a catalog of three probes that share one program and differ in id, format and byte cap.
// The exe must already be escaped for JSON, as it is pasted in as it stands.
std::string testCatalogDoc(const std::string& exe) {
  // The 1000 ms limit is what the time-out test runs into. Exit codes 0, 1 and 100 are accepted,
  // so the script's exit 3 is the one that counts as a failure by its code. The marker parameter
  // is optional and is used only by the "slow" mode.
  std::string probe = R"({"probe_id":"PID","platform":["windows"],"exe":"EXE","argv":["{mode}","{marker}"],
    "params":{"mode":{"type":"string","required":true},"marker":{"type":"string"},"stream":{"type":"enum","values":["stdout","stderr"]}},
    "output":{"max_bytes":MAX,"timeout_ms":1000,"streams":["stdout"],"format":"FORMAT","ok_exit":[0,1,100]},"review":"test"})";
  // Each token is replaced once, at its first occurrence, so an inserted value must not contain a
  // token that is replaced after it.
  auto make = [&](std::string id, std::string format, std::string max) {
    std::string p = probe;
    p.replace(p.find("PID"), 3, id);
    p.replace(p.find("EXE"), 3, exe);
    p.replace(p.find("MAX"), 3, max);
    p.replace(p.find("FORMAT"), 6, format);
    return p;
  };
  // A cap of 0 and one of 5000000 are both there on purpose for the output cap test: each must end
  // up as 1 MiB.
  return R"({"schema":"kyv.probe-catalog.v1","version":2,"probes":[)" + make("t.rows", "keyvalue", "0") + "," +
         make("t.text", "text", "5000000") + "," + make("t.missing", "keyvalue", "100") + "]}";
}

// Every test gets its own host, drive and catalog, so emitted observations and revisions start
// empty each time.
class ProbeRunTest : public ::testing::Test {
 protected:
  // The script has to be on the drive and executable before a run, since the probe starts it as a
  // real program.
  void SetUp() override {
    host_.drive().write("bin/fake", kFakeProgram);
    ::chmod(host_.drive().host("bin/fake").c_str(), 0755);
    // The catalog holds the Windows form of the path, and its backslashes are doubled because the
    // path goes into a JSON string: bin\fake becomes bin\\fake.
    std::string exe = host_.drive().win("bin\\fake");
    std::string escaped;
    for (char c : exe) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    auto c = parseProbes(testCatalogDoc(escaped));
    ASSERT_TRUE(c) << c.error().text();
    catalog_ = std::move(*c);
    // The third probe's program is missing.
    catalog_.at("t.missing").exe = host_.drive().win("bin\\none");
  }
  // The slot count is shared by the process; without this, the limit of 1 set by SlotWaits would
  // carry over into later tests.
  void TearDown() override { setProbeConcurrency(2); }

  // The item id depends on the probe alone, so two runs of one probe with different modes share a
  // revision key. The revision test relies on this.
  planItem item(const std::string& probe, const std::string& params) {
    return testutil::probeItem("probe-" + probe, probe, bj::parse(params).as_object());
  }
  // Runs on the calling thread and returns the last observation emitted. Use it only for runs that
  // emit one: back() on an empty list is undefined. Copy what you need before the next run, as the
  // reference points into the host's list.
  const observationV2& run(const std::string& probe, const std::string& params) {
    runProbe(host_, base::context::background(), item(probe, params), grants_, catalog_);
    return host_.emitted.back();
  }

  testutil::fakeFileHost host_;
  grant::Set grants_ = testutil::grantsOf({});
  probeCatalog catalog_;
};

TEST_F(ProbeRunTest, Outcomes) {
  // An empty exitCode means the data must have no "exit_code" at all, because the program never
  // started.
  struct outcomeCase {
    std::string probe, params;
    std::string status, reason;
    std::vector<std::string> errors;  // substrings, one per error
    std::optional<int64_t> exitCode;
  };
  // The exit code alone does not settle the status. "notinstalled" exits with an accepted 1 but
  // its text makes it not_found; "itemnotfound" and "othererror" exit with 0, yet with nothing on
  // stdout their stderr makes them errors. Exit 3 with a row on stdout is partial, while exit 100
  // is ok with output and an error without it.
  const outcomeCase cases[] = {
      {"t.rows", R"({"mode":"ok"})", "ok", "", {}, 0},
      {"t.rows", R"({"mode":"notinstalled"})", "error", "not_found", {"package foo is not installed"}, 1},
      {"t.rows", R"({"mode":"cmdnotfound"})", "error", "not_found", {"CommandNotFoundException"}, 1},
      {"t.rows", R"({"mode":"itemnotfound"})", "error", "not_found", {"ItemNotFoundException"}, 0},
      {"t.rows", R"({"mode":"othererror"})", "error", "source_unreadable", {"The RPC server is unavailable."}, 0},
      {"t.rows", R"({"mode":"exit3"})", "partial", "source_unreadable", {"it broke"}, 3},
      {"t.rows", R"({"mode":"exit100"})", "ok", "", {}, 100},
      {"t.rows", R"({"mode":"exit100quiet"})", "error", "source_unreadable", {"only this"}, 100},
      {"t.missing", R"({"mode":"ok"})", "error", "not_found", {"no such file"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe + " " + c.params);
    const auto& o = run(c.probe, c.params);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.reasonCode, c.reason);
    // Asserted, not expected, because the loop below indexes both lists by the same i.
    ASSERT_EQ(o.errors.size(), c.errors.size()) << ::testing::PrintToString(o.errors);
    for (size_t i = 0; i < c.errors.size(); ++i) EXPECT_THAT(o.errors[i], HasSubstr(c.errors[i]));
    ASSERT_TRUE(o.data && o.data->is_object());
    const auto& d = o.data->as_object();
    if (c.exitCode) {
      EXPECT_EQ(d.at("exit_code").as_int64(), *c.exitCode);
    } else {
      EXPECT_FALSE(d.contains("exit_code"));
    }
    // The rows are present as an array even when the run failed, so readers of the data need no
    // special case for these errors.
    EXPECT_TRUE(d.at("rows").is_array());
    EXPECT_EQ(o.source.probeId, c.probe);
    EXPECT_EQ(o.confirmedAt, o.collectedAt);
  }
}

// The "ok" output uses CRLF line ends and a blank line between records, so two rows with clean
// values also show that both are handled.
TEST_F(ProbeRunTest, RowsAreMaskedAndRevisionsFollowTheRawOutput) {
  const auto& first = run("t.rows", R"({"mode":"ok"})");
  const auto& rows = first.data->as_object().at("rows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].as_object().at("Name").as_string(), "a");
  // The key must survive and only its value be masked; at() would throw if the whole field had
  // been dropped.
  EXPECT_THAT(std::string(rows[0].as_object().at("Password").as_string()), ::testing::Not(HasSubstr("Winter2026")));
  EXPECT_EQ(rows[1].as_object().at("Name").as_string(), "b");
  // Copies, so that the comparisons after further runs do not depend on the first reference.
  auto rev = first.data->as_object().at("revision");
  auto at = first.data->as_object().at("changed_at");
  // Time moves on, so an unchanged "changed_at" proves that the first-seen time is kept and not
  // taken anew at each run.
  host_.fakeClock().advance(std::chrono::minutes(5));
  const auto& again = run("t.rows", R"({"mode":"ok"})");
  EXPECT_EQ(again.data->as_object().at("revision"), rev);
  EXPECT_EQ(again.data->as_object().at("changed_at"), at);
  // The same item with another output: a new revision, changed now.
  const auto& changed = run("t.rows", R"({"mode":"exit100"})");
  EXPECT_EQ(changed.data->as_object().at("revision").as_int64(), rev.as_int64() + 1);
  EXPECT_NE(changed.data->as_object().at("changed_at"), at);
}

// For the text format the chosen stream is stored under "stdout", even when it was stderr that was
// read.
TEST_F(ProbeRunTest, TextStreamsAndTheOutputCap) {
  const auto& toErr = run("t.text", R"({"mode":"toerr","stream":"stderr"})");
  EXPECT_EQ(toErr.status, "ok");
  EXPECT_EQ(toErr.data->as_object().at("stdout").as_string(), "tool 1.2\n");
  // An empty chosen stream falls back to the other.
  const auto& fallback = run("t.text", R"({"mode":"exit100","stream":"stderr"})");
  EXPECT_EQ(fallback.data->as_object().at("stdout").as_string(), "Name : a\n");
  // A catalog cap above 1 MiB is 1 MiB, and so is one of 0.
  for (const char* probe : {"t.text", "t.rows"}) {
    SCOPED_TRACE(probe);
    // The script writes 2,000,000 bytes, well over the 1,048,576 that are kept, so the run is cut
    // off and reported as partial.
    const auto& big = run(probe, R"({"mode":"big"})");
    EXPECT_EQ(big.status, "partial");
    EXPECT_EQ(big.reasonCode, "quota_exceeded");
    EXPECT_TRUE(big.data->as_object().at("truncated").as_bool());
    ASSERT_FALSE(host_.limits.back().empty());
    EXPECT_EQ(host_.limits.back()[0].kind, "bytes");
    // The limit reported is the one in force, not the catalog's 5000000 or 0.
    EXPECT_EQ(host_.limits.back()[0].limit, 1048576);
  }
  EXPECT_EQ(run("t.text", R"({"mode":"big"})").data->as_object().at("stdout").as_string().size(), 1048576u);
}

// The child is real but its time limit runs on the fake clock, so the test must know the output is
// written before it moves the clock.
TEST_F(ProbeRunTest, ATimeOutKeepsTheOutput) {
  auto ctx = base::context::background(host_.fakeClock());
  std::string marker = host_.drive().host("started");
  // The script prints its line first and creates the marker after it, so once the marker exists
  // the partial output is there to be kept.
  auto it = item("t.rows", R"({"mode":"slow","marker":")" + marker + R"("})");
  std::thread runner([&] { runProbe(host_, ctx, it, grants_, catalog_); });
  // Polls in real time, at most 6000 times 10 ms, or one minute; the fake clock does not help
  // here, as the child runs outside it.
  for (int i = 0; i < 6000 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(marker));
  // Two seconds is past the probe's limit of 1000 ms, which the error text gives as 1s.
  host_.fakeClock().advance(std::chrono::seconds(2));
  runner.join();
  // The emitted list is read only after the join, when the runner thread no longer writes to it.
  ASSERT_EQ(host_.emitted.size(), 1u);
  const auto& o = host_.emitted[0];
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "source_unreadable");
  EXPECT_THAT(o.errors, ElementsAre("timeout after 1s"));
  const auto& d = o.data->as_object();
  // A child stopped by the time limit has no exit code of its own and is reported as -1.
  EXPECT_EQ(d.at("exit_code").as_int64(), -1);
  EXPECT_TRUE(d.at("timed_out").as_bool());
  EXPECT_EQ(d.at("rows").as_array().at(0).as_object().at("Partial").as_string(), "yes");
}

// The only slot is held for the whole test, so neither run can start its child and both end inside
// the wait.
TEST_F(ProbeRunTest, SlotWaits) {
  setProbeConcurrency(1);
  auto held = acquireProbeSlot(base::context::background(), std::chrono::seconds(1));
  ASSERT_TRUE(held);
  // A cancelled wait emits nothing.
  {
    auto [ctx, cancel] = base::context::withCancel(base::context::background(host_.fakeClock()));
    auto it = item("t.rows", R"({"mode":"ok"})");
    // The pending count is taken before the thread starts. One more timer means the run has
    // reached its wait, so the cancel hits a waiting run and not one that has yet to begin.
    size_t before = host_.fakeClock().pending();
    std::thread runner([&, c = ctx] { runProbe(host_, c, it, grants_, catalog_); });
    ASSERT_TRUE(host_.fakeClock().waitForPending(before + 1));
    cancel();
    runner.join();
    EXPECT_TRUE(host_.emitted.empty());
  }
  // A wait that runs out: the item's interval, at least 60 s.
  {
    auto ctx = base::context::background(host_.fakeClock());
    auto it = item("t.rows", R"({"mode":"ok"})");
    // An interval of 30 s is below the floor, so the wait is 60 s; the clock is then moved 61 s to
    // pass it.
    it.schedule.interval_s = 30;
    size_t before = host_.fakeClock().pending();
    std::thread runner([&] { runProbe(host_, ctx, it, grants_, catalog_); });
    ASSERT_TRUE(host_.fakeClock().waitForPending(before + 1));
    host_.fakeClock().advance(std::chrono::seconds(61));
    runner.join();
    ASSERT_EQ(host_.emitted.size(), 1u);
    const auto& o = host_.emitted[0];
    EXPECT_EQ(o.status, "error");
    EXPECT_EQ(o.reasonCode, "source_unreadable");
    EXPECT_THAT(o.errors, ElementsAre("timeout after 1m0s waiting to start: 1 probe commands already running "
                                      "(probe_concurrency 1)"));
    // No rows and no exit code: the command never ran, so the flag is all the data there is.
    EXPECT_EQ(bj::serialize(*o.data), R"({"timed_out":true})");
    auto warn = host_.sink->grep("PROBE_QUEUE_TIMEOUT");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_THAT(warn[0], HasSubstr("wait=1m0s"));
    EXPECT_THAT(warn[0], HasSubstr("limit=1"));
  }
  (*held)();
}

// An id that is not in the catalog still ends in one observation, with a reason but no error text.
// Data may be absent or a JSON null; the test accepts both.
TEST_F(ProbeRunTest, UnknownProbes) {
  const auto& unknown = run("t.nothing", "{}");
  EXPECT_EQ(unknown.status, "error");
  EXPECT_EQ(unknown.reasonCode, "capability_missing");
  EXPECT_TRUE(unknown.errors.empty());
  EXPECT_TRUE(!unknown.data || unknown.data->is_null());
}

}  // namespace
}  // namespace halvarine::agent
