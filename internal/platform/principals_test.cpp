/*
 * Checks that SIDs convert between text, binary and SDDL alias forms, and that accounts resolve
 * from SID to name and back. Most tests walk a table and run each row in both directions, so a
 * one-sided change to a mapping shows up. The host test reads the real user and group databases
 * and expects id 0 to be named root in both. The extras test points the process-wide platform root
 * at a temporary directory, writes a principals file there, and puts the earlier root back before
 * its last check.
 */
#include "internal/platform/principals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <pwd.h>

#include <fmt/format.h>
#include <fstream>

#include "internal/base/text.h"

#include "internal/platform/fs_testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {
namespace {

// Each row goes text to SID, then to canonical text and bytes, then back to a SID. For
// S-1-5-32-544 the bytes are 01 (revision), 02 (two sub-authorities), 000000000005 (authority,
// big-endian), 20000000 (32) and 20020000 (544 = 0x220, little-endian). The 0x123456789ABC row has
// an authority above 2^32, so its text stays hexadecimal.
TEST(securityId, StringAndBinaryFormsRoundTrip) {
  struct testCase {
    std::string_view text;
    std::string_view canonical;
    std::string_view hex;  // of the binary form
  } cases[] = {
      {"S-1-5-18", "S-1-5-18", "010100000000000512000000"},
      {"S-1-1-0", "S-1-1-0", "010100000000000100000000"},
      {"S-1-5-32-544", "S-1-5-32-544", "01020000000000052000000020020000"},
      {"s-1-5-21-1-2-3-500", "S-1-5-21-1-2-3-500", "010500000000000515000000010000000200000003000000f4010000"},
      {"S-1-0x123456789ABC-7", "S-1-0x123456789ABC-7", "0101123456789abc07000000"},
      {"SY", "S-1-5-18", "010100000000000512000000"},
      {"ba", "S-1-5-32-544", "01020000000000052000000020020000"},
  };
  for (const testCase& c : cases) {
    auto s = securityId::parse(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->str(), c.canonical);
    std::string b = s->bytes();
    std::string hex;
    // The loop variable is unsigned char so that bytes of 0x80 and above, such as the 0xf4 of 500,
    // print as two digits and not as a negative number.
    for (unsigned char ch : b) hex += fmt::format("{:02x}", ch);
    EXPECT_EQ(hex, c.hex);
    auto back = securityId::fromBytes(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *s);
    EXPECT_EQ(sidLength(reinterpret_cast<const uint8_t*>(b.data()), b.size()), b.size());
    // One byte short of the whole SID: refused, nothing read beyond.
    EXPECT_FALSE(securityId::fromBytes(reinterpret_cast<const uint8_t*>(b.data()), b.size() - 1));
  }
  // Among the limits covered: 4294967296 is 2^32, one more than a sub-authority holds;
  // 281474976710656 is 2^48, one more than the authority holds; the last entry has 16
  // sub-authorities where a SID allows 15.
  for (std::string_view bad : {"", "S-", "S-1", "S-2-5", "S-1-5-x", "S-1-5--1", "X-1-5", "S-1-5-4294967296",
                               "S-1-281474976710656", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    EXPECT_FALSE(securityId::parse(bad)) << bad;
  }
}

TEST(Accounts, WellKnownBothWays) {
  struct testCase {
    std::string_view sid, domain, name;
  } cases[] = {
      {"S-1-5-18", "NT AUTHORITY", "SYSTEM"},
      {"S-1-5-32-544", "BUILTIN", "Administrators"},
      {"S-1-5-32-545", "BUILTIN", "Users"},
      {"S-1-1-0", "", "Everyone"},
      {"S-1-5-11", "NT AUTHORITY", "Authenticated Users"},
      {"S-1-5-19", "NT AUTHORITY", "LOCAL SERVICE"},
      {"S-1-5-20", "NT AUTHORITY", "NETWORK SERVICE"},
      {"S-1-3-0", "", "CREATOR OWNER"},
      {"S-1-5-32-551", "BUILTIN", "Backup Operators"},
  };
  for (const testCase& c : cases) {
    auto a = lookupAccountSid(*securityId::parse(c.sid));
    ASSERT_TRUE(a) << c.sid;
    EXPECT_EQ(a->domain, c.domain);
    EXPECT_EQ(a->name, c.name);
    // Everyone and CREATOR OWNER have no domain, so they are looked up by bare name, without a
    // leading backslash. The lower-cased query then has to match whatever its case.
    std::string full = c.domain.empty() ? std::string(c.name) : std::string(c.domain) + "\\" + std::string(c.name);
    auto s = lookupAccountName(base::toLower(full));
    ASSERT_TRUE(s) << full;
    EXPECT_EQ(s->str(), c.sid);
  }
  auto none = lookupAccountSid(*securityId::parse("S-1-5-21-1-2-3-1001"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().errnum(), ENOENT);
  EXPECT_FALSE(lookupAccountName("BUILTIN\\SYSTEM"));  // right name, wrong domain
}

TEST(Accounts, HostUsersAndGroupsUnderTheComputerName) {
  // Fields are revision, authority and sub-authorities, so this is S-1-22-1-0: 1 marks a user and
  // 0 is the uid. The group below uses 2 in the same place.
  securityId rootUser{1, 22, {1, 0}};
  auto a = lookupAccountSid(rootUser);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "root");
  EXPECT_EQ(a->domain, computerName());
  EXPECT_EQ(a->type, sidType::user);
  auto g = lookupAccountSid(securityId{1, 22, {2, 0}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "root");
  auto s = lookupAccountName(computerName() + "\\root");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->str(), "S-1-22-1-0");
  EXPECT_EQ(lookupAccountName(".\\root")->str(), "S-1-22-1-0");
  // 0x7ffffff0 is 2147483632, a uid that the host is expected not to have.
  EXPECT_FALSE(lookupAccountSid(securityId{1, 22, {1, 0x7ffffff0}}));
  // Id 0 maps to a well-known SID here, although looking up the name root above gives S-1-22-1-0.
  // Other ids keep the S-1-22 form.
  EXPECT_EQ(sidOfUid(0), wellknown::system());
  EXPECT_EQ(sidOfUid(1000).str(), "S-1-22-1-1000");
  EXPECT_EQ(sidOfGid(0), wellknown::administrators());
  EXPECT_EQ(sidOfGid(50).str(), "S-1-22-2-50");
}

TEST(Accounts, ExtrasFromThePlatformRoot) {
  testutil::mappedDir d;
  const char* envRoot = std::getenv("HALVARINE_PLATFORM_ROOT");
  std::string oldRoot = envRoot ? envRoot : "";
  setPlatformRoot(d.host());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the first lookup. Its lines cover a comment, a space and a tab after the SID, a name that
  // itself contains a space, and an entry with neither domain nor type.
  std::ofstream(d.host("principals")) << "# extra accounts\n"
                                         "S-1-5-21-100-200-300-1001 CORP\\alice user\n"
                                         "S-1-5-21-100-200-300-513\tCORP\\Domain Users group\n"
                                         "S-1-5-21-9-9-9-9 nodomain\n";
  auto alice = lookupAccountSid(*securityId::parse("S-1-5-21-100-200-300-1001"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->domain, "CORP");
  EXPECT_EQ(alice->name, "alice");
  auto du = lookupAccountSid(*securityId::parse("S-1-5-21-100-200-300-513"));
  ASSERT_TRUE(du);
  EXPECT_EQ(du->name, "Domain Users");
  EXPECT_EQ(du->type, sidType::group);
  auto nd = lookupAccountSid(*securityId::parse("S-1-5-21-9-9-9-9"));
  ASSERT_TRUE(nd);
  EXPECT_EQ(nd->domain, "");
  EXPECT_EQ(nd->name, "nodomain");
  EXPECT_EQ(lookupAccountName("corp\\ALICE")->str(), "S-1-5-21-100-200-300-1001");
  // With the earlier root back, alice must be unknown again, so entries read from one root may not
  // outlive a switch to another.
  setPlatformRoot(oldRoot);
  EXPECT_FALSE(lookupAccountSid(*securityId::parse("S-1-5-21-100-200-300-1001")));
}

TEST(Accounts, SddlAliases) {
  struct testCase {
    std::string_view alias, sid;
  } cases[] = {{"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"WD", "S-1-1-0"},
               {"AU", "S-1-5-11"}, {"CO", "S-1-3-0"},      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"}};
  for (const testCase& c : cases) {
    auto s = sidOfAlias(c.alias);
    ASSERT_TRUE(s) << c.alias;
    EXPECT_EQ(s->str(), c.sid);
    EXPECT_EQ(sddlAlias(*s), c.alias);
  }
  // An unknown alias gives no SID, and a SID without an alias gives empty text rather than its S-1
  // form.
  EXPECT_FALSE(sidOfAlias("ZZ"));
  EXPECT_EQ(sddlAlias(*securityId::parse("S-1-5-21-1-2-3-4")), "");
}

}  // namespace
}  // namespace halvarine::platform
