/*
 * Checks the readers and the registry_acl item on keys created with chosen SDDL. The first test
 * compares DACL rows and owners straight from the readers, the second covers the SACL with and
 * without the privilege, and the third runs the item over mixed key lists. What can be read
 * depends on the token the fixture holds, so the SACL test swaps the token before it reads.
 */
#include "internal/agent/registry/regacl.h"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/files/json_testutil.h"
#include "internal/agent/registry/registry_testutil.h"
#include "internal/platform/registry.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using platform::rootHive;
using testutil::registryItem;

// token sits behind a pointer so that a test can drop it and put another in its place while host
// and reg stay the same.
struct RegistryACLTest : ::testing::Test {
  testutil::fakeFileHost host;
  std::unique_ptr<testutil::systemToken> token = std::make_unique<testutil::systemToken>();
  platform::registry& reg = platform::registry::system();

  void secured(rootHive h, const std::string& path, const std::string& sddl) {
    auto k = reg.create(h, path);
    ASSERT_TRUE(k) << k.error().text();
    ASSERT_TRUE(k->setSecurity(sddl));
  }
  // The privilege token of the run: SeSecurityPrivilege enabled or not held at all.
  void withSecurityPrivilege(bool enabled) {
    // Destroys the old token before the new one is built. Without this line the assignment would
    // build the new token first and destroy the old one after it.
    token.reset();
    token = std::make_unique<testutil::systemToken>(
        enabled ? platform::fakeToken::withNames({"SeSecurityPrivilege"}, {"SeSecurityPrivilege"})
                : platform::fakeToken::withNames({}));
  }
  observationV2 run(const planItem& item) {
    size_t before = host.emitted.size();
    runRegistryACL(host, base::context::background(host.clock()), item);
    EXPECT_EQ(host.emitted.size(), before + 1);
    return host.emitted.back();
  }
  static const bj::object& data(const observationV2& o) { return o.data->as_object(); }
};

TEST_F(RegistryACLTest, DaclRowsFromTheEntries) {
  secured(rootHive::HKLM, "SOFTWARE\\Null", "O:BAG:SYD:NO_ACCESS_CONTROL");
  // Five kinds of entry: a deny, a plain read, an inherit-only generic one, an inherited one, and
  // an audit entry placed in the DACL, which still gets its row.
  secured(rootHive::HKLM, "SOFTWARE\\Entries",
          "O:BAG:SYD:(D;;0x2;;;WD)(A;;0x20019;;;BU)(A;CIIO;GA;;;CO)(A;ID;KA;;;SY)(AU;SA;0x2;;;WD)");
  struct testCase {
    const char* key;
    // The values follow the field order of aclRow, so a field moved there has to be moved here.
    // The CREATOR OWNER row keeps the stored mask 0x10000000 although its rights read "full", and
    // the deny row has CanWrite false although 0x2 is set_value.
    std::vector<aclRow> rows;
  } cases[] = {
      {"HKLM\\SOFTWARE\\Null", {{"Everyone", "S-1-1-0", "allow", "full", "0x000f003f", false, false, true, ""}}},
      {"HKLM\\SOFTWARE\\Entries",
       {
           {"Everyone", "S-1-1-0", "deny", "set_value", "0x00000002", false, false, false, ""},
           {"BUILTIN\\Users", "S-1-5-32-545", "allow", "query_value|enumerate|notify|read_control", "0x00020019", false,
            false, false, ""},
           {"CREATOR OWNER", "S-1-3-0", "allow", "full", "0x10000000", false, true, true, ""},
           {"NT AUTHORITY\\SYSTEM", "S-1-5-18", "allow", "full", "0x000f003f", true, false, true, ""},
           {"Everyone", "S-1-1-0", "audit", "set_value", "0x00000002", false, false, false, ""},
       }},
  };
  for (const auto& c : cases) {
    auto rows = registryACLEntries(c.key);
    ASSERT_TRUE(rows) << c.key << ": " << rows.error().text();
    ASSERT_EQ(rows->size(), c.rows.size()) << c.key;
    for (size_t i = 0; i < rows->size(); ++i) {
      // aclRow has no equality operator, so the fields are compared one by one, each message
      // giving the key and the row's index.
      const aclRow &got = (*rows)[i], &want = c.rows[i];
      EXPECT_EQ(got.Trustee, want.Trustee) << c.key << " " << i;
      EXPECT_EQ(got.SID, want.SID) << c.key << " " << i;
      EXPECT_EQ(got.Type, want.Type) << c.key << " " << i;
      EXPECT_EQ(got.Rights, want.Rights) << c.key << " " << i;
      EXPECT_EQ(got.Mask, want.Mask) << c.key << " " << i;
      EXPECT_EQ(got.Inherited, want.Inherited) << c.key << " " << i;
      EXPECT_EQ(got.InheritOnly, want.InheritOnly) << c.key << " " << i;
      EXPECT_EQ(got.CanWrite, want.CanWrite) << c.key << " " << i;
      // DACL rows leave this empty, even that of the audit entry whose SA flag is set.
      EXPECT_EQ(got.AuditType, "") << c.key << " " << i;
    }
  }
  // Long hive names and forward slashes, as the extension's table passes them.
  EXPECT_EQ(registryACLEntries("HKEY_LOCAL_MACHINE/SOFTWARE/Entries")->size(), 5u);
  EXPECT_EQ(registryOwner("HKLM\\SOFTWARE\\Entries"), "BUILTIN\\Administrators");
  // registryOwner returns a plain string, so a key that is not there gives an empty owner and no
  // error.
  EXPECT_EQ(registryOwner("HKLM\\SOFTWARE\\Gone"), "");
  EXPECT_EQ(registryACLEntries("HKCU\\Software").error().text(), "unsupported hive \"HKCU\"");
}

TEST_F(RegistryACLTest, SaclRowsWantTheSecurityPrivilege) {
  // 0x6 is set_value (0x2) with create_subkey (0x4): the first entry audits writing, on success
  // (SA) and on failure (FA). The second watches reading, 0x20019, on failure alone, so its
  // CanWrite is false.
  secured(rootHive::HKLM, "SOFTWARE\\Audited", "O:BAG:SYD:(A;;KA;;;SY)S:(AU;SAFA;0x6;;;WD)(AU;FA;0x20019;;;BU)");
  withSecurityPrivilege(true);
  auto rows = registrySACLEntries("HKLM\\SOFTWARE\\Audited");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Type, "audit");
  EXPECT_EQ((*rows)[0].AuditType, "both");
  EXPECT_EQ((*rows)[0].Rights, "set_value|create_subkey");
  EXPECT_TRUE((*rows)[0].CanWrite);
  EXPECT_EQ((*rows)[1].AuditType, "failure");
  EXPECT_FALSE((*rows)[1].CanWrite);
  EXPECT_TRUE(registrySACLEntries("HKLM\\SOFTWARE")->empty()) << "a key without a SACL";

  auto o = run(registryItem("registry_acl", {"HKLM\\SOFTWARE\\Audited"}));
  EXPECT_EQ(o.status, "ok");
  EXPECT_EQ(data(o).at("audited"), true);
  // audited is a boolean here and the string "unknown" in the run without the privilege below, so
  // a consumer has to expect both types.
  EXPECT_EQ(data(o).at("keys"), (bj::array{bj::object{{"key", "HKLM\\SOFTWARE\\Audited"},
                                                      {"exists", true},
                                                      {"owner", "BUILTIN\\Administrators"},
                                                      {"audited", true}}}));
  EXPECT_EQ(data(o).at("audit").at(0), (bj::object{{"key", "HKLM\\SOFTWARE\\Audited"},
                                                   {"trustee", "Everyone"},
                                                   {"trustee_sid", "S-1-1-0"},
                                                   {"type", "audit"},
                                                   {"rights", "set_value|create_subkey"},
                                                   {"mask", "0x00000006"},
                                                   {"inherited", false},
                                                   {"write_audited", true},
                                                   {"audit_type", "both"},
                                                   {"success", true},
                                                   {"failure", true}}));
  EXPECT_EQ(data(o).at("audit").at(1).at("success"), false);
  EXPECT_EQ(data(o).at("acl"), (bj::array{bj::object{{"key", "HKLM\\SOFTWARE\\Audited"},
                                                     {"trustee", "NT AUTHORITY\\SYSTEM"},
                                                     {"trustee_sid", "S-1-5-18"},
                                                     {"type", "allow"},
                                                     {"rights", "full"},
                                                     {"mask", "0x000f003f"},
                                                     {"inherited", false},
                                                     {"inherit_only", false},
                                                     {"can_write", true}}}));
  // One DACL row and two SACL rows: the counts must be those from before the arrays went into the
  // observation.
  EXPECT_EQ(
      host.sink->grep("msg=\"registry_acl observation\" item=reg-1 keys=1 entries=1 audit_entries=2 status=ok").size(),
      1u);

  // Without the privilege the SACL cannot be read: the key's audit state is unknown, and only an
  // error text says why.
  withSecurityPrivilege(false);
  auto blind = run(registryItem("registry_acl", {"HKLM\\SOFTWARE\\Audited"}));
  // The DACL was read, so the key counts as clean and the run stays ok without a reason.
  EXPECT_EQ(blind.status, "ok");
  EXPECT_EQ(blind.reasonCode, "");
  EXPECT_EQ(data(blind).at("keys").at(0).at("audited"), "unknown");
  // The run's flag is false whenever no SACL entry was seen, so it cannot tell "not audited" from
  // "unknown"; the key's own field does.
  EXPECT_EQ(data(blind).at("audited"), false);
  EXPECT_TRUE(data(blind).at("audit").as_array().empty());
  EXPECT_EQ(blind.errors, std::vector<std::string>{"HKLM\\SOFTWARE\\Audited: sacl: A required privilege is not held "
                                                   "by the client."});
}

TEST_F(RegistryACLTest, KeysAndTheRunsStatus) {
  // The deny for SYSTEM stands before the allow for Administrators, so the open is refused
  // although SYSTEM belongs to that group.
  secured(rootHive::HKLM, "SOFTWARE\\Locked", "O:BAG:BAD:(D;;KA;;;SY)(A;;KA;;;BA)");
  secured(rootHive::HKLM, "SOFTWARE\\Open", "O:BAG:SYD:(A;;KA;;;SY)");
  // This key opens, but its security is read by name and regObjectName refuses HKCU: the run finds
  // the key and then fails at the DACL.
  ASSERT_TRUE(reg.create(rootHive::HKCU, "Software\\Mine"));
  struct testCase {
    const char* name;
    std::vector<std::string> keys;
    // A missing key counts as clean: Gone beside Locked makes the run partial, and Gone alone
    // leaves it ok. The lone HKCU key has an error in its one entry, so the run ends as an error.
    std::string status, reason;
    // A text that is no registry path adds no entry, so the case with nohive expects an entry for
    // Open alone.
    bj::array entries;
    bool exists;
    std::vector<std::string> errors;
  } cases[] = {
      {"a missing key and a denied one",
       {"HKLM\\SOFTWARE\\Gone", "HKLM\\SOFTWARE\\Locked"},
       "partial",
       "access_denied",
       {bj::object{{"key", "HKLM\\SOFTWARE\\Gone"}, {"exists", false}},
        bj::object{{"key", "HKLM\\SOFTWARE\\Locked"}, {"exists", true}, {"error", "access_denied"}}},
       true,
       {"HKLM\\SOFTWARE\\Locked: Access is denied."}},
      {"a key of the current user",
       {"HKCU\\Software\\Mine"},
       "error",
       "source_unreadable",
       {bj::object{{"key", "HKCU\\Software\\Mine"}, {"exists", true}, {"owner", ""}, {"error", "source_unreadable"}}},
       true,
       {"HKCU\\Software\\Mine: acl: unsupported hive \"HKCU\""}},
      {"no registry path, then a readable key",
       {"nohive", "HKLM\\SOFTWARE\\Open"},
       "partial",
       "invalid_value",
       {bj::object{{"key", "HKLM\\SOFTWARE\\Open"},
                   {"exists", true},
                   {"owner", "BUILTIN\\Administrators"},
                   {"audited", "unknown"}}},
       true,
       {"nohive: not a registry path", "HKLM\\SOFTWARE\\Open: sacl: A required privilege is not held by the client."}},
      {"only a missing key",
       {"HKLM\\SOFTWARE\\Gone"},
       "ok",
       "",
       {bj::object{{"key", "HKLM\\SOFTWARE\\Gone"}, {"exists", false}}},
       false,
       {}},
  };
  for (const auto& c : cases) {
    auto o = run(registryItem("registry_acl", c.keys));
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.reasonCode, c.reason) << c.name;
    EXPECT_EQ(data(o).at("keys"), c.entries) << c.name;
    EXPECT_EQ(data(o).at("exists"), c.exists) << c.name;
    EXPECT_EQ(o.errors, c.errors) << c.name;
    ASSERT_TRUE(o.subject) << c.name;
    // The subject is the first key the item names, even when that key is missing or not a registry
    // path.
    EXPECT_EQ(o.subject->resource, c.keys[0]) << c.name;
  }
}

}  // namespace
}  // namespace halvarine::agent
