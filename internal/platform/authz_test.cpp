/*
 * Checks the authorization calls end to end: contexts and the groups they carry, access checks
 * against hand-written descriptors, injected faults and call counts, and local group listings. The
 * fixture writes the "principals" and "members" files under its platform root and then opens a
 * resource manager, which the contexts are made from. groupsOf reads a context back through the
 * sizing protocol, and check turns an SDDL string into a self-relative descriptor and returns the
 * granted mask with the error code.
 */
#include "internal/platform/authz.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/platform/fs_testutil.h"
#include "internal/platform/paths.h"
#include "internal/platform/registry.h"
#include "internal/platform/secdesc.h"

namespace halvarine::platform {
namespace {

// The text must be a well-formed SID, since the parse result is dereferenced without a test.
securityId sid(std::string_view s) { return *securityId::parse(s); }

class AuthzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only 1001 and 1010 get an account name here; the SID ending in 404, used as a member below,
    // has none.
    std::ofstream(root_.path() + "/principals") << "S-1-5-21-7-7-7-1001 HOST\\alice user\n"
                                                   "S-1-5-21-7-7-7-1010 HOST\\webadmins alias\n";
    // A line is a group SID and then a member, so alice is in 545 and 1010, and 544 holds only the
    // SID without an account.
    std::ofstream(root_.path() + "/members") << "S-1-5-32-545 S-1-5-21-7-7-7-1001\n"
                                                "S-1-5-21-7-7-7-1010 S-1-5-21-7-7-7-1001\n"
                                                "S-1-5-32-544 S-1-5-21-7-7-7-404\n";
    auto rm = AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, "test");
    ASSERT_TRUE(rm);
    rm_ = *rm;
  }
  // A fault set with a negative count lasts until it is cleared, so it would reach into the next
  // test without this.
  void TearDown() override { clearAuthzFaults(); }

  // Asks first with a zero-sized buffer, which has to fail but sets the size, then again with
  // exactly that many bytes, and walks the packed records.
  std::vector<std::string> groupsOf(authzHandle ctx) {
    uint32_t need = 0;
    auto first = AuthzGetInformationFromContext(ctx, AuthzContextInfoGroupsSids, 0, &need, nullptr);
    EXPECT_TRUE(!first && first.error().is(errInsufficientBuffer()));
    std::string buf(need, '\0');
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    EXPECT_TRUE(AuthzGetInformationFromContext(ctx, AuthzContextInfoGroupsSids, need, &need, p));
    std::vector<std::string> out;
    // Reads just the low byte of the 32-bit count, which is enough for lists of fewer than 256
    // groups.
    uint32_t count = p[0];
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
      // Steps over the 32-bit attributes. The SID behind them varies in length, so the next record
      // is found through sidLength: S-1-5-32-545 takes 8 + 2 * 4 = 16 bytes, which puts the second
      // record at 4 + 4 + 16 = 24.
      at += 4;
      auto s = securityId::fromBytes(p + at, buf.size() - at);
      at += sidLength(p + at, buf.size() - at);
      out.push_back(s->str());
    }
    return out;
  }

  // The reply of a MAXIMUM_ALLOWED (or asked) check of the context against the SDDL.
  std::pair<uint32_t, uint32_t> check(authzHandle ctx, std::string_view sddl, uint32_t desired = kMaximumAllowed) {
    authzAccessRequest req;
    req.desiredAccess = desired;
    // Starting from 0xdead makes a reply field that the call never wrote show up as a mismatch.
    uint32_t granted = 0xdead, error = 0xdead;
    authzAccessReply reply;
    reply.grantedAccessMask = &granted;
    reply.error = &error;
    auto sd = parseSDDL(sddl);
    EXPECT_TRUE(sd) << sddl;
    EXPECT_TRUE(AuthzAccessCheck(0, ctx, req, nullptr, toSelfRelative(*sd), reply));
    return {granted, error};
  }

  testutil::platformRootDir root_;
  authzHandle rm_ = 0;
};

TEST_F(AuthzTest, ContextsCarryTheMembersFileGroupsUnlessSkipped) {
  auto alice = AuthzInitializeContextFromSid(0, sid("S-1-5-21-7-7-7-1001"), rm_);
  ASSERT_TRUE(alice);
  // The order counts too: groups come back in the order of the lines in the "members" file.
  EXPECT_EQ(groupsOf(*alice), (std::vector<std::string>{"S-1-5-32-545", "S-1-5-21-7-7-7-1010"}));
  auto skipped = AuthzInitializeContextFromSid(AUTHZ_SKIP_TOKEN_GROUPS, sid("S-1-5-21-7-7-7-1001"), rm_);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(groupsOf(*skipped).empty());

  // Adding SIDs yields a separate context, so the old one still has to be freed on its own.
  auto more = AuthzAddSidsToContext(*skipped, {{sid("S-1-1-0")}});
  ASSERT_TRUE(more);
  EXPECT_EQ(groupsOf(*more), std::vector<std::string>{"S-1-1-0"});
  // Compared as a difference, so contexts that were alive before this test do not matter.
  size_t live = authzLiveContexts();
  EXPECT_TRUE(AuthzFreeContext(*alice));
  EXPECT_TRUE(AuthzFreeContext(*skipped));
  EXPECT_TRUE(AuthzFreeContext(*more));
  EXPECT_EQ(authzLiveContexts(), live - 3);
  // A handle that was already freed is refused.
  EXPECT_FALSE(AuthzFreeContext(*more));
  EXPECT_FALSE(AuthzInitializeContextFromSid(0, sid("S-1-1-0"), 987654321));
}

TEST_F(AuthzTest, MaximumAllowedOverHandCheckedDescriptors) {
  // alice is in Users (S-1-5-32-545) and webadmins (…-1010).
  auto ctx = AuthzInitializeContextFromSid(0, sid("S-1-5-21-7-7-7-1001"), rm_);
  ASSERT_TRUE(ctx);
  // Entries are weighed in order, and a bit is settled by the first one that names it. In the
  // first case FW (0x120116) is denied before FA (0x1F01FF) is allowed, which leaves 0xD00E9. In
  // the fourth GR and GX map to 0x120089 and 0x1200A0, together 0x1200A9.
  struct testCase {
    const char* name;
    const char* sddl;
    uint32_t granted, error;
  } cases[] = {
      {"deny before allow wins", "O:SYD:(D;;FW;;;BU)(A;;FA;;;BU)", 0x1F01FF & ~0x120116u, 0},
      {"allow before deny keeps what it gave", "O:SYD:(A;;FR;;;BU)(D;;FR;;;BU)", 0x120089, 0},
      {"inherit-only entries are passed over", "O:SYD:(A;OICIIO;FA;;;BU)(A;;0x1;;;BU)", 0x1, 0},
      {"generic rights mapped", "O:SYD:(A;;GRGX;;;BU)", 0x1200A9, 0},
      {"groups add up", "O:SYD:(A;;0x1;;;BU)(A;;0x2;;;S-1-5-21-7-7-7-1010)", 0x3, 0},
      {"owner gets read control and write dac", "O:S-1-5-21-7-7-7-1001D:(A;;0x1;;;SY)", 0x60000, 0},
      {"owner rights speak for the owner", "O:S-1-5-21-7-7-7-1001D:(A;;0x1;;;OW)", 0x1, 0},
      {"null DACL grants all", "O:SYD:NO_ACCESS_CONTROL", 0x1F01FF, 0},
      {"empty DACL grants nothing, reply 5", "O:SYD:", 0, 5},
      {"entries of others grant nothing", "O:SYD:(A;;FA;;;SY)", 0, 5},
  };
  for (const auto& c : cases) {
    auto [granted, error] = check(*ctx, c.sddl);
    EXPECT_EQ(granted, c.granted) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // Specific rights: all or nothing.
  EXPECT_EQ(check(*ctx, "O:SYD:(A;;0x1;;;BU)", 0x3), std::make_pair(0u, 5u));
  // The reply holds only what was asked for: 0x1 comes back although the entry allows 0x3.
  EXPECT_EQ(check(*ctx, "O:SYD:(A;;0x3;;;BU)", 0x1), std::make_pair(0x1u, 0u));
  (void)AuthzFreeContext(*ctx);
}

TEST_F(AuthzTest, FaultsFailTheNextCallsAndCallsAreCounted) {
  failAuthzCall(authzCall::initializeResourceManager, 1);
  uint64_t before = authzCallCount(authzCall::initializeResourceManager);
  auto failed = AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, "kyv");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().errnum(), ENOMEM);
  EXPECT_TRUE(AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, "kyv"));
  // The failed call counts as well as the one that succeeded, hence two more.
  EXPECT_EQ(authzCallCount(authzCall::initializeResourceManager), before + 2);

  // Without a count the fault stays, so both of the following calls fail.
  failAuthzCall(authzCall::netLocalGroupEnum);
  std::vector<localGroupInfo0> groups;
  EXPECT_EQ(NetLocalGroupEnum(groups), ERROR_ACCESS_DENIED);
  EXPECT_EQ(NetLocalGroupEnum(groups), ERROR_ACCESS_DENIED);
  clearAuthzFaults();
  ASSERT_EQ(NetLocalGroupEnum(groups), ERROR_SUCCESS);
  auto named = [&](std::string_view n) {
    return std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g.name == n; });
  };
  EXPECT_TRUE(named("Administrators"));
  EXPECT_TRUE(named("webadmins"));
  // alice is listed as a user, not an alias, so the enumeration leaves her out.
  EXPECT_FALSE(named("alice"));
}

TEST_F(AuthzTest, LocalGroupMembersWithTheirUse) {
  std::vector<localGroupMembersInfo2> members;
  // The group is found although its name is written in another case.
  ASSERT_EQ(NetLocalGroupGetMembers("USERS", members), ERROR_SUCCESS);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].sid->str(), "S-1-5-21-7-7-7-1001");
  EXPECT_EQ(members[0].sidUsage, sidType::user);
  EXPECT_EQ(members[0].domainAndName, "HOST\\alice");
  ASSERT_EQ(NetLocalGroupGetMembers("Administrators", members), ERROR_SUCCESS);
  // Still one member after a second call with the same vector, so the call replaces its contents
  // and does not append.
  ASSERT_EQ(members.size(), 1u);
  // No account maps this SID, so the use is unknown and the SID's own text stands in for the name.
  EXPECT_EQ(members[0].sidUsage, sidType::unknown);
  EXPECT_EQ(members[0].domainAndName, "S-1-5-21-7-7-7-404");
  EXPECT_EQ(NetLocalGroupGetMembers("nosuch", members), NERR_GroupNotFound);
}

}  // namespace
}  // namespace halvarine::platform
