/*
 * Tests the privilege table, the fake token and the token over real capabilities. The token slot
 * is shared by the whole process, so the tests that open a token first set the slot to what they
 * need. Only the fake has privileges removed, since a capability dropped from the process would
 * stay dropped for later tests.
 */
#include "internal/platform/privileges.h"

#include <gtest/gtest.h>
#include <sys/capability.h>
#include <unistd.h>

namespace halvarine::platform {
namespace {

TEST(Privileges, NamesAndLocalIdentifiersBothWays) {
  struct testCase {
    std::string_view name;
    uint32_t luid;
  } cases[] = {{"SeSecurityPrivilege", 8}, {"SeBackupPrivilege", 17},       {"SeRestorePrivilege", 18},
               {"SeDebugPrivilege", 20},   {"SeChangeNotifyPrivilege", 23}, {"SeImpersonatePrivilege", 29}};
  for (const testCase& c : cases) {
    auto l = lookupPrivilegeValue(c.name);
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(l->low, c.luid);
    EXPECT_EQ(l->high, 0);
    EXPECT_EQ(lookupPrivilegeName(*l), std::string(c.name));
  }
  // Names match whatever their case, while LUID 999 below has no row in the table.
  EXPECT_TRUE(lookupPrivilegeValue("sesecurityprivilege"));
  EXPECT_FALSE(lookupPrivilegeValue("SeNoSuchPrivilege"));
  EXPECT_FALSE(lookupPrivilegeName(privilegeLuid{999, 0}));
  EXPECT_EQ(capabilityOf("SeSecurityPrivilege"), CAP_AUDIT_CONTROL);
  EXPECT_EQ(capabilityOf("SeBackupPrivilege"), CAP_DAC_READ_SEARCH);
  EXPECT_EQ(capabilityOf("SeChangeNotifyPrivilege"), std::nullopt);
}

TEST(Privileges, FakeTokenEnablesAndRemoves) {
  auto fake = fakeToken::withNames({"SeSecurityPrivilege", "SeBackupPrivilege"}, {"SeBackupPrivilege"});
  setProcessToken(fake);
  // Opening returns the installed object itself, so changes made through t can be checked through
  // fake.
  auto t = openProcessToken();
  ASSERT_TRUE(t);
  privilegeLuid sec = *lookupPrivilegeValue("SeSecurityPrivilege");
  privilegeLuid debug = *lookupPrivilegeValue("SeDebugPrivilege");
  EXPECT_FALSE(fake->enabled("SeSecurityPrivilege"));
  ASSERT_TRUE((*t)->enable(sec, true));
  EXPECT_TRUE(fake->enabled("SeSecurityPrivilege"));
  EXPECT_TRUE(fake->enabled("SeBackupPrivilege"));  // others left as they were
  // SeDebugPrivilege is in the table but not in this token, hence EPERM and not the ENOENT of an
  // unknown LUID.
  auto notHeld = (*t)->enable(debug, true);
  ASSERT_FALSE(notHeld);
  EXPECT_EQ(notHeld.error().errnum(), EPERM);
  ASSERT_TRUE((*t)->remove(sec));
  EXPECT_FALSE(fake->held("SeSecurityPrivilege"));
  EXPECT_FALSE((*t)->enable(sec, true));
  auto list = (*t)->privileges();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "SeBackupPrivilege");
  fake->failWith(base::Error("access denied"));
  EXPECT_FALSE(openProcessToken());
  // Clears the slot, so that later tests do not open a token that is set to fail.
  setProcessToken(nullptr);
}

TEST(Privileges, CapabilityTokenReflectsTheProcess) {
  setProcessToken(nullptr);
  auto t = openProcessToken();
  ASSERT_TRUE(t);
  auto list = (*t)->privileges();
  ASSERT_TRUE(list);
  // Starts false, so the final check fails both when the privilege is missing and when it is
  // listed as disabled.
  bool changeNotify = false;
  for (const privilegeInfo& p : *list) {
    if (p.name == "SeChangeNotifyPrivilege") changeNotify = p.enabled;
    // Compares the list with libcap directly: each listed privilege that has a capability must
    // have it permitted. Those without one are skipped.
    if (auto cap = capabilityOf(p.name)) {
      cap_t caps = cap_get_proc();
      cap_flag_value_t v = CAP_CLEAR;
      cap_get_flag(caps, *cap, CAP_PERMITTED, &v);
      cap_free(caps);
      EXPECT_EQ(v, CAP_SET) << p.name;
    }
  }
  EXPECT_TRUE(changeNotify);
  if (geteuid() != 0) {
    // Without the capability the privilege is not held and cannot be enabled.
    auto r = (*t)->enable(*lookupPrivilegeValue("SeSecurityPrivilege"), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errnum(), EPERM);
  }
}

}  // namespace
}  // namespace halvarine::platform
