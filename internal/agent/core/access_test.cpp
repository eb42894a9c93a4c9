/*
 * Checks the access helpers against tables of cases and against access lists in binary form. The
 * lists come either from SDDL text through the platform layer or from rawAcl and rawAce, which can
 * build lists whose entry count or entry sizes do not add up. The file-id test works on real files
 * in a mapped folder, and the privilege test swaps the token of the whole process.
 */
#include "internal/agent/core/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/platform/fileid.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/principals.h"
#include "internal/platform/privileges.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

using platform::testutil::mappedDir;

// Spaces around the path and a closing separator go, slashes count as backslashes and the hive is
// matched without regard to case, while a double separator further in stays. An error quotes the
// hive as it was typed: hkcu\x gives "hkcu", not "HKCU".
TEST(RegObjectName, HivesAndRest) {
  struct testCase {
    std::string_view path;
    std::string_view name;  // empty: refused
    std::string_view error;
  } cases[] = {
      {"hklm/software/x", R"(MACHINE\software\x)", ""},
      {R"(HKLM\SOFTWARE\Example)", R"(MACHINE\SOFTWARE\Example)", ""},
      {"HKLM", "MACHINE", ""},
      {R"(HKLM\)", "MACHINE", ""},
      {"  HKEY_USERS\\S-1-5-18  ", R"(USERS\S-1-5-18)", ""},
      {R"(hkey_local_machine\a\\b)", R"(MACHINE\a\\b)", ""},
      {R"(HKCR\.txt)", R"(CLASSES_ROOT\.txt)", ""},
      {R"(HKEY_CLASSES_ROOT\x)", R"(CLASSES_ROOT\x)", ""},
      {R"(hkcc\System)", R"(CONFIG\System)", ""},
      {R"(HKEY_CURRENT_CONFIG\x)", R"(CONFIG\x)", ""},
      {"HKU", "USERS", ""},
      {R"(HKCU\Software)", "", R"(unsupported hive "HKCU")"},
      {R"(HKEY_CURRENT_USER\Software)", "", R"(unsupported hive "HKEY_CURRENT_USER")"},
      {R"(hkcu\x)", "", R"(unsupported hive "hkcu")"},
      {"", "", R"(unsupported hive "")"},
  };
  for (const testCase& c : cases) {
    auto r = regObjectName(c.path);
    if (c.name.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      // The text after << is evaluated only when the assertion fails, so r.error() is not called
      // on a good result.
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(*r, c.name);
    }
  }
}

// Names do not follow the bit values: 0xC00C0000 lists write_dacl (0x40000) first, yet
// generic_read (0x80000000) before generic_write (0x40000000). Bit 0x100000 has no name and does
// not spoil "full". Delete alone counts as writing, create_link alone does not.
TEST(RightsOf, NamesInTableOrderAndWriting) {
  struct testCase {
    uint32_t mask;
    std::string_view names;
    bool writable;
  } cases[] = {
      {0xF003F, "full", true},
      {0xF003F | 0x100000, "full", true},
      {0x10000000, "full", true},
      {0x100000, "", false},
      {0x80000000, "generic_read", false},
      {0x20019, "query_value|enumerate|notify|read_control", false},
      {0x20006, "set_value|create_subkey|read_control", true},
      {0x40000000, "generic_write", true},
      {0x10000, "delete", true},
      {0x20, "create_link", false},
      {0xC00C0000, "write_dacl|write_owner|generic_read|generic_write", true},
      {0, "", false},
  };
  for (const testCase& c : cases) {
    auto [names, writable] = rightsOf(c.mask);
    EXPECT_EQ(names, c.names) << std::hex << c.mask;
    EXPECT_EQ(writable, c.writable) << std::hex << c.mask;
  }
}

TEST(TrusteeOf, AccountNameElseSidText) {
  struct testCase {
    std::string_view sid, trustee;
  } cases[] = {
      {"S-1-5-18", R"(NT AUTHORITY\SYSTEM)"},
      {"S-1-5-32-544", R"(BUILTIN\Administrators)"},
      {"S-1-1-0", "Everyone"},
      {"S-1-5-21-3623811015-3361044348-30300820-1013", "S-1-5-21-3623811015-3361044348-30300820-1013"},
  };
  for (const testCase& c : cases) {
    std::string b = platform::securityId::parse(c.sid)->bytes();
    EXPECT_EQ(trusteeOf(reinterpret_cast<const uint8_t*>(b.data())), c.trustee);
  }
  EXPECT_EQ(trusteeOf(nullptr), "");
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The wanted numbers are the SDDL codes worked out: OICI is 0x1 | 0x2 = 0x3, ID is 0x10, FA is
// 0x1F01FF and KR is 0x20019. Type 0 allows, type 1 denies.
TEST(AceEntries, EntriesInOrderPointingIntoTheList) {
  auto sd = platform::parseSDDL("D:(A;OICI;FA;;;SY)(D;;0x40000;;;WD)(A;ID;KR;;;S-1-5-21-1-2-3-4)");
  ASSERT_TRUE(sd);
  std::string b = platform::toSelfRelative(*sd);
  const uint8_t* dacl = platform::daclOf(b);
  auto entries = aceEntries(dacl);
  ASSERT_EQ(entries.size(), 3u);
  struct expectedAce {
    uint8_t typ, flags;
    uint32_t mask;
    std::string_view trustee;
  } want[] = {{0, 0x3, 0x1F01FF, R"(NT AUTHORITY\SYSTEM)"},
              {1, 0, 0x40000, "Everyone"},
              {0, 0x10, 0x20019, "S-1-5-21-1-2-3-4"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].typ, want[i].typ);
    EXPECT_EQ(entries[i].flags, want[i].flags);
    EXPECT_EQ(entries[i].mask, want[i].mask);
    EXPECT_EQ(trusteeOf(entries[i].sid), want[i].trustee);
    // The two bounds show that sid points into b and not to a copy, so b must outlive the entries.
    EXPECT_GE(entries[i].sid, u8(b));
    EXPECT_LT(entries[i].sid, u8(b) + b.size());
  }
  // A list that is present but empty and a null pointer give the same empty result.
  std::string empty = platform::toSelfRelative(*platform::parseSDDL("D:"));
  EXPECT_TRUE(aceEntries(platform::daclOf(empty)).empty());
  EXPECT_TRUE(aceEntries(nullptr).empty());
}

// Builds an access list by hand: the header and the given raw entries.
std::string rawAcl(const std::vector<std::string>& entries, uint16_t count) {
  std::string body;
  for (const std::string& e : entries) body += e;
  // The size includes the 8 header bytes and is stored low byte first: one entry of 20 bytes gives
  // 28, written as 1c 00. The count is written as given, so a test can claim more entries than
  // there are.
  uint16_t size = static_cast<uint16_t>(8 + body.size());
  std::string h = {2,
                   0,
                   static_cast<char>(size & 0xff),
                   static_cast<char>(size >> 8),
                   static_cast<char>(count & 0xff),
                   static_cast<char>(count >> 8),
                   0,
                   0};
  return h + body;
}

std::string rawAce(uint8_t type, uint8_t flags, uint32_t mask, const std::string& tail) {
  // The size field matches the bytes really written, so a cut tail gives an entry that is
  // consistent but too short for its SID: 6 tail bytes make 14.
  uint16_t size = static_cast<uint16_t>(8 + tail.size());
  std::string a = {static_cast<char>(type), static_cast<char>(flags), static_cast<char>(size & 0xff),
                   static_cast<char>(size >> 8)};
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<char>((mask >> (8 * i)) & 0xff));
  return a + tail;
}

// A bad entry is left out without ending the walk: the one after the 14-byte entry is still found.
// An object entry here has 4 flag bytes and a 16-byte GUID before its SID, which thus starts 20
// bytes later than in a plain entry.
TEST(AceEntries, SkipsWhatCannotBeFetchedAndNeverReadsOutside) {
  std::string sy = platform::wellknown::system().bytes();
  std::string guid(16, '\x11');
  std::string objFlags = {1, 0, 0, 0};  // object type present
  struct testCase {
    std::string name;
    std::string acl;
    std::vector<std::string_view> trustees;
  } cases[] = {
      {"count beyond entries", rawAcl({rawAce(0, 0, 1, sy)}, 3), {R"(NT AUTHORITY\SYSTEM)"}},
      {"entry too small for its SID",
       rawAcl({rawAce(0, 0, 1, sy.substr(0, 6)), rawAce(1, 0, 2, sy)}, 2),
       {R"(NT AUTHORITY\SYSTEM)"}},
      {"object entry", rawAcl({rawAce(5, 0, 0x100, objFlags + guid + sy)}, 1), {R"(NT AUTHORITY\SYSTEM)"}},
      {"object entry cut", rawAcl({rawAce(5, 0, 0x100, objFlags + guid)}, 1), {}},
      {"no entries", rawAcl({}, 0), {}},
  };
  for (const testCase& c : cases) {
    // A copy of exactly the list's size, so the sanitizer sees any read beyond it.
    std::vector<uint8_t> exact(c.acl.begin(), c.acl.end());
    auto entries = aceEntries(exact.data());
    ASSERT_EQ(entries.size(), c.trustees.size()) << c.name;
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(trusteeOf(entries[i].sid), c.trustees[i]) << c.name;
  }
}

// The high half of the index is printed without padding and the low half with eight digits:
// 0x123456789 gives 1 and 23456789, and index 0 gives nine zeros.
TEST(LogFileID, IdentityText) {
  EXPECT_EQ(fileIDText(0x1f, 0x2a), "1f:00000002a");
  EXPECT_EQ(fileIDText(0xabcdef01, 0x0000000123456789ull), "abcdef01:123456789");
  EXPECT_EQ(fileIDText(0, 0), "0:000000000");

  mappedDir d;
  d.write("a.log", "x");
  // A hard link gives one inode two names, so both must have the same id. The rename further down
  // shows that the id goes with the file and not with the name.
  ASSERT_EQ(link(d.host("a.log").c_str(), d.host("b.log").c_str()), 0);
  std::string id = logFileID(d.win("A.LOG"));
  ASSERT_FALSE(id.empty());
  struct stat st;
  ASSERT_EQ(stat(d.host("a.log").c_str(), &st), 0);
  EXPECT_EQ(id, fileIDText(platform::volumeSerialOf(st.st_dev), st.st_ino));
  EXPECT_EQ(logFileID(d.win("b.log")), id);
  std::filesystem::rename(d.host("a.log"), d.host("moved.log"));
  EXPECT_EQ(logFileID(d.win("moved.log")), id);
  EXPECT_EQ(logFileID(d.win("a.log")), "");
  EXPECT_NE(logFileID(d.win()), "");  // a folder too
  // The explicit length 14 keeps the NUL and the x behind it; a plain literal would end at
  // moved.log. Such a path must give no id, not that of the name before the NUL.
  EXPECT_EQ(logFileID(std::string("T:\\moved.log\0x", 14)), "");
}

TEST(EnableSecurityPrivilege, OnceOnlyAcrossThreads) {
  // The only test in this binary that calls it: the guard lives for the whole process.
  auto first = platform::fakeToken::withNames({"SeSecurityPrivilege", "SeBackupPrivilege"});
  platform::setProcessToken(first);
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([] { enableSecurityPrivilege(); });
  // Destroying the jthreads joins them, so the checks below run after all four calls have
  // returned.
  callers.clear();
  EXPECT_TRUE(first->enabled("SeSecurityPrivilege"));
  EXPECT_FALSE(first->enabled("SeBackupPrivilege"));
  // The guard is already spent, so the call leaves the privilege of this later token off.
  auto second = platform::fakeToken::withNames({"SeSecurityPrivilege"});
  platform::setProcessToken(second);
  enableSecurityPrivilege();
  EXPECT_FALSE(second->enabled("SeSecurityPrivilege"));
  platform::setProcessToken(nullptr);
}

}  // namespace
}  // namespace halvarine::agent
