/*
 * Runs the object audit against a fake host, a mapped drive T:, a fake registry and a test LDAP
 * directory, using the real winSACLReader. The fixture's run method executes one item and returns
 * the observation it emitted, which the tests compare by status, reason, objects and error texts.
 * Failures are produced by setting error codes for single files or by disabling the security
 * privilege on the process token. Since these settings are process state, tests undo them. Two
 * plain tests at the end cover saclError and accountNameOfSID without the fixture.
 */
#include "internal/agent/events/objaudit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "internal/agent/events/eventhost_testutil.h"
#include "internal/agent/events/slapd_testutil.h"
#include "internal/agent/files/filehost_testutil.h"
#include "internal/platform/privileges.h"
#include "internal/platform/registry.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pf = halvarine::platform;

// The S: part is the audit list: one entry that audits successful and failed full access by
// Everyone.
constexpr const char* kAuditedSDDL = "O:BAD:(A;;FA;;;BA)S:(AU;SAFA;FA;;;WD)";

// An empty base leaves the LDAP part unset. The publisher is the key under which the run looks up
// its grant.
planItem auditItem(std::string kind, std::vector<std::string> paths = {}, std::vector<std::string> keys = {},
                   std::string base = "") {
  planItem it;
  it.id = "audit-1";
  it.publisher = "kyv";
  it.kind = "object_audit";
  it.instance_key = "srv-01";
  it.source = planSource{};
  it.source->kind = std::move(kind);
  it.source->paths = std::move(paths);
  it.source->keys = std::move(keys);
  if (!base.empty()) it.source->ldap = planLDAP{std::move(base)};
  return it;
}

class ObjectAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The privilege starts enabled; tests that need a refusal switch it off on this token.
    token_ = pf::fakeToken::withNames({"SeSecurityPrivilege"}, {"SeSecurityPrivilege"});
    pf::setProcessToken(token_);
    for (const char* d : {"app/conf", "outside", "many"}) fs::create_directories(drive_.host(d));
    for (const char* f : {"app/a.ini", "app/plain.txt", "outside/x.ini"}) std::ofstream(drive_.host(f)) << "x";
    ASSERT_TRUE(pf::setFileSDDL("T:\\app\\a.ini", kAuditedSDDL));
    // A folder entry that files and subfolders inherit, auditing successful reads only.
    ASSERT_TRUE(pf::setFileSDDL("T:\\app\\conf", "O:BAD:(A;;FA;;;BA)S:(AU;OICISA;FR;;;WD)"));
  }
  // The token is set for the whole process and would otherwise stay in force for later tests.
  void TearDown() override { pf::setProcessToken(nullptr); }

  // Checks that a run emits exactly one observation. The reader is built anew each time, so a
  // change of host_.domain takes effect on the next run.
  observationV2 run(const planItem& it) {
    winSACLReader reader(host_.domain);
    size_t before = host_.emittedNow().size();
    runObjectAuditWith(host_, base::context::background(), reader, it, grants_);
    auto all = host_.emittedNow();
    EXPECT_EQ(all.size(), before + 1);
    return all.back();
  }
  // Refers into the observation, so the caller must keep that in a variable while using the
  // result.
  static const bj::object& data(const observationV2& o) { return o.data->as_object(); }
  static const bj::object& object(const observationV2& o, size_t i) { return data(o).at("objects").at(i).as_object(); }

  testutil::fakeEventHost host_;
  pf::testutil::mappedDir drive_{'T'};
  // Leaves out T:\outside, which exists on the drive and so reaches the roots check.
  grant::Set grants_ = testutil::grantsOf({"T:\\app", "T:\\many"});
  std::shared_ptr<pf::fakeToken> token_;
};

// Covers how single files, folders, patterns and paths outside the roots shape the status and the
// overall audited flag.
TEST_F(ObjectAuditTest, Files) {
  struct tc {
    const char* name;
    std::vector<std::string> paths;
    const char* status;
    const char* reason;
    int64_t count;
    bool audited;
    std::vector<std::string> errors;
  };
  // The path outside the roots adds an error but no object: alone it leaves 0 objects and the run
  // is an error, beside a.ini it leaves 1 and the run is partial and still audited. The pattern
  // *.* matches a.ini and plain.txt but not conf, and the unaudited plain.txt makes the whole run
  // not audited.
  const tc cases[] = {
      {"an audited file", {"T:\\app\\a.ini"}, "ok", "", 1, true, {}},
      {"a file without audit list", {"T:\\app\\plain.txt"}, "ok", "", 1, false, {}},
      {"a pattern matching nothing", {"T:\\app\\*.none"}, "ok", "", 1, false, {}},
      {"a folder", {"T:\\app\\CONF"}, "ok", "", 1, true, {}},
      {"only a path outside the roots",
       {"T:\\outside\\x.ini"},
       "error",
       "permission_boundary",
       0,
       false,
       {"T:\\outside\\x.ini: outside the publisher's roots"}},
      {"a path outside the roots beside one inside",
       {"T:\\outside\\x.ini", "T:\\app\\a.ini"},
       "partial",
       "permission_boundary",
       1,
       true,
       {"T:\\outside\\x.ini: outside the publisher's roots"}},
      {"a pattern", {"T:\\app\\*.*"}, "ok", "", 2, false, {}},
  };
  for (const auto& c : cases) {
    auto o = run(auditItem("file", c.paths));
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.reasonCode, c.reason) << c.name;
    EXPECT_EQ(data(o).at("count"), c.count) << c.name;
    EXPECT_EQ(data(o).at("audited"), c.audited) << c.name;
    EXPECT_EQ(o.errors, c.errors) << c.name;
    ASSERT_TRUE(o.subject) << c.name;
    EXPECT_EQ(o.subject->instanceKey, "srv-01");
  }
  // A pattern without matches is reported under its own text.
  auto missing = run(auditItem("file", {"T:\\app\\*.none"}));
  EXPECT_EQ(object(missing, 0), (bj::object{{"object", "T:\\app\\*.none"}, {"kind", ""}, {"exists", false}}));
  auto folder = run(auditItem("file", {"T:\\app\\conf"}));
  EXPECT_EQ(object(folder, 0).at("kind"), "directory");
  EXPECT_EQ(object(folder, 0).at("exists"), true);
  EXPECT_EQ(folder.subject->resource, "T:\\app\\conf");
}

TEST_F(ObjectAuditTest, FileFailures) {
  // The simulated error stays set for this path until it is replaced or cleared with 0.
  pf::failNamedFileSecurity("T:\\app\\plain.txt", 5);
  // The missing gone.ini carries no error, so the run stays partial although the only existing
  // file was denied.
  auto denied = run(auditItem("file", {"T:\\app\\plain.txt", "T:\\app\\gone.ini"}));
  EXPECT_EQ(denied.status, "partial");
  EXPECT_EQ(denied.reasonCode, "access_denied");
  EXPECT_EQ(denied.errors, std::vector<std::string>{"T:\\app\\plain.txt: permission denied: Access is denied."});
  EXPECT_EQ(object(denied, 0).at("error"), "access_denied");
  EXPECT_EQ(object(denied, 1).at("exists"), false);
  // The file still exists for the stat, so error 3 from the security read counts as a failure and
  // not as a missing object. It is the only object, hence "error".
  pf::failNamedFileSecurity("T:\\app\\plain.txt", 3);
  auto vanished = run(auditItem("file", {"T:\\app\\plain.txt"}));
  EXPECT_EQ(vanished.status, "error");
  EXPECT_EQ(vanished.reasonCode, "source_unreadable");
  pf::failNamedFileSecurity("T:\\app\\plain.txt", 0);

  // Without the security privilege enabled the audit list is refused (error 1314).
  token_->enable(*pf::lookupPrivilegeValue("SeSecurityPrivilege"), false).value();
  // a.ini has an audit list, so the refusal comes from the token alone.
  auto noPrivilege = run(auditItem("file", {"T:\\app\\a.ini"}));
  EXPECT_EQ(noPrivilege.status, "error");
  EXPECT_EQ(noPrivilege.reasonCode, "access_denied");
  EXPECT_EQ(
      noPrivilege.errors,
      std::vector<std::string>{"T:\\app\\a.ini: permission denied: A required privilege is not held by the client."});

  // The same path 17 times: duplicates count towards the limit of 16.
  std::vector<std::string> seventeen(17, "T:\\app\\a.ini");
  auto tooMany = run(auditItem("file", seventeen));
  EXPECT_EQ(tooMany.status, "error");
  EXPECT_EQ(tooMany.reasonCode, "invalid_value");
  EXPECT_EQ(tooMany.errors, std::vector<std::string>{"17 paths; object_audit reads at most 16"});
}

// Exceeds both limits at once: 300 files against 256 objects, and 20 denied files against 16 error
// texts.
TEST_F(ObjectAuditTest, LimitsOfObjectsAndErrorTexts) {
  for (int i = 0; i < 300; ++i) {
    std::string name = fmt::format("f{:03d}.txt", i);
    std::ofstream(drive_.host("many/" + name)) << "x";
    // f000 to f019 are denied. They come first among the matches, so their texts fill the error
    // list.
    if (i < 20) pf::failNamedFileSecurity("T:\\many\\" + name, 5);
  }
  // f000 to f255 fit and f256 is refused, which cuts the run. The object limit then replaces the
  // "access_denied" that the 20 denials had given.
  auto o = run(auditItem("file", {"T:\\many\\*.txt", "T:\\app\\a.ini"}));
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "quota_exceeded");
  EXPECT_EQ(data(o).at("count"), 256);
  // The file source stops at the first object that did not fit: a.ini is never read.
  EXPECT_EQ(object(o, 255).at("object"), "T:\\many\\f255.txt");
  // The 20 denials and the text about the limit make 21 errors, of which the first 16 are emitted.
  ASSERT_EQ(o.errors.size(), 16u);
  EXPECT_EQ(o.errors.front(), "T:\\many\\f000.txt: permission denied: Access is denied.");

  // Ten files from each pattern, all denied: no object is free of errors, so the run is an error.
  // The count still shows all 20 while the texts stop at 16.
  auto unreadable = run(auditItem("file", {"T:\\many\\f00*.txt", "T:\\many\\f01*.txt"}));
  EXPECT_EQ(unreadable.status, "error");
  EXPECT_EQ(unreadable.reasonCode, "access_denied");
  EXPECT_EQ(unreadable.errors.size(), 16u);
  EXPECT_EQ(data(unreadable).at("count"), 20);
  // Clears the simulated failures, which do not belong to the fixture.
  for (int i = 0; i < 20; ++i) pf::failNamedFileSecurity(fmt::format("T:\\many\\f{:03d}.txt", i), 0);
}

TEST_F(ObjectAuditTest, RegistryKeys) {
  auto& reg = pf::registry::system();
  // Created in the 64-bit view, the one the reader opens.
  auto key = reg.create(pf::rootHive::HKLM, "SOFTWARE\\Kyv\\Audited", pf::KEY_ALL_ACCESS | pf::KEY_WOW64_64KEY);
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_TRUE(key->setSecurity("O:SYD:(A;;KA;;;BA)S:(AU;CISAFA;KA;;;WD)"));
  // This key exists, so its failure below comes from the hive and not from a missing key.
  ASSERT_TRUE(reg.create(pf::rootHive::HKCU, "Software\\Kyv", pf::KEY_ALL_ACCESS));
  // One audited, one missing and one failed key. Two of the three have no error, so the run is
  // partial, and with no denial among them the reason is "source_unreadable".
  auto o = run(
      auditItem("registry", {}, {"HKLM\\SOFTWARE\\Kyv\\Audited", "HKLM\\SOFTWARE\\Kyv\\Gone", "HKCU\\Software\\Kyv"}));
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "source_unreadable");
  EXPECT_EQ(o.subject->resource, "HKLM\\SOFTWARE\\Kyv\\Audited, HKLM\\SOFTWARE\\Kyv\\Gone, HKCU\\Software\\Kyv");
  EXPECT_EQ(object(o, 0).at("audited"), true);
  EXPECT_EQ(object(o, 0).at("kind"), "registry_key");
  EXPECT_EQ(object(o, 1),
            (bj::object{{"object", "HKLM\\SOFTWARE\\Kyv\\Gone"}, {"kind", "registry_key"}, {"exists", false}}));
  EXPECT_EQ(object(o, 2).at("error"), "source_unreadable");
  EXPECT_EQ(o.errors, std::vector<std::string>{"HKCU\\Software\\Kyv: unsupported hive \"HKCU\""});

  token_->enable(*pf::lookupPrivilegeValue("SeSecurityPrivilege"), false).value();
  // The missing key is still reported as missing without the privilege, because the reader opens a
  // key before it reads the audit list. That keeps the run partial.
  auto denied = run(auditItem("registry", {}, {"HKLM\\SOFTWARE\\Kyv\\Audited", "HKLM\\SOFTWARE\\Kyv\\Gone"}));
  EXPECT_EQ(denied.status, "partial");
  EXPECT_EQ(denied.reasonCode, "access_denied");
  EXPECT_EQ(object(denied, 0).at("error"), "access_denied");
}

// A source kind without a branch is refused before anything is read, and the error text names the
// kind.
TEST_F(ObjectAuditTest, UnknownSourceKind) {
  auto o = run(auditItem("osquery"));
  EXPECT_EQ(o.status, "error");
  EXPECT_EQ(o.reasonCode, "invalid_value");
  EXPECT_EQ(o.errors, std::vector<std::string>{"object_audit cannot read a osquery source"});
}

TEST_F(ObjectAuditTest, DirectoryObjects) {
  testutil::slapdDirectory dir;
  // From here on the reader's LDAP connection reaches this test directory.
  dir.use();
  struct tc {
    const char* name;
    std::string base;
    const char* status;
    const char* reason;
    // Left empty where the row does not compare the first object.
    bj::object first;
    std::vector<std::string> errors;
  };
  // A missing object is reported under the base as the item gives it, placeholder included, while
  // a withheld descriptor is reported under the resolved base. A missing object alone leaves the
  // run "ok"; a placeholder that stays unresolved ends it before any object is added.
  const tc cases[] = {
      {"the domain's naming context", "{defaultNC}", "ok", "", {}, {}},
      {"a base that does not exist",
       "OU=Gone,{defaultNC}",
       "ok",
       "",
       bj::object{{"object", "OU=Gone,{defaultNC}"}, {"kind", "directory_object"}, {"exists", false}},
       {}},
      {"a withheld descriptor",
       "OU=Locked,{defaultNC}",
       "error",
       "access_denied",
       bj::object{{"object", "OU=Locked,DC=corp,DC=example"},
                  {"kind", "directory_object"},
                  {"exists", true},
                  {"error", "access_denied"}},
       {"OU=Locked,DC=corp,DC=example: permission denied: no nTSecurityDescriptor returned (SACL not readable by "
        "this account)"}},
      {"a placeholder left", "{unknown}", "error", "not_found", {}, {"unresolved placeholder in base"}},
  };
  for (const auto& c : cases) {
    auto o = run(auditItem("ldap", {}, {}, c.base));
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.reasonCode, c.reason) << c.name;
    EXPECT_EQ(o.errors, c.errors) << c.name;
    if (!c.first.empty()) {
      EXPECT_EQ(object(o, 0), c.first) << c.name;
    }
  }
  auto domain = run(auditItem("ldap", {}, {}, "{defaultNC}"));
  EXPECT_EQ(object(domain, 0).at("audited"), true);
  EXPECT_EQ(object(domain, 0).at("object"), "DC=corp,DC=example");
  // An entry whose descriptor can be read but has no audit entries is a success that reports
  // audited as false.
  auto plain = run(auditItem("ldap", {}, {}, "OU=Plain,{defaultNC}"));
  EXPECT_EQ(plain.status, "ok");
  EXPECT_EQ(object(plain, 0).at("audited"), false);
  EXPECT_EQ(data(plain).at("audited"), false);
  auto unresolved = run(auditItem("ldap", {}, {}, "{unknown}"));
  // The data holds only the base; the error text arrives in the observation's errors.
  EXPECT_EQ(data(unresolved), (bj::object{{"base", "{unknown}"}}));

  // A workgroup host tries no connection.
  (void)pf::setDirectoryAddress("");
  // With no directory address set, a connection attempt would give "ldap_unreachable". The
  // "not_applicable" below therefore shows that the run ended before trying one.
  host_.domain = "";
  auto workgroup = run(auditItem("ldap", {}, {}, "{defaultNC}"));
  EXPECT_EQ(workgroup.status, "unsupported");
  EXPECT_EQ(workgroup.reasonCode, "not_applicable");
  EXPECT_EQ(workgroup.errors, std::vector<std::string>{"host is not domain-joined"});
  EXPECT_EQ(data(workgroup), (bj::object{{"base", "{defaultNC}"}}));
  // Same missing address, but a domain host does try to connect and reports the failure.
  host_.domain = "corp.example";
  auto unreachable = run(auditItem("ldap", {}, {}, "{defaultNC}"));
  EXPECT_EQ(unreachable.status, "error");
  EXPECT_EQ(unreachable.reasonCode, "ldap_unreachable");
  EXPECT_EQ(unreachable.errors, std::vector<std::string>{"ldap_init failed (no domain controller found)"});
}

// Rows are named by the Windows error number, and each error is built with the errno class that
// saclError judges by. Codes 2 and 3 lose their own text to errObjectMissing, 5 and 1314 keep
// theirs behind a prefix, and other errors pass unchanged.
TEST(SACLErrorTest, Table) {
  struct tc {
    const char* name;
    base::Error err;
    bool missing, permission;
    const char* text;
  };
  const tc cases[] = {
      {"2", base::Error::sys(ENOENT, "The system cannot find the file specified."), true, false,
       "object does not exist"},
      {"3", base::Error::sys(ENOENT, "The system cannot find the path specified."), true, false,
       "object does not exist"},
      {"5", base::Error::sys(EACCES, "Access is denied."), false, true, "permission denied: Access is denied."},
      {"1314", base::Error::sys(EPERM, "A required privilege is not held by the client."), false, true,
       "permission denied: A required privilege is not held by the client."},
      {"other", base::Error::sys(EINVAL, "The parameter is incorrect."), false, false, "The parameter is incorrect."},
  };
  for (const auto& c : cases) {
    base::Error e = saclError(c.err);
    EXPECT_EQ(e.is(errObjectMissing()), c.missing) << c.name;
    EXPECT_EQ(e.is(errPermission()), c.permission) << c.name;
    // Holds for EPERM as well as EACCES, since the wrapped error takes errPermission as its cause.
    EXPECT_EQ(base::isPermission(e), c.permission) << c.name;
    EXPECT_EQ(e.text(), c.text) << c.name;
  }
}

TEST(AccountNameOfSIDTest, NamesKnownAccountsOnly) {
  EXPECT_EQ(accountNameOfSID("not a sid"), "");
  // The built-in Administrators group. Its name depends on the system's language, so only a
  // non-empty result is expected.
  EXPECT_NE(accountNameOfSID("S-1-5-32-544"), "");
  // Well formed but belonging to no account, so this takes the path where the lookup yields no
  // name, unlike the text above that fails to parse.
  EXPECT_EQ(accountNameOfSID("S-1-5-21-9-9-9-4242"), "");
}

}  // namespace
}  // namespace halvarine::agent
