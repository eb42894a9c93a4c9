/*
 * Tests the LDAP reads at two levels. The collector, the range parser and the NUL checks run
 * without a server, the collector on scripted pages that also record how many entries it asked
 * for. The SlapdTest cases search one test directory of 1,200 users, which is set up once and
 * shared by the suite, so they only read it; each test opens its own connection. The remaining
 * cases cover a rootDSE without one attribute and connections that fail.
 */
#include "internal/agent/events/ldap.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/agent/events/slapd_testutil.h"
#include "internal/platform/fs_testutil.h"

namespace halvarine::agent {
namespace {

namespace plat = halvarine::platform;
using testutil::kSlapdSuffix;

// Numbered names let a test tell which entry came first.
ldapRawEntry named(int i) { return ldapRawEntry{"CN=e" + std::to_string(i), {}}; }

// A scripted directory: each step is a page of n entries, or a flag.
struct pageStep {
  // A step with error set fails the page call, and its other members are ignored.
  int entries = 0;
  bool end = false, sizeLimited = false;
  const char* error = nullptr;
};

TEST(LdapCollectPagesTest, Table) {
  // asked lists the page sizes the collector must request, in order. want and truncated are not
  // looked at when error is set.
  struct tc {
    const char* name;
    int64_t max;
    std::vector<pageStep> pages;
    size_t want;
    bool truncated;
    const char* error;
    std::vector<int64_t> asked;
  };
  // A default step is an empty page that does not end the search. Nine in a row stay below the
  // limit, ten reach it.
  std::vector<pageStep> nineEmpty(9, pageStep{}), tenEmpty(10, pageStep{});
  std::vector<pageStep> nineThenSome = nineEmpty;
  nineThenSome.push_back({2});
  nineThenSome.push_back({0, true});
  // Nothing arrives during the nine empty pages, so the first ten requests are each for 3 - 0 + 1
  // = 4. After two entries the eleventh asks for 3 - 2 + 1 = 2.
  std::vector<int64_t> nineAsked(10, 4);
  nineAsked.push_back(2);
  // With a maximum of 3, three entries need a further request for 1 to learn that nothing follows,
  // while a page of four shows the surplus at once. With 1200, the third request shrinks to 1200 -
  // 1000 + 1 = 201 and the fourth to 1.
  const tc cases[] = {
      {"exactly the maximum", 3, {{3}, {0, true}}, 3, false, nullptr, {4, 1}},
      {"one more than the maximum", 3, {{4}}, 3, true, nullptr, {4}},
      {"the server's size limit", 10, {{2, false, true}}, 2, true, nullptr, {11}},
      {"pages up to 500", 1200, {{500}, {500}, {200}, {0, true}}, 1200, false, nullptr, {500, 500, 201, 1}},
      {"nine empty pages, then entries", 3, nineThenSome, 2, false, nullptr, nineAsked},
      {"ten empty pages", 3, tenEmpty, 0, false, "the directory returned 10 empty pages without ending the search",
       std::vector<int64_t>(10, 4)},
      {"a page error",
       3,
       {{1}, {0, false, false, "ldap_get_next_page rc=0x33"}},
       0,
       false,
       "ldap_get_next_page rc=0x33",
       {4, 3}},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    int made = 0;
    std::vector<int64_t> asked;
    auto r = ldapCollectPages(base::context::background(), c.max, [&](int64_t wanted) -> base::Result<ldapPage> {
      asked.push_back(wanted);
      // at() throws if the collector asks for more pages than were scripted, so a missed stop
      // fails the case instead of reading past the script.
      const pageStep& s = c.pages.at(at++);
      if (s.error) return base::fail(s.error);
      ldapPage p;
      // made runs on across pages, so finding CN=e0 in front shows that later pages are appended
      // behind the first.
      for (int i = 0; i < s.entries; ++i) p.entries.push_back(named(made++));
      p.end = s.end;
      p.sizeLimited = s.sizeLimited;
      return p;
    });
    // Compared before the error branch, so the failing cases check their requests as well.
    EXPECT_EQ(asked, c.asked) << c.name;
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->entries.size(), c.want) << c.name;
    EXPECT_EQ(r->limited, c.truncated) << c.name;
    if (!r->entries.empty()) {
      EXPECT_EQ(r->entries.front().DN, "CN=e0") << c.name;
    }
  }
}

// The cancel happens inside the first page call. That page is still taken in, then the check at
// the head of the next round ends the collection with the context's error, and the entry already
// read is not returned.
TEST(LdapCollectPagesTest, CancelledContextEndsBeforeTheNextPage) {
  auto [ctx, cancel] = base::context::withCancel(base::context::background());
  int pages = 0;
  auto r = ldapCollectPages(ctx, 10, [&](int64_t) -> base::Result<ldapPage> {
    ++pages;
    cancel();
    return ldapPage{{named(0)}};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(pages, 1);
}

TEST(LdapRangeOfTest, Table) {
  struct tc {
    const char* in;
    const char* name;
    int64_t last;
    bool ranged;
  };
  // An upper end that is missing or is not a whole number gives -1 but still counts as ranged. An
  // option other than range stays part of the name.
  const tc cases[] = {
      {"member;range=0-1499", "member", 1499, true},
      {"member;Range=1500-*", "member", -1, true},
      {"member", "member", -1, false},
      {"member;binary;range=0-9", "member;binary", 9, true},
      {"member;range=0-x9", "member", -1, true},
      {"member;range=5", "member", -1, true},
      {"member;x-option", "member;x-option", -1, false},
  };
  for (const auto& c : cases) {
    auto r = ldapRangeOf(c.in);
    EXPECT_EQ(r.name, c.name) << c.in;
    EXPECT_EQ(r.last, c.last) << c.in;
    EXPECT_EQ(r.ranged, c.ranged) << c.in;
  }
}

TEST(LdapConnTest, RequestsHoldingNULAreRefusedBeforeTheLibrary) {
  ldapConn c;  // no handle: a request that reached the library would fail otherwise
  using namespace std::string_literals;
  // The s suffix keeps the text beyond the embedded NUL; a plain literal would be cut there and
  // pass the check.
  auto a = c.search("DC=x\0y"s, plat::kLdapScopeBase, "(objectClass=*)", {}, 1);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "ldap: base holds a NUL character");
  auto b = c.pagedSearch(base::context::background(), "DC=x", 2, "(cn=a\0)"s, {}, 5, "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "ldap: filter holds a NUL character");
  // Base and filter hold no NUL here, so the check gets as far as the second attribute name.
  auto d = c.search("DC=x", 2, "", {"cn", "mail\0x"s}, 1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "ldap: attribute name holds a NUL character");
}

class SlapdTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The limit tests need more users than the 1,000
  // entries the server gives a plain search.
  static void SetUpTestSuite() { dir_ = std::make_unique<testutil::slapdDirectory>(1200); }
  static void TearDownTestSuite() { dir_.reset(); }
  void SetUp() override { dir_->use(); }

  // ASSERT macros need a function returning void, so a failed connect is recorded with EXPECT and
  // gives a connection without a handle.
  ldapConn connect() {
    auto c = ldapConnect("");
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : ldapConn();
  }

  // A member of the fixture, so it is in place for each test before SetUp calls use().
  plat::testutil::platformRootDir root_;
  static std::unique_ptr<testutil::slapdDirectory> dir_;
};
std::unique_ptr<testutil::slapdDirectory> SlapdTest::dir_;

TEST_F(SlapdTest, RootDSEGivesTheFiveKeys) {
  auto c = connect();
  auto dse = c.rootDSE();
  ASSERT_TRUE(dse) << dse.error().text();
  EXPECT_EQ(*dse, (std::map<std::string, std::string>{{"defaultNC", kSlapdSuffix},
                                                      {"configNC", "CN=Configuration,DC=corp,DC=example"},
                                                      {"rootNC", kSlapdSuffix},
                                                      {"schemaNC", "CN=Schema,CN=Configuration,DC=corp,DC=example"},
                                                      {"dc", "dc01.corp.example"}}));
}

// A key whose attribute is missing must still be present, so the size stays five while dc is
// empty.
TEST(SlapdRootDSETest, WithoutDnsHostNameDcIsEmpty) {
  plat::testutil::platformRootDir root;
  testutil::slapdDirectory dir(0, false);
  dir.use();
  auto c = ldapConnect("");
  ASSERT_TRUE(c) << c.error().text();
  auto dse = c->rootDSE();
  ASSERT_TRUE(dse) << dse.error().text();
  EXPECT_EQ(dse->size(), 5u);
  EXPECT_EQ(dse->at("dc"), "");
  EXPECT_EQ(dse->at("defaultNC"), kSlapdSuffix);
}

TEST_F(SlapdTest, PagedSearchPassesTheServerLimitAndCutsAtTheMaximum) {
  auto c = connect();
  struct tc {
    int64_t max;
    size_t want;
    bool limited;
  };
  // 1,201 people (the users and Admin) against the server's limit of 1,000 a search.
  for (const tc& t : {tc{5000, 1201, false}, tc{1201, 1201, false}, tc{1200, 1200, true}, tc{1, 1, true}}) {
    // At 1201 the maximum equals the number of matches, so the extra entry asked for never comes
    // and limited stays false. At 1200 it does come, is dropped and sets the flag.
    auto r = c.pagedSearch(base::context::background(), kSlapdSuffix, plat::kLdapScopeSubtree,
                           "(objectClass=inetOrgPerson)", {"cn"}, t.max, kSDFlagsOwnerGroupDACL);
    ASSERT_TRUE(r) << t.max << ": " << r.error().text();
    EXPECT_EQ(r->entries.size(), t.want) << t.max;
    EXPECT_EQ(r->limited, t.limited) << t.max;
  }
}

TEST_F(SlapdTest, PlainSearchSizeLimitIsSuccessWithTheFlag) {
  auto c = connect();
  auto few = c.search(kSlapdSuffix, plat::kLdapScopeSubtree, "(objectClass=inetOrgPerson)", {"cn"}, 5);
  ASSERT_TRUE(few) << few.error().text();
  EXPECT_EQ(few->entries.size(), 5u);
  EXPECT_TRUE(few->limited);
  // A size limit of 0 sets no limit from the client's side, so here the server's own 1,000 cuts
  // the result.
  auto server = c.search(kSlapdSuffix, plat::kLdapScopeSubtree, "(objectClass=inetOrgPerson)", {"cn"}, 0);
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(server->entries.size(), 1000u);
  EXPECT_TRUE(server->limited);
  // One match under a limit of 1 reaches the limit without exceeding it, so the flag stays false.
  auto one = c.search(std::string("OU=Users,") + kSlapdSuffix, plat::kLdapScopeBase, "(objectClass=*)", {}, 1);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_FALSE(one->limited);
}

TEST_F(SlapdTest, EntriesComeRawWithEveryUserAttributeWhenNoneAreNamed) {
  auto c = connect();
  // The empty filter is replaced inside pagedSearch, and the empty attribute list asks for all
  // user attributes.
  auto r = c.pagedSearch(base::context::background(), std::string("CN=Admin,OU=Users,") + kSlapdSuffix,
                         plat::kLdapScopeBase, "", {}, 10, "");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->entries.size(), 1u);
  const ldapRawEntry& e = r->entries.front();
  EXPECT_TRUE(base::asciiEqualFold(e.DN, "cn=Admin,ou=Users,dc=corp,dc=example")) << e.DN;
  std::map<std::string, size_t> counts;
  for (const auto& a : e.Attrs) counts[a.Name] = a.Vals.size();
  // Indexing an absent name gives 0, so these checks also fail when an attribute is missing.
  // userPassword arrives in the clear at this level, because masking is done later by
  // maskLDAPSecrets.
  EXPECT_EQ(counts["description"], 250u);
  EXPECT_EQ(counts["objectSid"], 1u);
  EXPECT_EQ(counts["userPassword"], 1u);
  EXPECT_EQ(counts["cn"], 1u);
  for (const auto& a : e.Attrs) {
    if (a.Name == "objectSid") {
      // A header of 8 bytes and five sub-authorities of 4 bytes each make 28.
      EXPECT_EQ(a.Vals.front().size(), 28u);  // S-1-5-21-a-b-c-500, binary
    }
  }
}

TEST_F(SlapdTest, ErrorsNameTheFailingCall) {
  auto c = connect();
  // The missing base shows only when the first page is fetched, so the error names
  // ldap_get_next_page and not the init call.
  auto missing = c.pagedSearch(base::context::background(), std::string("OU=Gone,") + kSlapdSuffix,
                               plat::kLdapScopeBase, "", {}, 1, kSDFlagsSACL);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "ldap_get_next_page rc=0x20");
  auto plain = c.search(std::string("OU=Gone,") + kSlapdSuffix, plat::kLdapScopeBase, "(objectClass=*)", {}, 1);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "ldap_search rc=0x20");
  auto filter = c.search(kSlapdSuffix, plat::kLdapScopeBase, "(objectClass=*", {}, 1);
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().text(), "ldap_search rc=0x57");
}

TEST_F(SlapdTest, RangeChunkOfAnEntryWithoutTheAttributeIsEmpty) {
  auto c = connect();
  // The entry exists but has no such attribute: the search succeeds, and the empty chunk is what
  // tells the renderer to stop asking.
  auto r = c.rangeChunk(std::string("OU=Users,") + kSlapdSuffix, "member", 1500);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "");
  EXPECT_TRUE(r->vals.empty());
}

TEST_F(SlapdTest, CloseTwiceUnbindsOnce) {
  auto c = connect();
  ASSERT_NE(c.ld, nullptr);
  c.close();
  EXPECT_EQ(c.ld, nullptr);
  c.close();  // a second unbind of the freed handle would be a use after free under the sanitizers
  EXPECT_EQ(c.ld, nullptr);
  // A search on the closed connection has to come back as an error.
  auto r = c.search(kSlapdSuffix, plat::kLdapScopeBase, "(objectClass=*)", {}, 1);
  EXPECT_FALSE(r);
}

// With no directory address set, the init already fails. With an address where nothing listens,
// the init gives a handle and the failure comes from the bind.
TEST(LdapConnectTest, ConnectFailures) {
  plat::testutil::platformRootDir root;
  auto none = ldapConnect("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "ldap_init failed (no domain controller found)");
  (void)plat::setDirectoryAddress("ldapi://%2Fnonexistent%2Fkyv-ldapi");
  auto down = ldapConnect("");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "ldap_bind (Negotiate, machine account) rc=0x51");
}

}  // namespace
}  // namespace halvarine::agent
