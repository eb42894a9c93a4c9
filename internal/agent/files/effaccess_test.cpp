/*
 * Runs the effective-access item from end to end on a fake host: a test stores files with
 * descriptors on drive T:, runs one item and compares the status, reason and data of the emitted
 * observation. The fixture holds the host, the authorization engine and a grant for one folder,
 * and its helpers create files, build items and run them. Two answer forms are covered: a flat one
 * for a single path without a pattern, and one with rows for patterns or several paths. Two
 * further tests call the verdict function and the pattern expansion directly, and one case swaps
 * in another evaluator.
 */
#include "internal/agent/files/effaccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/agent/files/json_testutil.h"
#include "internal/agent/registry/registry_testutil.h"
#include "internal/platform/authz.h"
#include "internal/platform/paths.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testutil::grantsOf;

class EffectiveAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One account besides the built-in names: its SID, its name and its kind. The same SID owns
    // the locked files of later tests, and the name is looked up as "host\alice", so in another
    // case than it is stored here.
    std::ofstream(platform::platformFile("principals")) << "S-1-5-21-7-7-7-1001 HOST\\alice user\n";
    fs::create_directories(host_.drive().host("app/conf"));
    fs::create_directories(host_.drive().host("outside"));
  }

  // A file of drive T: with its stored descriptor (none when empty).
  void file(const std::string& rel, const std::string& sddl = "") {
    std::ofstream(host_.drive().host(rel)) << "x";
    // The host's file system takes slashes and the descriptor call takes the drive form:
    // app/conf/a.ini becomes T:\app\conf\a.ini.
    std::string win = "T:\\" + rel;
    std::replace(win.begin(), win.end(), '/', '\\');
    if (!sddl.empty()) {
      // A failed ASSERT leaves this helper only; the test that called it goes on.
      ASSERT_TRUE(platform::setFileSDDL(win, sddl));
    }
  }

  // With ops left empty the item names no operations, and the answer then covers read, write,
  // execute and delete, as the single-file test expects.
  planItem item(std::string principal, std::vector<std::string> paths, std::vector<std::string> ops = {}) {
    planItem it = testutil::metaItem("ea-1", std::move(paths));
    it.kind = "effective_access";
    it.principal = std::move(principal);
    it.operations = std::move(ops);
    return it;
  }

  // Every run has to emit exactly one observation, refusals and failures included, so the count is
  // compared before and after. The observation is returned as a copy, which stays valid when later
  // runs make the list grow.
  observationV2 run(const planItem& it, const grant::Set& grants) {
    size_t before = host_.emitted.size();
    runEffectiveAccess(host_, engine_, base::context::background(host_.clock()), it, grants);
    EXPECT_EQ(host_.emitted.size(), before + 1);
    return host_.emitted.back();
  }

  // The result refers into the observation, so callers keep that alive while they read. It also
  // needs data to be present, which the refusal tests do not assume.
  static const bj::object& data(const observationV2& o) { return o.data->as_object(); }

  // Members are built in the order of declaration: host_ has to come before engine_, whose
  // initialiser takes the host's clock.
  testutil::fakeFileHost host_;
  testutil::systemToken system_;
  authzEngine engine_{host_.fakeClock()};
  // Covers T:\app alone, which leaves T:\outside beyond the publisher's roots for the link test.
  grant::Set all_ = grantsOf({"T:\\app"});
};

// The masks are Windows file rights. 0x21 is 0x20 (execute) plus 0x1 (read data), so just those
// two operations are allowed; 0x1F01FE is full access without the lowest bit, and that one missing
// bit is enough to deny "full".
TEST(AccessVerdicts, OperationsByTheirBits) {
  struct testCase {
    uint32_t granted;
    std::vector<std::string> ops;
    bj::object want;
  } cases[] = {
      {0x21,
       {"read", "write", "execute", "delete", "delete_child", "write_dacl", "write_owner"},
       {{"read", "allow"},
        {"write", "deny"},
        {"execute", "allow"},
        {"delete", "deny"},
        {"delete_child", "deny"},
        {"write_dacl", "deny"},
        {"write_owner", "deny"}}},
      // Write needs both write data and append data.
      {0x2, {"write"}, {{"write", "deny"}}},
      {0x6, {"write"}, {{"write", "allow"}}},
      // Names are matched exactly, and a name given twice is answered once.
      {0x1F01FF,
       {"Read", "READ", "read", "read", "full"},
       {{"Read", "unknown"}, {"READ", "unknown"}, {"read", "allow"}, {"full", "allow"}}},
      {0x1F01FE, {"full"}, {{"full", "deny"}}},
  };
  // The mask tells the failing case apart; it prints in decimal, so 0x21 shows as 33.
  for (const auto& c : cases) EXPECT_EQ(accessVerdicts(c.granted, c.ops), c.want) << c.granted;
}

// FR for BU (the Users group) is 0x00120089. That holds the read bit 0x1, but neither 0x6 for
// write, 0x20 for execute nor 0x10000 for delete, hence one allow and three denies.
TEST_F(EffectiveAccessTest, OneFileInTheSingleFileForm) {
  file("app/conf/backup.ini", "O:BAG:SYD:(A;;FR;;;BU)(A;;FA;;;SY)");
  const auto& o = run(item("Users", {"T:\\app\\conf\\backup.ini"}), all_);
  EXPECT_EQ(o.status, "ok");
  EXPECT_EQ(o.reasonCode, "");
  EXPECT_EQ(o.subject->principal, "Users");
  EXPECT_EQ(o.subject->resource, "T:\\app\\conf\\backup.ini");
  EXPECT_EQ(data(o),
            (bj::object{{"method", "authz_access_check"},
                        {"resource", "T:\\app\\conf\\backup.ini"},
                        {"operations", {{"read", "allow"}, {"write", "deny"}, {"execute", "deny"}, {"delete", "deny"}}},
                        {"granted_mask", "0x00120089"},
                        {"principal_domain", "BUILTIN"},
                        {"logon_groups", {"S-1-1-0"}}}));

  // SYSTEM has nothing added to its context.
  const auto& system = run(item("SYSTEM", {"T:\\app\\conf\\backup.ini"}, {"read"}), all_);
  // The operations asked for replace the default four, so a single verdict comes back.
  EXPECT_EQ(data(system).at("operations"), (bj::object{{"read", "allow"}}));
  EXPECT_FALSE(data(system).contains("logon_groups"));
  // Refused everything: still the single-file form, the mask in eight digits.
  const auto& none = run(item("host\\alice", {"T:\\app\\conf\\backup.ini"}, {"read", "write"}), all_);
  EXPECT_EQ(none.status, "ok");
  // The descriptor names Users and SYSTEM only. Neither alice's own SID nor the two added ones,
  // Everyone (S-1-1-0) and Authenticated Users (S-1-5-11), match an entry, so the mask is zero;
  // that is an answer, not a failure.
  EXPECT_EQ(data(none), (bj::object{{"method", "authz_access_check"},
                                    {"resource", "T:\\app\\conf\\backup.ini"},
                                    {"operations", {{"read", "deny"}, {"write", "deny"}}},
                                    {"granted_mask", "0x00000000"},
                                    {"principal_domain", "HOST"},
                                    {"logon_groups", {"S-1-1-0", "S-1-5-11"}}}));
}

// A path that names nothing is not an error. It goes to "missing" in the text the item used, be it
// a plain path or a pattern, and the status stays ok.
TEST_F(EffectiveAccessTest, RowsMissingPathsAndPatterns) {
  file("app/conf/a.ini", "O:BAD:(A;;FA;;;WD)");
  file("app/conf/B.INI", "O:BAD:(A;;FR;;;WD)");
  const auto& o = run(item("Users", {"T:\\app\\conf\\*.ini", "T:\\app\\gone.ini", "T:\\app\\*.none"}, {"read"}), all_);
  EXPECT_EQ(o.status, "ok");
  const auto& d = data(o);
  EXPECT_EQ(d.at("paths"), (bj::array{"T:\\app\\conf\\*.ini", "T:\\app\\gone.ini", "T:\\app\\*.none"}));
  EXPECT_EQ(d.at("matched"), 2);
  EXPECT_EQ(d.at("missing"), (bj::array{"T:\\app\\gone.ini", "T:\\app\\*.none"}));
  const auto& rows = d.at("rows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // Sorted by bytes: B.INI before a.ini.
  EXPECT_EQ(rows[0].as_object(), (bj::object{{"principal", "Users"},
                                             {"path", "T:\\app\\conf\\B.INI"},
                                             {"status", "ok"},
                                             {"operations", {{"read", "allow"}}},
                                             {"granted_mask", "0x00120089"},
                                             {"principal_domain", "BUILTIN"},
                                             {"logon_groups", {"S-1-1-0"}}}));
  // Everyone (WD) has full access here, and Users gets it through the added SID S-1-1-0.
  EXPECT_EQ(rows[1].at("granted_mask"), "0x001f01ff");

  // One pattern that matches one file: the row form.
  const auto& one = run(item("Users", {"T:\\app\\conf\\a.*"}), all_);
  EXPECT_EQ(data(one).at("rows").as_array().size(), 1u);
  // One path that names nothing: ok, nothing matched.
  const auto& gone = run(item("Users", {"T:\\app\\gone.ini"}), all_);
  EXPECT_EQ(gone.status, "ok");
  EXPECT_EQ(data(gone), (bj::object{{"method", "authz_access_check"},
                                    {"paths", {"T:\\app\\gone.ini"}},
                                    {"matched", 0},
                                    {"rows", bj::array{}},
                                    {"missing", {"T:\\app\\gone.ini"}}}));
}

// T:\app\x is never created. If the files were looked at first, a run for Users would end ok with
// the path listed as missing instead of being refused.
TEST_F(EffectiveAccessTest, RefusalsBeforeAnyFileIsRead) {
  // One more than the cap of 16. The texts are all the same, so the cap counts the paths as
  // listed, not the distinct ones.
  std::vector<std::string> many(17, "T:\\app\\x");
  struct testCase {
    planItem it;
    std::string status, reason, error;
  } cases[] = {
      {item("", {"T:\\app\\x"}), "unsupported", "precondition_missing", "principal or resource unresolved"},
      {item("{service_account}", {"T:\\app\\x"}), "unsupported", "precondition_missing",
       "principal or resource unresolved"},
      {item("Users", {}), "unsupported", "precondition_missing", "principal or resource unresolved"},
      {item("Users", {"T:\\app\\x", ""}), "unsupported", "precondition_missing", "principal or resource unresolved"},
      {item("Users", many), "error", "invalid_value", "17 paths; effective_access evaluates at most 16"},
  };
  for (const auto& c : cases) {
    const auto& o = run(c.it, all_);
    EXPECT_EQ(o.status, c.status) << c.error;
    EXPECT_EQ(o.reasonCode, c.reason) << c.error;
    EXPECT_EQ(o.errors, std::vector<std::string>{c.error});
  }
}

TEST_F(EffectiveAccessTest, AThousandFilesAtMost) {
  // One file over the cap of 1000. Four digits make byte order equal number order, so f1000.txt is
  // the one that falls outside the first thousand.
  for (int i = 0; i < 1001; ++i) file(fmt::format("app/conf/f{:04}.txt", i));
  const auto& o = run(item("Users", {"T:\\app\\conf\\*.txt"}), all_);
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "quota_exceeded");
  ASSERT_FALSE(o.errors.empty());
  EXPECT_EQ(o.errors[0], "1001 files match; the first 1000 are evaluated");
  // "matched" counts what the pattern found before the cap, while the rows stop at it.
  EXPECT_EQ(data(o).at("matched"), 1001);
  EXPECT_EQ(data(o).at("rows").as_array().size(), 1000u);
}

TEST_F(EffectiveAccessTest, ALinkInsideTheRootsLeadingOutside) {
  // Everyone has full access to this file, so the refusal below can only come from where it lies,
  // not from its descriptor.
  file("outside/secret.ini", "O:BAD:(A;;FA;;;WD)");
  // Readable by the agent's attributes only: the canonical open is refused, the attribute-only
  // open still tells where the link leads.
  file("outside/locked.ini", "O:S-1-5-21-7-7-7-1001D:(A;;0x20080;;;WD)(A;;FA;;;BU)");
  fs::create_symlink(host_.drive().host("outside/secret.ini"), host_.drive().host("app/conf/secret.lnk"));
  fs::create_symlink(host_.drive().host("outside/locked.ini"), host_.drive().host("app/conf/locked.lnk"));
  for (const char* link : {"T:\\app\\conf\\secret.lnk", "T:\\app\\conf\\locked.lnk"}) {
    const auto& single = run(item("Users", {link}), all_);
    EXPECT_EQ(single.status, "error") << link;
    EXPECT_EQ(single.reasonCode, "permission_boundary");
    EXPECT_EQ(single.errors, std::vector<std::string>{"resource outside the publisher's roots"});
    // The data name the link as the item gave it; the target's path does not appear.
    EXPECT_EQ(data(single), (bj::object{{"resource", link}}));
  }
  const auto& rows = run(item("Users", {"T:\\app\\conf\\*.lnk"}), all_);
  EXPECT_EQ(rows.status, "error");
  EXPECT_EQ(rows.reasonCode, "permission_boundary");
  // In row form the outside files are given as a number only. With no row left to show, the status
  // is error rather than partial.
  EXPECT_EQ(rows.errors, std::vector<std::string>{"2 matching files outside the publisher's roots are not listed"});

  // With a file inside as well: partial, the inside one listed.
  file("app/conf/in.lnk", "O:BAD:(A;;FA;;;WD)");
  const auto& mixed = run(item("Users", {"T:\\app\\conf\\*.lnk"}), all_);
  EXPECT_EQ(mixed.status, "partial");
  EXPECT_EQ(mixed.reasonCode, "permission_boundary");
  EXPECT_EQ(data(mixed).at("rows").as_array().size(), 1u);
  // Three files matched the pattern, though the two outside ones got no row.
  EXPECT_EQ(data(mixed).at("matched"), 3);
  // A publisher without a grant admits nothing.
  EXPECT_EQ(run(item("Users", {"T:\\app\\conf\\in.lnk"}), grant::Set()).reasonCode, "permission_boundary");
}

// The reason has to come from the kind of error, not from its text. The names are chosen to
// mislead a text search: a folder called "principal" and an account with "denied" in its name.
TEST_F(EffectiveAccessTest, FailedEvaluationsKeepTheirReasonByKind) {
  fs::create_directories(host_.drive().host("app/principal"));
  file("app/principal/x", "O:S-1-5-21-7-7-7-1001D:(A;;FA;;;BU)");  // the agent may not read its descriptor
  file("app/conf/ok.ini", "O:BAD:(A;;FA;;;WD)");

  const auto& single = run(item("no-such-account", {"T:\\app\\conf\\ok.ini"}), all_);
  EXPECT_EQ(single.status, "error");
  EXPECT_EQ(single.reasonCode, "not_found");
  ASSERT_EQ(single.errors.size(), 1u);
  EXPECT_TRUE(single.errors[0].starts_with("principal \"no-such-account\": ")) << single.errors[0];

  // A path with "principal" in it and a descriptor the agent may not read: access denied.
  const auto& locked = run(item("Users", {"T:\\app\\principal\\x"}), all_);
  EXPECT_EQ(locked.status, "error");
  EXPECT_EQ(locked.reasonCode, "access_denied");
  ASSERT_EQ(locked.errors.size(), 1u);
  // The path is quoted inside the message, so each of its backslashes appears twice there; the C++
  // literal doubles them once more.
  EXPECT_TRUE(locked.errors[0].starts_with("security descriptor of \"T:\\\\app\\\\principal\\\\x\": "))
      << locked.errors[0];

  // Row form: an unknown principal whose name says "denied" is still not_found, row by row.
  const auto& rows = run(item("denied-account", {"T:\\app\\conf\\ok.ini", "T:\\app\\principal\\x"}), all_);
  // The status is partial although no row is ok, since the rows themselves are still listed. The
  // reason is that of the first row, not_found.
  EXPECT_EQ(rows.status, "partial");
  EXPECT_EQ(rows.reasonCode, "not_found");
  for (const auto& r : data(rows).at("rows").as_array()) {
    EXPECT_EQ(r.at("status"), "error");
    // The principal is unknown for both files, yet the second reports access_denied: its
    // unreadable descriptor decides before the name does.
    EXPECT_EQ(r.at("reason_code"), r.at("path") == "T:\\app\\conf\\ok.ini" ? "not_found" : "access_denied");
  }
  ASSERT_EQ(rows.errors.size(), 2u);
  EXPECT_TRUE(rows.errors[0].starts_with("T:\\app\\conf\\ok.ini: principal \"denied-account\": "));

  // Another method through the evaluator seam: its name, verdicts and data in the rows.
  runEffectiveAccessWith(
      host_, base::context::background(host_.clock()), "probe",
      [](const std::string&, const std::vector<std::string>& ops) {
        // ops is captured by copy, because the evaluator is called after the factory has returned.
        // The mask is 0x1 only if the evaluator was handed an open file, so the "allow" below also
        // proves that.
        return [ops](const accessObject& obj) {
          accessEvaluation ev;
          ev.operations = accessVerdicts(obj.fd >= 0 ? 0x1 : 0, ops);
          ev.extra = {{"note", obj.path}};
          return ev;
        };
      },
      item("Users", {"T:\\app\\conf\\ok.ini"}, {"read"}), all_);
  // There is no granted_mask, principal_domain or logon_groups here: those come from the Authz
  // evaluator, while the runner adds method and resource itself.
  EXPECT_EQ(data(host_.emitted.back()), (bj::object{{"method", "probe"},
                                                    {"resource", "T:\\app\\conf\\ok.ini"},
                                                    {"operations", {{"read", "allow"}}},
                                                    {"note", "T:\\app\\conf\\ok.ini"}}));
}

// accessGlobFold takes no host; the fake one is there for its drive T:. Were "[1]" a character
// class, b[1].* would look for b1 and miss the file.
TEST(AccessGlobFold, ExistingPathsSortedAndLiteralBrackets) {
  testutil::fakeFileHost host;
  fs::create_directories(host.drive().host("d"));
  for (const char* n : {"b[1].log", "A.log", "c.txt"}) std::ofstream(host.drive().host(std::string("d/") + n)) << "x";
  // The names come back as they are on disk, not as the pattern spells them; "A" (0x41) sorts
  // before "b" (0x62).
  EXPECT_EQ(accessGlobFold("T:\\d\\*.LOG").value(), (std::vector<std::string>{"T:\\d\\A.log", "T:\\d\\b[1].log"}));
  EXPECT_EQ(accessGlobFold("T:\\d\\b[1].*").value(), std::vector<std::string>{"T:\\d\\b[1].log"});
  EXPECT_EQ(accessGlobFold("T:\\d\\c.txt").value(), std::vector<std::string>{"T:\\d\\c.txt"});
  EXPECT_TRUE(accessGlobFold("T:\\d\\none.txt").value().empty());
  EXPECT_TRUE(accessGlobFold("T:\\d\\*.none").value().empty());
}

}  // namespace
}  // namespace halvarine::agent
