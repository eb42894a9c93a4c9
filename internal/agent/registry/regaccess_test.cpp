/*
 * Runs the effective_access item over keys made for each test, and tries its helpers one by one.
 * The fixture's tests create keys with chosen SDDL, run a plan item and compare the observation
 * the fake host collected: rows, missing keys, status and error texts. The plain tests need no
 * keys: they feed readKeySecurity a scripted call, registryKeyACEs a parsed descriptor and the
 * name matcher literal strings.
 */
#include "internal/agent/registry/regaccess.h"

#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/agent/files/json_testutil.h"
#include "internal/agent/registry/registry_testutil.h"
#include "internal/platform/paths.h"
#include "internal/platform/registry.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
using platform::rootHive;

// The engine takes its clock from host while it is constructed, so host has to stay declared
// before engine.
struct RegistryAccessTest : ::testing::Test {
  testutil::fakeFileHost host;
  testutil::systemToken token;
  authzEngine engine{host.fakeClock()};
  platform::registry& reg = platform::registry::system();

  void key(const std::string& path, const std::string& sddl = "") {
    auto k = reg.create(rootHive::HKLM, path);
    ASSERT_TRUE(k) << k.error().text();
    if (!sddl.empty()) {
      ASSERT_TRUE(k->setSecurity(sddl));
    }
  }
  static planItem item(std::string principal, std::vector<std::string> keys) {
    planItem it = testutil::registryItem("effective_access", std::move(keys));
    it.principal = std::move(principal);
    return it;
  }
  // Returned by value, so the observation stays valid when a later run adds to emitted. The count
  // is an EXPECT because gtest's ASSERT macros need a function that returns void.
  observationV2 run(const planItem& it) {
    size_t before = host.emitted.size();
    runRegistryAccess(host, engine, base::context::background(host.clock()), it);
    EXPECT_EQ(host.emitted.size(), before + 1);
    return host.emitted.back();
  }
  static const bj::object& data(const observationV2& o) { return o.data->as_object(); }
};

TEST_F(RegistryAccessTest, RightsAndWhereTheyComeFrom) {
  key("SOFTWARE\\Full", "O:BAG:SYD:(A;ID;KA;;;BU)");
  // The inherited entry alone grants Users 0xF003F. Everyone's explicit read, 0x20019, adds no
  // right but grants part of that mask, which is enough to make inherited false.
  key("SOFTWARE\\Mixed", "O:BAG:SYD:(A;ID;KA;;;BU)(A;;KR;;;WD)(A;;KA;;;SY)");
  // One entry of three counts: the first is inherit-only and does not apply to the key itself, the
  // last is for SYSTEM. Users keep the explicit read, 0x20019 = 0x20000 read_control + 0x1
  // query_value + 0x8 enumerate + 0x10 notify.
  key("SOFTWARE\\Read", "O:BAG:SYD:(A;CIIO;KA;;;BU)(A;;KR;;;BU)(A;ID;KA;;;SY)");
  key("SOFTWARE\\Null", "O:BAG:SYD:NO_ACCESS_CONTROL");
  const bj::array all{"full",        "query_value", "set_value",    "create_subkey", "enumerate",  "notify",
                      "create_link", "delete",      "read_control", "write_dacl",    "write_owner"};
  struct testCase {
    const char* key;
    bj::array rights;
    bool inherited;
    const char* mask;
  } cases[] = {
      {"HKLM\\SOFTWARE\\Full", all, true, "0x000f003f"},
      // An explicit entry of Everyone (which the context holds) grants part of it.
      {"HKLM\\SOFTWARE\\Mixed", all, false, "0x000f003f"},
      {"HKLM\\SOFTWARE\\Read", {"query_value", "enumerate", "notify", "read_control"}, false, "0x00020019"},
  };
  for (const auto& c : cases) {
    auto o = run(item("Users", {c.key}));
    EXPECT_EQ(o.status, "ok") << c.key;
    const auto& rows = data(o).at("rows").as_array();
    ASSERT_EQ(rows.size(), 1u) << c.key;
    EXPECT_EQ(rows[0].as_object(), (bj::object{{"principal", "Users"},
                                               {"path", c.key},
                                               {"status", "ok"},
                                               {"rights", c.rights},
                                               {"inherited", c.inherited},
                                               {"granted_mask", c.mask}}))
        << c.key;
  }
  // A null DACL reads as one explicit entry for Everyone: everything, not inherited.
  auto null = run(item("Users", {"HKLM\\SOFTWARE\\Null"}));
  const auto& row = data(null).at("rows").at(0);
  EXPECT_EQ(row.at("rights").at(0), "full");
  EXPECT_EQ(row.at("inherited"), false);
  EXPECT_EQ(null.subject->principal, "Users");
  EXPECT_EQ(null.subject->resource, "HKLM\\SOFTWARE\\Null");
}

// The pattern w?* needs at least two characters, so the key W is left out, as is Alpha, and three
// of five names match. Slashes and the trailing separator are normalised in the reported paths,
// while the long hive name stays as written.
TEST_F(RegistryAccessTest, PatternsInTheLastNameSorted) {
  for (const char* n : {"W32Time", "wuauserv", "WinRM", "Alpha", "W"}) key(std::string("SYSTEM\\CCS\\Services\\") + n);
  auto o = run(item("Users", {"HKEY_LOCAL_MACHINE/SYSTEM/CCS/Services/w?*/", "HKLM\\SYSTEM\\CCS\\Nothere\\*",
                              "HKLM\\SYSTEM\\CCS\\Services\\Z*", "HKLM\\SYSTEM\\Gone"}));
  // Absent keys go into missing and do not spoil the status, whether the parent is gone, a pattern
  // matches nothing or a plain key does not exist.
  EXPECT_EQ(o.status, "ok");
  const auto& d = data(o);
  EXPECT_EQ(d.at("matched"), 3);
  EXPECT_EQ(d.at("missing"),
            (bj::array{"HKLM\\SYSTEM\\CCS\\Nothere\\*", "HKLM\\SYSTEM\\CCS\\Services\\Z*", "HKLM\\SYSTEM\\Gone"}));
  std::vector<std::string> paths;
  for (const auto& r : d.at("rows").as_array()) paths.emplace_back(r.at("path").as_string());
  // The order is that of the lower-case forms: w32time, winrm, wuauserv. By raw bytes WinRM would
  // still precede wuauserv, so the mixed case matters for the match more than for the order.
  EXPECT_EQ(paths, (std::vector<std::string>{"HKEY_LOCAL_MACHINE\\SYSTEM\\CCS\\Services\\W32Time",
                                             "HKEY_LOCAL_MACHINE\\SYSTEM\\CCS\\Services\\WinRM",
                                             "HKEY_LOCAL_MACHINE\\SYSTEM\\CCS\\Services\\wuauserv"}));
}

TEST_F(RegistryAccessTest, RefusalsBeforeAnyKeyIsRead) {
  // One more than the limit of 16. Copies are not merged: one key named 17 times is refused.
  std::vector<std::string> many(17, "HKLM\\SOFTWARE\\X");
  planItem recursive = item("Users", {"HKLM\\SOFTWARE\\X"});
  recursive.source->recursive = true;
  struct testCase {
    planItem it;
    std::string status, reason, error;
  } cases[] = {
      {item("", {"HKLM\\SOFTWARE\\X"}), "unsupported", "precondition_missing", "principal unresolved"},
      {item("{account}", {"HKLM\\SOFTWARE\\X"}), "unsupported", "precondition_missing", "principal unresolved"},
      {item("Users", {}), "error", "invalid_value", "registry source without keys"},
      {item("Users", many), "error", "invalid_value", "effective_access names 17 registry keys; at most 16"},
      {recursive, "error", "invalid_value",
       "effective_access over a registry source does not descend into subkeys (recursive)"},
      {item("Users", {"HKLM\\*\\Foo"}), "error", "invalid_value",
       "registry key HKLM\\*\\Foo: a pattern (* ?) is allowed in the last key name only"},
      {item("Users", {"HKLM\\Soft*"}), "error", "invalid_value",
       "registry key HKLM\\Soft*: a pattern directly under the hive is not evaluated"},
      {item("Users", {"HKXX\\Foo"}), "error", "invalid_value", "registry key HKXX\\Foo is not a registry path"},
  };
  for (const auto& c : cases) {
    auto o = run(c.it);
    EXPECT_EQ(o.status, c.status) << c.error;
    EXPECT_EQ(o.reasonCode, c.reason) << c.error;
    EXPECT_EQ(o.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(data(o).at("method"), "authz_access_check");
  }
}

TEST_F(RegistryAccessTest, KeysTheAgentMayNotReadAndUnknownPrincipals) {
  // The agent (SYSTEM) may neither list nor read these.
  key("SOFTWARE\\Locked", "O:S-1-5-21-7-7-7-1001D:(A;;KA;;;BU)");
  key("SOFTWARE\\Open", "O:BAG:SYD:(A;;KA;;;WD)");
  // The foreign owner of Locked matters: an owner is implicitly granted READ_CONTROL, so SYSTEM
  // could still read the security of a key it owned. One readable key beside two denied requests
  // makes the run partial.
  auto o = run(item("Users", {"HKLM\\SOFTWARE\\Locked\\*", "HKLM\\SOFTWARE\\Locked", "HKLM\\SOFTWARE\\Open"}));
  EXPECT_EQ(o.status, "partial");
  EXPECT_EQ(o.reasonCode, "access_denied");
  // The pattern fails at listing and gives an error text alone; the key named outright gives an
  // error text and a row. Hence two rows for three requests.
  EXPECT_EQ(o.errors, (std::vector<std::string>{"HKLM\\SOFTWARE\\Locked\\*: Access is denied.",
                                                "HKLM\\SOFTWARE\\Locked: Access is denied."}));
  const auto& rows = data(o).at("rows").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].as_object(), (bj::object{{"principal", "Users"},
                                             {"path", "HKLM\\SOFTWARE\\Locked"},
                                             {"status", "error"},
                                             {"reason_code", "access_denied"}}));
  EXPECT_EQ(rows[1].at("status"), "ok");

  // A principal that does not resolve: nothing but the error, once a key is found.
  auto unknown = run(item("no-such-account", {"HKLM\\SOFTWARE\\Open"}));
  EXPECT_EQ(unknown.status, "error");
  EXPECT_EQ(unknown.reasonCode, "not_found");
  EXPECT_EQ(data(unknown), (bj::object{{"method", "authz_access_check"}}));
  ASSERT_EQ(unknown.errors.size(), 1u);
  EXPECT_TRUE(unknown.errors[0].starts_with("principal \"no-such-account\": "));
  // Gone does not exist and Open has no subkeys, so no key is found and the principal that cannot
  // be resolved goes unreported: the run is ok with both patterns missing.
  auto nothing = run(item("no-such-account", {"HKLM\\SOFTWARE\\Gone\\*", "HKLM\\SOFTWARE\\Open\\*"}));
  EXPECT_EQ(nothing.status, "ok");
  EXPECT_EQ(data(nothing).at("missing"), (bj::array{"HKLM\\SOFTWARE\\Gone\\*", "HKLM\\SOFTWARE\\Open\\*"}));
  EXPECT_EQ(data(nothing).at("matched"), 0);
}

TEST(RegistryKeySecurity, TheBufferGrowsAsAskedFourCallsAtMost) {
  int calls = 0;
  // Plays a descriptor of need bytes: a buffer that is too small gets the wanted size and the
  // insufficient-buffer error, a large enough one is filled with sevens and its size set to need.
  auto grows = [&](uint32_t need) {
    return [&calls, need](uint8_t* buf, uint32_t* size) -> base::Status {
      ++calls;
      if (*size < need) {
        *size = need;
        return base::fail(platform::errInsufficientBuffer());
      }
      std::fill(buf, buf + need, uint8_t{7});
      *size = need;
      return base::ok();
    };
  };
  // 100 bytes fit the first 512-byte buffer: one call, and the result is cut to 100. With 600 the
  // first call learns the size and the second succeeds.
  auto small = readKeySecurity(grows(100));
  EXPECT_EQ(small.value(), std::string(100, '\7'));
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_EQ(readKeySecurity(grows(600)).value().size(), 600u);
  EXPECT_EQ(calls, 2);

  calls = 0;
  uint32_t next = 512;
  // The wanted size keeps ahead of the buffer: 612, 712, 812, 912. After the fourth call the
  // reader gives up instead of looping on.
  auto endless = readKeySecurity([&](uint8_t*, uint32_t* size) -> base::Status {
    ++calls;
    *size = next += 100;
    return base::fail(platform::errInsufficientBuffer());
  });
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text(), "RegGetKeySecurity: descriptor keeps growing");
  EXPECT_EQ(calls, 4);
  auto denied = readKeySecurity(
      [](uint8_t*, uint32_t*) -> base::Status { return base::fail(base::Error::sys(EACCES, "Access is denied.")); });
  EXPECT_EQ(denied.error().text(), "RegGetKeySecurity: Access is denied.");
  // The reason survives the prefix added to the text and does not come from the wording: a plain
  // error that merely speaks of denied access is source_unreadable.
  EXPECT_EQ(regErrReason(denied.error()), "access_denied");
  EXPECT_EQ(regErrReason(base::Error("RegGetKeySecurity: access was denied by policy")), "source_unreadable");
}

TEST(RegistryKeyACEs, GenericRightsMappedToKeyRights) {
  // Entry by entry: GA maps to 0xF003F; GW to 0x20006, read_control with set_value and
  // create_subkey; GR to 0x20019; 0x20000000 is generic execute, which for keys equals read, so
  // 0x20019 again.
  auto sd = platform::parseSDDL("O:SYD:(A;CIIO;GA;;;CO)(D;;GW;;;WD)(A;ID;GR;;;BU)(A;;0x20000000;;;SY)");
  ASSERT_TRUE(sd);
  auto aces = registryKeyACEs(platform::toSelfRelative(*sd));
  ASSERT_EQ(aces.size(), 4u);
  EXPECT_TRUE(aces[0].Allow && aces[0].InheritOnly && !aces[0].Inherited);
  EXPECT_EQ(aces[0].Mask, 0xF003Fu);
  EXPECT_EQ(aces[0].SID, "S-1-3-0");
  EXPECT_FALSE(aces[1].Allow);
  EXPECT_EQ(aces[1].Mask, 0x20006u);
  EXPECT_TRUE(aces[2].Inherited);
  EXPECT_EQ(aces[2].Mask, 0x20019u);
  EXPECT_EQ(aces[3].Mask, 0x20019u);
  // Without a D: part the descriptor has no DACL, which restricts nobody.
  auto none = registryKeyACEs(platform::toSelfRelative(*platform::parseSDDL("O:SY")));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].Allow && !none[0].Inherited && !none[0].InheritOnly);
  EXPECT_EQ(none[0].Mask, 0xF003Fu);
  EXPECT_EQ(none[0].SID, "S-1-1-0");
}

// A * in the name is an ordinary character, so a*c matches a*bc. The ? takes exactly one
// character, hence ac and abbc fail, and w32 fails on W32Time because the whole name has to match.
TEST(RegistryKeyNames, MatchedWithoutRegardToCase) {
  struct testCase {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"ab*", "AB1", true}, {"ab*", "abc", true},     {"ab*", "xab", false},     {"a*c", "a*bc", true},
      {"a?c", "abc", true}, {"a?c", "ac", false},     {"a?c", "abbc", false},    {"*", "", true},
      {"ÄB*", "äbx", true}, {"W*", "wuauserv", true}, {"w32", "W32Time", false},
  };
  for (const auto& c : cases) EXPECT_EQ(regNameMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  EXPECT_EQ(regMatchNames("w*", {"wuauserv", "WinRM", "Alpha", "W32Time"}),
            (std::vector<std::string>{"W32Time", "WinRM", "wuauserv"}));
}

}  // namespace
}  // namespace halvarine::agent
