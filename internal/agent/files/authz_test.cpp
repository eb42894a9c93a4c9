/*
 * Tests the authorization engine and its free functions against a simulated platform whose
 * accounts and local groups are two text files. The fixture writes those files, then hands a fake
 * clock to one engine, so cache ages move only when a test advances the clock. Most checks go
 * through withAuthz and look at a copy of the cache entry; the others call the resolving and group
 * functions directly. Faults armed by call name make chosen platform calls fail, and call and
 * live-context counters show whether an entry was reused, rebuilt or freed.
 */
#include "internal/agent/files/authz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <variant>

#include "internal/base/text.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

namespace pf = platform;

using strings = std::vector<std::string>;

// The shared world of the tests: one user, three local groups and their members, with an engine
// that starts with an empty cache for each test.
class AuthzEngineTest : public ::testing::Test {
 protected:
  // A principals line is SID, account name and kind; a members line is the group's SID, then one
  // member's SID. A group with two members therefore takes two lines.
  void SetUp() override {
    // Each stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the engine first looks.
    std::ofstream(root_.path() + "/principals") << "S-1-5-21-7-7-7-1001 HOST\\alice user\n"
                                                   "S-1-5-21-7-7-7-1010 HOST\\webadmins alias\n"
                                                   "S-1-5-21-7-7-7-1011 HOST\\auditors alias\n"
                                                   "S-1-5-21-7-7-7-1012 HOST\\svcreaders alias\n";
    // alice is in webadmins; webadmins and Users are in auditors; SERVICE is in svcreaders.
    std::ofstream(root_.path() + "/members") << "S-1-5-21-7-7-7-1010 S-1-5-21-7-7-7-1001\n"
                                                "S-1-5-21-7-7-7-1011 S-1-5-21-7-7-7-1010\n"
                                                "S-1-5-21-7-7-7-1011 S-1-5-32-545\n"
                                                "S-1-5-21-7-7-7-1012 S-1-5-6\n";
  }
  // Faults are armed through free functions, not through the fixture, so one left armed would
  // otherwise reach the next test.
  void TearDown() override { pf::clearAuthzFaults(); }

  // The principal's entry as the engine holds it, or its failure's text.
  std::variant<authzPrincipal, std::string> entry(std::string_view principal) {
    // The entry is copied because the reference is lent under the engine's lock. The copied ctx is
    // still the engine's handle and may be freed on a rebuild, so tests read the copy's text
    // fields and not its handle.
    authzPrincipal got;
    auto st = engine_.withAuthz(principal, [&](const authzPrincipal& p) {
      got = p;
      return base::ok();
    });
    if (!st) return st.error().text();
    return got;
  }

  // A principal that resolves gives a fixed text, so a wrong success shows up as a readable
  // mismatch instead of a bad variant access.
  std::string failure(std::string_view principal) {
    auto e = entry(principal);
    return std::holds_alternative<std::string>(e) ? std::get<std::string>(e) : "(resolved)";
  }

  // The root and the clock are declared before the engine so that they exist first and are
  // destroyed after it; the engine keeps a reference to the clock.
  pf::testutil::platformRootDir root_;
  base::fakeClock clock_;
  authzEngine engine_{clock_};
};

// The cases cover trimming, letter case, an optional authority prefix and account lookup. A
// well-known name under the wrong authority, "builtin\system", must not resolve.
TEST_F(AuthzEngineTest, PrincipalTextsResolve) {
  EXPECT_EQ(wellKnownPrincipals().size(), 34u);
  struct testCase {
    const char* text;
    const char* sid;  // empty: does not resolve
    const char* domain;
  } cases[] = {
      {" s-1-5-18 ", "S-1-5-18", "NT AUTHORITY"},
      {"SYSTEM", "S-1-5-18", "NT AUTHORITY"},
      {"nt authority\\system", "S-1-5-18", "NT AUTHORITY"},
      {"NT AUTHORITY\\SYSTEM", "S-1-5-18", "NT AUTHORITY"},
      {"Users", "S-1-5-32-545", "BUILTIN"},
      {"Administrators", "S-1-5-32-544", "BUILTIN"},
      {"ALL APPLICATION PACKAGES", "S-1-15-2-1", "APPLICATION PACKAGE AUTHORITY"},
      {"Everyone", "S-1-1-0", ""},
      {"host\\alice", "S-1-5-21-7-7-7-1001", "HOST"},
      {"S-1-5-21-7-7-7-1001", "S-1-5-21-7-7-7-1001", "HOST"},
      {"builtin\\system", "", ""},
      {"nosuch-account-x", "", ""},
  };
  for (const auto& c : cases) {
    auto r = principalSID(c.text);
    if (!*c.sid) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().text().starts_with("principal " + base::goQuote(c.text) + ": ")) << r.error().text();
      // Callers recognise the failure by its cause, so the cause is checked as well as the text.
      EXPECT_TRUE(r.error().is(errPrincipalUnresolved()));
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->sid.str(), c.sid) << c.text;
    EXPECT_EQ(r->domain, c.domain) << c.text;
  }
  // This function knows SID texts and the well-known names. An account such as host\alice needs a
  // lookup and gives nothing here.
  EXPECT_EQ(canonicalPrincipalSID("Backup Operators"), "S-1-5-32-551");
  EXPECT_EQ(canonicalPrincipalSID("host\\alice"), std::nullopt);
}

// Each case gives the exact SIDs the engine adds, in sorted order, and those the context already
// held.
TEST_F(AuthzEngineTest, SIDsAddedToTheContextFollowTheLogonRules) {
  struct testCase {
    const char* principal;
    strings added;
    strings held;  // besides the principal's own SID and the added ones
  } cases[] = {
      {"SYSTEM", {}, {}},
      {"S-1-5-7", {}, {}},
      // A service SID: the implicit groups, and svcreaders through SERVICE; Users brings auditors.
      {"S-1-5-80-1-2-3-4-5",
       {"S-1-1-0", "S-1-5-11", "S-1-5-21-7-7-7-1011", "S-1-5-21-7-7-7-1012", "S-1-5-32-545", "S-1-5-6"},
       {}},
      // An application pool also gets IIS_IUSRS.
      {"S-1-5-82-9-9-9-9-9",
       {"S-1-1-0", "S-1-5-11", "S-1-5-21-7-7-7-1011", "S-1-5-21-7-7-7-1012", "S-1-5-32-545", "S-1-5-32-568", "S-1-5-6"},
       {}},
      // A group skips token groups: Everyone and the local groups that hold it.
      {"Users", {"S-1-1-0", "S-1-5-21-7-7-7-1011"}, {}},
      // alice's context holds webadmins; auditors holds webadmins, so it is added.
      {"host\\alice", {"S-1-1-0", "S-1-5-11", "S-1-5-21-7-7-7-1011"}, {"S-1-5-21-7-7-7-1010"}},
  };
  for (const auto& c : cases) {
    auto e = entry(c.principal);
    ASSERT_TRUE(std::holds_alternative<authzPrincipal>(e)) << c.principal << ": " << std::get<std::string>(e);
    const auto& p = std::get<authzPrincipal>(e);
    EXPECT_EQ(p.added, c.added) << c.principal;
    // The expected set is the added SIDs, those named in the case and the principal's own SID. It
    // is compared for equality, so an unexpected extra group fails too.
    std::set<std::string> held(c.added.begin(), c.added.end());
    held.insert(c.held.begin(), c.held.end());
    held.insert(p.sid);
    EXPECT_EQ(p.held, held) << c.principal;
  }
}

TEST_F(AuthzEngineTest, LocalGroupsAreFollowedOneLevel) {
  // auditors holds Users; outer holds auditors only: a Users context gains auditors, not outer.
  std::ofstream(root_.path() + "/principals", std::ios::app) << "S-1-5-21-7-7-7-1020 HOST\\outer alias\n";
  // The line is appended before the engine is first used, so no cached entry predates the new
  // group.
  std::ofstream(root_.path() + "/members", std::ios::app) << "S-1-5-21-7-7-7-1020 S-1-5-21-7-7-7-1011\n";
  auto groups = localGroupMemberSIDs();
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->at("S-1-5-21-7-7-7-1020"), strings{"S-1-5-21-7-7-7-1011"});
  // With nothing held, Users matches auditors directly. Outer holds auditors, which is added in
  // the same pass, and so it is not reached.
  EXPECT_EQ(missingGroupSIDs("S-1-5-32-545", {}, *groups, true), (strings{"S-1-1-0", "S-1-5-21-7-7-7-1011"}));
  // Held already, outer is added, and a held group is not added again.
  EXPECT_EQ(missingGroupSIDs("S-1-5-32-545", {"S-1-1-0", "S-1-5-21-7-7-7-1011"}, *groups, true),
            strings{"S-1-5-21-7-7-7-1020"});
  // For S-1-5-18 the local groups are not consulted.
  EXPECT_EQ(missingGroupSIDs("S-1-5-18", {}, {{"S-1-5-32-544", {"S-1-5-18"}}}, false), strings{});

  // This fault has to outlast one call: the direct call below meets it, and so does the context
  // build after it. Had the second enumeration worked, Users would also have gained
  // S-1-5-21-7-7-7-1011.
  pf::failAuthzCall(pf::authzCall::netLocalGroupEnum);
  auto failed = localGroupMemberSIDs();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "NetLocalGroupEnum: 5");
  // The context builder goes on without the local groups.
  auto e = entry("Users");
  ASSERT_TRUE(std::holds_alternative<authzPrincipal>(e));
  EXPECT_EQ(std::get<authzPrincipal>(e).added, strings{"S-1-1-0"});
}

// The reported kind alone does not decide. S-1-5-18, S-1-5-7 and service SIDs are reported as
// well-known groups yet are not treated as groups. Without a lookup the SID text decides:
// S-1-5-32-999 and S-1-5-14 count as groups, S-1-5-21-1-2-3-4 does not.
TEST_F(AuthzEngineTest, GroupLikeAndServiceLike) {
  struct testCase {
    const char* sid;
    pf::sidType use;
    bool lookedUp, group, service;
  } cases[] = {
      {"S-1-5-18", pf::sidType::wellKnownGroup, true, false, false},
      {"S-1-5-7", pf::sidType::wellKnownGroup, true, false, false},
      {"S-1-5-19", pf::sidType::wellKnownGroup, true, false, true},
      {"S-1-5-80-1-2", pf::sidType::wellKnownGroup, true, false, true},
      {"S-1-5-83-1-2", pf::sidType::unknown, false, false, true},
      {"S-1-5-32-545", pf::sidType::alias, true, true, false},
      {"S-1-5-21-1-2-3-513", pf::sidType::group, true, true, false},
      {"S-1-5-21-1-2-3-500", pf::sidType::user, true, false, false},
      {"S-1-5-32-999", pf::sidType::unknown, false, true, false},
      {"S-1-5-14", pf::sidType::unknown, false, true, false},
      {"S-1-5-21-1-2-3-4", pf::sidType::unknown, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groupPrincipal(c.sid, c.use, c.lookedUp), c.group) << c.sid;
    EXPECT_EQ(serviceLikeSID(c.sid), c.service) << c.sid;
  }
}

TEST_F(AuthzEngineTest, EntriesLiveOnTheAgentsClock) {
  // A principal that does not resolve: the same failure for 10 minutes, then asked again.
  auto first = entry("nobody-here");
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  // The counter's value here is the base for the checks below, which compare differences and not
  // totals.
  uint64_t contexts = pf::authzCallCount(pf::authzCall::initializeContextFromSid);
  clock_.advance(std::chrono::minutes(9));
  EXPECT_EQ(failure("nobody-here"), std::get<std::string>(first));

  // A context that cannot be built: an hour, for that text only.
  pf::failAuthzCall(pf::authzCall::initializeContextFromSid, 1);
  auto broken = entry("S-1-5-21-7-7-7-1001");
  ASSERT_TRUE(std::holds_alternative<std::string>(broken));
  EXPECT_TRUE(std::get<std::string>(broken).starts_with("AuthzInitializeContextFromSid: "));
  EXPECT_TRUE(std::get<std::string>(broken).ends_with(" (not retried for 1h0m0s)")) << std::get<std::string>(broken);
  EXPECT_TRUE(std::holds_alternative<authzPrincipal>(entry("host\\alice")));  // another text, tried afresh
  clock_.advance(std::chrono::minutes(59));
  EXPECT_EQ(failure("S-1-5-21-7-7-7-1001"), std::get<std::string>(broken));
  // Two builds since the base: the failed one and the one for host\alice. Both texts name the same
  // SID but are separate cache keys, so the failure of one does not block the other.
  EXPECT_EQ(pf::authzCallCount(pf::authzCall::initializeContextFromSid), contexts + 2);

  // Working contexts: kept 10 minutes, then built again and the old one freed.
  size_t live = pf::authzLiveContexts();
  // This makes 60 minutes since the failure, so the entry has run out and the context is built,
  // adding one live context.
  clock_.advance(std::chrono::minutes(1));
  EXPECT_TRUE(std::holds_alternative<authzPrincipal>(entry("S-1-5-21-7-7-7-1001")));
  EXPECT_EQ(pf::authzLiveContexts(), live + 1);
  // At 599 of 600 seconds the entry is still used, and the count stays at three.
  clock_.advance(std::chrono::seconds(599));
  EXPECT_TRUE(std::holds_alternative<authzPrincipal>(entry("S-1-5-21-7-7-7-1001")));
  EXPECT_EQ(pf::authzCallCount(pf::authzCall::initializeContextFromSid), contexts + 3);
  // An age of exactly 600 seconds is already too old. The fourth build replaces the context, and
  // the live count stays the same because the old one is freed.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(std::holds_alternative<authzPrincipal>(entry("S-1-5-21-7-7-7-1001")));
  EXPECT_EQ(pf::authzCallCount(pf::authzCall::initializeContextFromSid), contexts + 4);
  EXPECT_EQ(pf::authzLiveContexts(), live + 1);
}

// A failure to set up the resource manager is not remembered: with the single fault used up, the
// next call succeeds. The callback must not run on the failing call.
TEST_F(AuthzEngineTest, AFailingResourceManagerIsTriedAgain) {
  pf::failAuthzCall(pf::authzCall::initializeResourceManager, 1);
  bool called = false;
  auto st = engine_.withAuthz("SYSTEM", [&](const authzPrincipal&) {
    called = true;
    return base::ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("AuthzInitializeResourceManager: ")) << st.error().text();
  EXPECT_FALSE(called);
  EXPECT_TRUE(std::holds_alternative<authzPrincipal>(entry("Users")));
}

TEST_F(AuthzEngineTest, ChecksAnswerTheGrantedMask) {
  auto check = [&](std::string_view principal, std::string_view sddl) -> base::Result<uint32_t> {
    // The start value is neither of the expected masks, so a mask that was not written cannot pass
    // for the 0 expected below.
    uint32_t mask = 0xdead;
    auto st = engine_.withAuthz(principal, [&](const authzPrincipal& p) -> base::Status {
      // The check runs inside the callback because the context handle is valid only while the
      // engine's lock is held.
      auto m = authzCheck(p.ctx, pf::toSelfRelative(*pf::parseSDDL(sddl)));
      if (!m) return base::fail(m.error());
      mask = *m;
      return base::ok();
    });
    if (!st) return base::fail(st.error());
    return mask;
  };
  // Users gets Everyone added, so an Everyone entry counts for it.
  EXPECT_EQ(check("Users", "O:SYD:(A;;FR;;;WD)(A;;0x2;;;BU)").value(), 0x120089u | 0x2u);
  // Reply 5: the mask (none) and no error.
  EXPECT_EQ(check("Users", "O:SYD:(A;;FA;;;SY)").value(), 0u);
  pf::failAuthzCall(pf::authzCall::accessCheck, 1);
  auto failed = check("Users", "O:SYD:");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("AuthzAccessCheck: "));
}

// Two threads use different principals, so the test shows that the lock covers the whole engine
// and not one entry.
TEST_F(AuthzEngineTest, TwoPrincipalsAreNeverCheckedAtOnce) {
  std::atomic<int> inside{0}, most{0};
  auto work = [&](std::string principal) {
    for (int i = 0; i < 200; ++i) {
      (void)engine_.withAuthz(principal, [&](const authzPrincipal&) {
        int now = ++inside;
        most = std::max(most.load(), now);
        // Yielding keeps the callback open long enough for the other thread to enter if nothing
        // held it back.
        for (int k = 0; k < 50; ++k) std::this_thread::yield();
        --inside;
        return base::ok();
      });
    }
  };
  std::thread a(work, "SYSTEM"), b(work, "Users");
  a.join();
  b.join();
  // The value 1 also proves that callbacks ran; 0 would mean that none did.
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace halvarine::agent
