#include "internal/platform/secdesc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/platform/fs.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {
namespace {

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(SDDL, ParsesAndWritesTheCommonForms) {
  struct testCase {
    std::string_view in;
    std::string_view out;  // canonical form written back
  } cases[] = {
      {"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"O:BAG:BUD:AI(A;;0x1200a9;;;BU)(D;CIIO;GW;;;WD)", "O:BAG:BUD:AI(A;;0x1200a9;;;BU)(D;CIIO;GW;;;WD)"},
      {"D:(A;;KR;;;AU)(A;;KA;;;SY)", "D:(A;;KR;;;AU)(A;;KA;;;SY)"},
      {"D:(A;ID;RCWD;;;S-1-5-21-1-2-3-1001)", "D:(A;ID;RCWD;;;S-1-5-21-1-2-3-1001)"},
      {"D:(A;;GRGX;;;S-1-5-32-545)", "D:(A;;GRGX;;;BU)"},
      {"D:(A;;983103;;;SY)", "D:(A;;KA;;;SY)"},
      {"S:ARAI(AU;SAFA;FW;;;WD)", "S:ARAI(AU;SAFA;FW;;;WD)"},
      {"O:S-1-5-18 G:S-1-5-32-544 D:(A;;FR;;;CO)", "O:SYG:BAD:(A;;FR;;;CO)"},
      {"D:", "D:"},
      {"D:P", "D:P"},
      {"O:SYD:NO_ACCESS_CONTROL", "O:SYD:NO_ACCESS_CONTROL"},
      {"D:PNO_ACCESS_CONTROLS:NO_ACCESS_CONTROL", "D:PNO_ACCESS_CONTROLS:NO_ACCESS_CONTROL"},
      {"S:(ML;;NW;;;HI)", "S:(ML;;NW;;;HI)"},
      {"S:(ML;;NWNR;;;LW)", "S:(ML;;NRNW;;;LW)"},
  };
  for (const testCase& c : cases) {
    auto sd = parseSDDL(c.in);
    ASSERT_TRUE(sd) << c.in << ": " << sd.error().text();
    EXPECT_EQ(toSDDL(*sd), c.out) << c.in;
  }
  for (std::string_view bad :
       {"X:SY", "O:NOPE", "D:(A;;FA;;SY)", "D:(Q;;FA;;;SY)", "D:(A;ZZ;FA;;;SY)", "D:(A;;QQ;;;SY)", "D:(A;;FA;;;SY",
        "D:(OA;;RP;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)", "D:XY(A;;FA;;;SY)", "D:NO_ACCESS_CONTROL(A;;FA;;;SY)"}) {
    EXPECT_FALSE(parseSDDL(bad)) << bad;
  }
}

TEST(SDDL, EveryPrefixParsesOrFailsCleanly) {
  std::string full = "O:BAG:S-1-5-21-1-2-3-513D:PAI(A;OICIID;0x1200a9;;;BU)(D;;FW;;;WD)S:(AU;SAFA;FA;;;WD)";
  for (size_t n = 0; n <= full.size(); ++n) {
    std::string prefix = full.substr(0, n);
    auto sd = parseSDDL(prefix);
    if (sd) {
      // What parses writes back to a form that parses to the same descriptor.
      auto again = parseSDDL(toSDDL(*sd));
      ASSERT_TRUE(again) << prefix;
      EXPECT_EQ(*again, *sd) << prefix;
    }
  }
}

TEST(SDDL, ControlBitsFollowTheSections) {
  auto sd = parseSDDL("O:SYD:PAI(A;;FA;;;SY)S:P(AU;FA;FA;;;WD)");
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->control, kSeSelfRelative | kSeDaclPresent | kSeDaclProtected | kSeDaclAutoInherited | kSeSaclPresent |
                             kSeSaclProtected);
  EXPECT_FALSE(sd->group);
  ASSERT_TRUE(sd->dacl);
  ASSERT_EQ(sd->dacl->aces.size(), 1u);
  EXPECT_EQ(sd->dacl->aces[0].mask, kFileAllAccess);
  EXPECT_EQ(sd->sacl->aces[0].type, kAceSystemAudit);
  EXPECT_EQ(sd->sacl->aces[0].flags, kAceFailedAccess);
}

TEST(SelfRelative, RoundTripsAndLaysOutHeaders) {
  auto sd = parseSDDL("O:BAG:SYD:P(A;OICI;FA;;;SY)(D;;FW;;;WD)(A;;FR;;;S-1-5-21-1-2-3-4)S:(AU;SA;FA;;;WD)");
  ASSERT_TRUE(sd);
  std::string b = toSelfRelative(*sd);
  ASSERT_GE(b.size(), 20u);
  EXPECT_EQ(b[0], 1);
  auto back = fromSelfRelative(b);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *sd);
  const uint8_t* dacl = daclOf(b);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(dacl[0], 2);
  EXPECT_EQ(aclEntryCount(dacl), 3);
  EXPECT_EQ(aclEntryCount(saclOf(b)), 1);
  EXPECT_EQ(securityId::fromBytes(ownerOf(b), 68)->str(), "S-1-5-32-544");
  EXPECT_EQ(securityId::fromBytes(groupOf(b), 68)->str(), "S-1-5-18");
  // No DACL: no pointer, and the present bit is clear.
  std::string noDacl = toSelfRelative(*parseSDDL("O:SY"));
  EXPECT_EQ(daclOf(noDacl), nullptr);
  EXPECT_EQ(groupOf(noDacl), nullptr);
  // A null DACL: present, without a list, and so back again.
  auto null = parseSDDL("O:SYD:NO_ACCESS_CONTROL");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->dacl);
  std::string nullDacl = toSelfRelative(*null);
  EXPECT_TRUE(nullDacl[2] & kSeDaclPresent);
  EXPECT_EQ(daclOf(nullDacl), nullptr);
  EXPECT_EQ(*fromSelfRelative(nullDacl), *null);
  // Cut short: refused, never read beyond.
  for (size_t n : {size_t{0}, size_t{19}, b.size() - 1, b.size() / 2}) {
    EXPECT_FALSE(fromSelfRelative(std::string_view(b).substr(0, n))) << n;
  }
}

TEST(SelfRelative, DamagedBuffersAreRefusedOrReadWithinBounds) {
  std::string b = toSelfRelative(*parseSDDL("O:BAG:SYD:(A;;FA;;;SY)(D;;FW;;;WD)S:(AU;SA;FA;;;WD)"));
  // Every prefix and every byte set to 0xFF in turn: the sanitizer checks nothing is read
  // beyond the buffer, whatever the offsets and sizes claim; a buffer shorter than the header is
  // refused, and what a damaged one still gives is a descriptor that writes back and reads again
  // the same.
  for (size_t n = 0; n <= b.size(); ++n) {
    std::vector<char> exact(b.begin(), b.begin() + static_cast<long>(n));
    auto sd = fromSelfRelative(std::string_view(exact.data(), exact.size()));
    if (n < 20) {
      EXPECT_FALSE(sd) << "a prefix of " << n << " bytes is shorter than the header";
    }
    if (n == b.size()) {
      EXPECT_TRUE(sd);
    }
  }
  EXPECT_EQ(toSDDL(*fromSelfRelative(b)), toSDDL(*parseSDDL("O:BAG:SYD:(A;;FA;;;SY)(D;;FW;;;WD)S:(AU;SA;FA;;;WD)")));
  for (size_t i = 0; i < b.size(); ++i) {
    std::vector<char> damaged(b.begin(), b.end());
    damaged[i] = static_cast<char>(0xFF);
    auto sd = fromSelfRelative(std::string_view(damaged.data(), damaged.size()));
    if (!sd) continue;
    auto again = fromSelfRelative(toSelfRelative(*sd));
    ASSERT_TRUE(again) << "byte " << i;
    EXPECT_EQ(toSDDL(*again), toSDDL(*sd)) << "byte " << i;
  }
}

TEST(SelfRelative, EntriesTooSmallForTheirSIDAreRefused) {
  std::string b = toSelfRelative(*parseSDDL("O:BAG:SYD:(A;;FA;;;SY)S:(AU;SA;FA;;;WD)"));
  ASSERT_TRUE(fromSelfRelative(b));
  // The audit list's one entry, its size field cut below the 8 bytes of header and mask: what
  // follows the entry is no SID of it.
  auto* p = reinterpret_cast<const uint8_t*>(b.data());
  size_t sizeAt = (p[12] | p[13] << 8 | p[14] << 16 | size_t{p[15]} << 24) + 8 + 2;
  for (uint8_t size : {4, 6, 7}) {
    std::string damaged = b;
    damaged[sizeAt] = static_cast<char>(size);
    damaged[sizeAt + 1] = 0;
    EXPECT_FALSE(fromSelfRelative(damaged)) << int(size);
  }
}

TEST(GetAce, FetchesEntriesAndFailsOnBadIndexOrTruncatedList) {
  accessList acl;
  acl.aces = {accessEntry{kAceAccessAllowed, kAceObjectInherit, kFileAllAccess, wellknown::system()},
              accessEntry{kAceAccessDenied, 0, kFileGenericWrite, wellknown::everyone()}};
  securityDescriptor sd;
  sd.dacl = acl;
  std::string b = toSelfRelative(sd);
  const uint8_t* d = daclOf(b);
  const uint8_t* ace = nullptr;
  ASSERT_TRUE(getAce(d, 0, &ace));
  EXPECT_EQ(ace[0], kAceAccessAllowed);
  EXPECT_EQ(ace[1], kAceObjectInherit);
  ASSERT_TRUE(getAce(d, 1, &ace));
  EXPECT_EQ(ace[0], kAceAccessDenied);
  EXPECT_FALSE(getAce(d, 2, &ace));
  EXPECT_FALSE(getAce(nullptr, 0, &ace));

  // The count claims three entries but the list holds two; and an entry whose size runs past
  // the list's end.
  std::string list(reinterpret_cast<const char*>(d), aclSize(d));
  list[4] = 3;
  EXPECT_FALSE(getAce(u8(list), 2, &ace));
  EXPECT_TRUE(getAce(u8(list), 1, &ace));
  std::string longEntry = list;
  longEntry[8 + 2] = static_cast<char>(0xF0);  // first entry's size
  EXPECT_FALSE(getAce(u8(longEntry), 0, &ace));
  EXPECT_FALSE(getAce(u8(longEntry), 1, &ace));
}

TEST(FileSecurity, DerivedFromOwnerGroupAndMode) {
  testutil::mappedDir d;
  d.write("f", "x");
  struct testCase {
    mode_t mode;
    std::vector<uint32_t> masks;  // owner, then group and Everyone when they have bits
  } cases[] = {
      {0700, {kFileAllAccess}},
      {0640, {kFileGenericRead | kFileGenericWrite | 0x60000, kFileGenericRead}},
      {0604, {kFileGenericRead | kFileGenericWrite | 0x60000, kFileGenericRead}},
      {0755, {kFileAllAccess, kFileGenericRead | kFileGenericExecute, kFileGenericRead | kFileGenericExecute}},
      {0000, {0x60000}},
  };
  for (const testCase& c : cases) {
    ASSERT_EQ(chmod(d.host("f").c_str(), c.mode), 0);
    auto sd = fileSecurity(d.win("F"));
    ASSERT_TRUE(sd) << sd.error().text();
    EXPECT_EQ(*sd->owner, sidOfUid(getuid()));
    EXPECT_EQ(*sd->group, sidOfGid(getgid()));
    ASSERT_TRUE(sd->dacl);
    std::vector<uint32_t> masks;
    for (const accessEntry& a : sd->dacl->aces) masks.push_back(a.mask);
    EXPECT_EQ(masks, c.masks) << std::oct << c.mode;
    if (c.mode == 0604) {
      EXPECT_EQ(sd->dacl->aces[1].sid, wellknown::everyone());
    }
  }
  EXPECT_FALSE(fileSecurity(d.win("missing")));
}

TEST(FileSecurity, StoredSDDLWinsForItsPath) {
  testutil::mappedDir d;
  const char* envRoot = std::getenv("HALVARINE_PLATFORM_ROOT");
  std::string oldRoot = envRoot ? envRoot : "";
  setPlatformRoot(d.host());
  volumes().setVolume('T', d.host());
  d.write("data/state.json", "{}");
  ASSERT_TRUE(setFileSDDL(d.win("data/state.json"), "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)"));
  auto sd = fileSecurity(d.win("DATA/State.json"));
  ASSERT_TRUE(sd);
  EXPECT_EQ(toSDDL(*sd), "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_FALSE(setFileSDDL(d.win("data/state.json"), "D:(bad"));
  ASSERT_TRUE(setFileSDDL(d.win("data/state.json"), ""));
  sd = fileSecurity(d.win("data/state.json"));
  ASSERT_TRUE(sd);
  EXPECT_EQ(*sd->owner, sidOfUid(getuid()));
  setPlatformRoot(oldRoot);
}

// The table is read again whoever changed it: this process through setFileSDDL while other
// threads look paths up, or another writer replacing or removing the file.
TEST(FileSecurity, StoredTableFollowsEveryWriter) {
  testutil::platformRootDir root;
  testutil::mappedDir d;
  const std::string path = d.win("data/state.json");
  const std::string sddlA = "O:SYG:SYD:(A;;FA;;;SY)", sddlB = "O:BAG:BAD:(A;;FA;;;BA)";
  auto stored = [&]() -> std::string {
    auto sd = storedFileSecurity(path);
    if (!sd) return "none";
    return *sd ? toSDDL(**sd) : "unreadable";
  };
  EXPECT_EQ(stored(), "none");

  // Writes of the same length, which leave the file's size and often its time as they were,
  // while readers keep taking and loading the table.
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++)
    readers.emplace_back([&] {
      while (!done.load()) (void)storedFileSecurity(path);
    });
  for (int i = 0; i < 200; i++) {
    const std::string& want = i % 2 ? sddlB : sddlA;
    ASSERT_TRUE(setFileSDDL(path, want));
    ASSERT_EQ(stored(), want) << "write " << i;
  }
  done = true;
  for (auto& t : readers) t.join();

  const std::string table = root.path() + "/security";
  struct {
    std::string text;  // the file another writer leaves
    std::string want;
  } steps[] = {
      {path + "\t" + sddlA + "\n", sddlA},
      {d.win("other") + "\t" + sddlB + "\n", "none"},
      {d.win("DATA/State.JSON") + "\t" + sddlB + "\n" + d.win("other") + "\t" + sddlA + "\n", sddlB},
      {path + "\tD:(broken\n", "unreadable"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    std::filesystem::remove(table);
    EXPECT_EQ(stored(), "none");
    // Written beside and moved over, as an editor or a script would.
    std::ofstream(table + ".new") << step.text;
    std::filesystem::rename(table + ".new", table);
    EXPECT_EQ(stored(), step.want);
  }
}

}  // namespace
}  // namespace halvarine::platform

namespace halvarine::platform {
namespace {

securityId sid(std::string_view s) { return *securityId::parse(s); }

TEST(AccessCheck, WeighsTheEntriesInOrderForTheTokensSids) {
  const std::vector<securityId> system = {sid("SY"), sid("BA"), sid("WD"), sid("AU")};
  const std::vector<securityId> user = {sid("S-1-22-1-4242"), sid("WD"), sid("AU")};
  constexpr uint32_t kRead = kFileGenericRead, kAttributes = kReadControl | kFileReadAttributes;
  struct testCase {
    const char* sddl;
    const std::vector<securityId>* token;
    uint32_t desired;
    uint32_t granted;
  } cases[] = {
      {"O:BAD:(A;;FR;;;SY)", &system, kRead, kRead},
      {"O:BAD:(A;;0x120080;;;SY)", &system, kRead, 0x120080},
      {"O:BUD:(A;;0x20080;;;SY)", &system, kAttributes, kAttributes},
      {"O:BUD:(A;;FR;;;WD)", &user, kRead, kRead},
      {"O:BUD:(A;;FR;;;AU)", &system, kRead, kRead},
      {"O:BUD:(A;;FR;;;SY)", &user, kRead, 0},
      // A denial before a grant wins; a grant before a denial keeps what it granted.
      {"O:BUD:(D;;FR;;;WD)(A;;FA;;;SY)", &system, kRead, 0},
      {"O:BUD:(A;;FA;;;SY)(D;;FR;;;WD)", &system, kRead, kRead},
      {"O:BUD:(D;;0x1;;;WD)(A;;FA;;;SY)", &system, kAttributes, kAttributes},
      // Inherit-only entries speak for the children, not the object.
      {"O:BUD:(A;OICIIO;FA;;;SY)", &system, kRead, 0},
      // Generic rights are mapped, in entries and in what is asked.
      {"O:BUD:(A;;GR;;;SY)", &system, kGenericRead, kRead},
      {"O:BUD:(A;;GA;;;SY)", &system, kRead | kFileGenericWrite, kRead | kFileGenericWrite},
      // The owner may always read and change the access list, unless OWNER RIGHTS says otherwise.
      {"O:SYD:", &system, kReadControl | kWriteDac, kReadControl | kWriteDac},
      {"O:SYD:(A;;0x80;;;S-1-3-4)", &system, kReadControl | kFileReadAttributes, kFileReadAttributes},
      {"O:SYD:", &system, kRead, kReadControl},
      // No DACL at all grants everything, and so does a null one; an empty one grants nothing.
      {"O:BU", &user, kRead | kFileGenericWrite, kRead | kFileGenericWrite},
      {"O:BUD:NO_ACCESS_CONTROL", &user, kRead | kFileGenericWrite, kRead | kFileGenericWrite},
      {"O:BUD:", &user, kRead, 0},
      // MAXIMUM_ALLOWED: every right that would be granted.
      {"O:BUD:(A;;FR;;;WD)(A;;0x2;;;AU)", &user, kMaximumAllowed, kRead | 0x2},
      {"O:BUD:(D;;0x1;;;WD)(A;;FR;;;WD)", &user, kMaximumAllowed, kRead & ~0x1u},
  };
  for (const testCase& c : cases) {
    auto sd = parseSDDL(c.sddl);
    ASSERT_TRUE(sd) << c.sddl;
    EXPECT_EQ(accessCheck(*sd, *c.token, c.desired), c.granted) << c.sddl << std::hex << " asked 0x" << c.desired;
    uint32_t want = mapGenericMask(c.desired & ~kMaximumAllowed, kFileGenericMapping);
    EXPECT_EQ(accessAllowed(*sd, *c.token, c.desired), (c.granted & want) == want) << c.sddl;
  }
}

TEST(FileSecurity, ByHandleReadsWhatTheHandleOpened) {
  testutil::platformRootDir root;
  testutil::mappedDir d;
  d.write("target.txt", "x");
  std::filesystem::create_symlink(d.host("target.txt"), d.host("link"));
  ASSERT_TRUE(setFileSDDL(d.win("target.txt"), "O:SYG:SYD:(A;;FA;;;SY)"));
  ASSERT_TRUE(setFileSDDL(d.win("link"), "O:BAG:BAD:(A;;FA;;;BA)"));
  // Through the link: the target's; on the link itself: the link's.
  auto fd = openFile(d.win("link"), O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().text();
  auto sd = fileSecurityByHandle(*fd);
  ASSERT_TRUE(sd);
  EXPECT_EQ(toSDDL(*sd), "O:SYG:SYD:(A;;FA;;;SY)");
  close(*fd);
  auto own = openForAttributes(d.win("link"), false);
  ASSERT_TRUE(own) << own.error().text();
  sd = fileSecurityByHandle(*own);
  ASSERT_TRUE(sd);
  EXPECT_EQ(toSDDL(*sd), "O:BAG:BAD:(A;;FA;;;BA)");
  close(*own);
  // A file the table does not name: from its status.
  d.write("plain.txt", "x");
  fd = openFile(d.win("plain.txt"), O_RDONLY);
  ASSERT_TRUE(fd);
  sd = fileSecurityByHandle(*fd);
  ASSERT_TRUE(sd);
  EXPECT_EQ(*sd->owner, sidOfUid(getuid()));
  close(*fd);
}

}  // namespace
}  // namespace halvarine::platform
