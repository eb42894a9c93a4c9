/*
 * Checks the audit list code on byte strings built by hand and on descriptors made from SDDL. The
 * builders nest: sidBytes gives a SID, ace wraps it in an entry, acl wraps entries in a list, and
 * parsed states the entry expected back. Malformed input is made by building a correct string and
 * then overwriting or cutting it, so that a case differs from a good one in a known place. The
 * account namer is shared by the whole process, so the tests that compare trustee output set it
 * themselves first.
 */
#include "internal/agent/events/auditacl.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/platform/principals.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace pf = halvarine::platform;

// Writes little-endian, as the parser reads, over bytes that must already be there; the string is
// not grown.
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Throws on text that is not a SID, so a typing error in a test does not turn into odd bytes.
std::string sidBytes(std::string_view text) { return pf::securityId::parse(text).value().bytes(); }

// One entry: header, mask, then for the object types their flags and GUIDs, then the SID bytes.
std::string ace(uint8_t type, uint8_t flags, uint32_t mask, std::string_view sid, uint32_t objectFlags = 0) {
  std::string b(8, '\0');
  b[0] = static_cast<char>(type);
  b[1] = static_cast<char>(flags);
  put32(b, 4, mask);
  // 7 and 15 are the object forms of the audit entry, 15 being the callback one.
  if (type == 7 || type == 15) {
    b.resize(12);
    put32(b, 8, objectFlags);
    // The GUIDs are filler: the parser skips them by their flags and does not look at their
    // content.
    if (objectFlags & 1) b += std::string(16, '\x11');
    if (objectFlags & 2) b += std::string(16, '\x22');
  }
  b += sid;
  // Written last, when the GUIDs and the SID are in place. A plain entry for S-1-1-0 comes to 8 +
  // 12 = 20 bytes.
  put16(b, 2, static_cast<uint16_t>(b.size()));
  return b;
}

// The defaults describe an entry whose body could not be read: mask 0, no SID, no object type.
auditACE parsed(uint8_t type, uint8_t flags, uint32_t mask = 0, std::string sid = "", bool objectSpecific = false) {
  auditACE a;
  a.Type = type;
  a.Flags = flags;
  a.Mask = mask;
  a.SID = std::move(sid);
  a.ObjectSpecific = objectSpecific;
  return a;
}

// Builds a list whose size and count fields agree with its content: one 20-byte entry gives size
// 28 and count 1. Tests that need false fields overwrite them afterwards.
std::string acl(const std::vector<std::string>& entries) {
  std::string b(8, '\0');
  b[0] = 2;
  for (const auto& e : entries) b += e;
  put16(b, 2, static_cast<uint16_t>(b.size()));
  put16(b, 4, static_cast<uint16_t>(entries.size()));
  return b;
}

// A self-relative descriptor as the platform writes it from SDDL.
std::string descriptor(std::string_view sddl) { return pf::toSelfRelative(pf::parseSDDL(sddl).value()); }

// Twelve bytes: the revision, the number of sub-authorities at [1], six bytes of authority and one
// sub-authority. The tests below damage copies of it at these places.
const std::string kEveryone = sidBytes("S-1-1-0");

TEST(AuditACL, SidText) {
  std::string domainUsers = sidBytes("S-1-5-21-1-2-3-513");
  // The largest sub-authority must print as an unsigned number.
  std::string bigSub = sidBytes("S-1-5-21-4294967295");
  std::string badRevision = kEveryone;
  // Byte 0 is the revision, and a value other than 1 makes the SID unreadable for both functions.
  badRevision[0] = 2;
  std::string promisesMore = kEveryone;
  promisesMore[1] = 3;
  struct {
    std::string bytes, exact, atStart;
  } cases[] = {
      {kEveryone, "S-1-1-0", "S-1-1-0"},
      {domainUsers, "S-1-5-21-1-2-3-513", "S-1-5-21-1-2-3-513"},
      {bigSub, "S-1-5-21-4294967295", "S-1-5-21-4294967295"},
      {kEveryone + "\x01\x02", "", "S-1-1-0"},  // bytes after the SID
      {badRevision, "", ""},
      {promisesMore, "", ""},  // the count wants 8 more bytes than there are
      {kEveryone.substr(0, 7), "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sidString(c.bytes), c.exact) << c.exact;
    EXPECT_EQ(sidAt(c.bytes), c.atStart) << c.atStart;
  }
}

TEST(AuditACL, SaclOfDescriptor) {
  std::string sd = descriptor("O:SYG:SYD:(A;;FA;;;WD)S:(AU;SAFA;FR;;;WD)");
  auto [whole, present] = saclOfSD(sd);
  ASSERT_TRUE(present);
  ASSERT_EQ(parseAuditACL(whole).size(), 1u);
  EXPECT_EQ(parseAuditACL(whole)[0].SID, "S-1-1-0");
  // Reads the low two bytes of the SACL offset, which is enough for a descriptor this small.
  uint32_t off = static_cast<uint8_t>(sd[12]) | static_cast<uint8_t>(sd[13]) << 8;
  size_t size = static_cast<uint8_t>(whole[2]) | static_cast<uint8_t>(whole[3]) << 8;

  // Both helpers change a copy, so sd stays whole for the next case.
  auto withControl = [&](uint16_t control) {
    std::string b = sd;
    put16(b, 2, control);
    return b;
  };
  auto withOffset = [&](uint32_t o) {
    std::string b = sd;
    put32(b, 12, o);
    return b;
  };
  std::string oversize = sd;
  // Bytes 2 and 3 of the list are its size field; 0xFFFF claims far more than the descriptor
  // holds.
  put16(oversize, off + 2, 0xFFFF);
  // "offset 0" differs from the other cases with an empty view in that a SACL still counts as
  // present. "header not whole" leaves 7 bytes for a header of 8, and "short descriptor" has 19 of
  // the 20 bytes needed.
  struct {
    const char* name;
    std::string sd;
    bool present;
    std::string sacl;
  } cases[] = {
      {"whole", sd, true, sd.substr(off, size)},
      {"no SACL bit", withControl(pf::kSeSelfRelative | pf::kSeDaclPresent), false, ""},
      {"not self-relative", withControl(pf::kSeSaclPresent | pf::kSeDaclPresent), false, ""},
      {"offset 0", withOffset(0), true, ""},
      {"offset past the end", withOffset(static_cast<uint32_t>(sd.size())), false, ""},
      {"header not whole", withOffset(static_cast<uint32_t>(sd.size() - 7)), false, ""},
      {"oversize size field", oversize, true, oversize.substr(off)},
      {"short descriptor", sd.substr(0, 19), false, ""},
  };
  for (const auto& c : cases) {
    auto [sacl, got] = saclOfSD(c.sd);
    EXPECT_EQ(got, c.present) << c.name;
    EXPECT_EQ(std::string(sacl), c.sacl) << c.name;
  }
  // A descriptor without a SACL bit and one with an empty SACL both summarise as unaudited.
  for (const std::string& b : {withControl(pf::kSeSelfRelative), withOffset(0)}) {
    // The view points into b, which lives until the end of this round.
    bj::object s = summarizeAudit("C:\\x", "file", parseAuditACL(saclOfSD(b).first));
    EXPECT_EQ(s.at("audited"), false);
    EXPECT_EQ(s.at("entries"), 0);
  }
}

TEST(AuditACL, WalksEntriesWithinTheirSizes) {
  std::string audit = ace(2, 0x40, 0x1, kEveryone);
  std::string shortSid = kEveryone;
  shortSid[1] = 2;  // promises a sub-authority the entry does not hold
  auto withSizeField = [](std::string b, uint16_t size) {
    put16(b, 2, size);
    return b;
  };
  auto withCount = [](std::string b, uint16_t count) {
    put16(b, 4, count);
    return b;
  };
  // The third entry is good and must still be missing from the result: after a size of 0 nothing
  // further is read.
  std::string zeroSized = acl({audit, ace(2, 0x80, 0x2, kEveryone), audit});
  // The second entry starts at 8 + 20, so its size field is at 30.
  put16(zeroSized, 8 + audit.size() + 2, 0);
  const auditACE everyoneRead = parsed(2, 0x40, 0x1, "S-1-1-0");
  // In the cut case the limit is 8 + 20 + 10 = 38, while the second entry runs from 28 to 48 and
  // is dropped whole. The object entry with both GUIDs has its SID at 44, the one with the
  // inherited type alone at 28. Without room for a SID the object entry is 28 bytes long and keeps
  // its mask and its object mark, but a plain entry of 8 bytes is too short to give even its mask.
  struct {
    const char* name;
    std::string list;
    std::vector<auditACE> want;
  } cases[] = {
      {"plain", acl({audit}), {everyoneRead}},
      {"oversize size field read to the end", withSizeField(acl({audit, audit}), 0xFFFF), {everyoneRead, everyoneRead}},
      {"size field below the header", withSizeField(acl({audit}), 4), {everyoneRead}},
      {"size field cuts the second entry", withSizeField(acl({audit, audit}), 8 + audit.size() + 10), {everyoneRead}},
      {"size 0 ends the walk", zeroSized, {everyoneRead}},
      {"count bounds the walk", withCount(acl({audit, audit}), 1), {everyoneRead}},
      {"short SID", acl({ace(2, 0x40, 0x1, shortSid)}), {parsed(2, 0x40, 0x1)}},
      {"callback audit", acl({ace(13, 0x80, 0x6, kEveryone + "cond")}), {parsed(13, 0x80, 0x6, "S-1-1-0")}},
      {"object type and inherited object type",
       acl({ace(7, 0x40, 0x100, kEveryone, 3)}),
       {parsed(7, 0x40, 0x100, "S-1-1-0", true)}},
      {"inherited object type only", acl({ace(15, 0x40, 0x100, kEveryone, 2)}), {parsed(15, 0x40, 0x100, "S-1-1-0")}},
      {"object entry without room for its SID", acl({ace(7, 0x40, 0x100, "", 1)}), {parsed(7, 0x40, 0x100, "", true)}},
      {"other types keep type and flags",
       acl({ace(0, 0x03, 0x1F01FF, kEveryone), ace(2, 0x40, 0x1, "")}),
       {parsed(0, 0x03, 0), parsed(2, 0x40, 0)}},
      {"shorter than a header", acl({}).substr(0, 7), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAuditACL(c.list), c.want) << c.name;
}

TEST(AuditACL, AccessNames) {
  using names = std::vector<std::string>;
  // The masks mix generic bits (0x10000000 and up) with specific ones. For a directory object,
  // 0x42 | 0x8 gives "write" because 0x8 meets 0x28, and "delete_child" through 0x42. The file
  // mask 0x1F01FF has no generic bit and reaches its eight names through the table alone.
  struct {
    const char* kind;
    uint32_t mask;
    names want;
  } cases[] = {
      {"registry_key", 0x10000000, {"read", "write", "delete", "change_permissions", "take_ownership"}},
      {"registry_key", 0x20000000, {}},
      {"registry_key", 0x80000000 | 0x40000000, {"read", "write"}},
      {"file", 0x1, {"read"}},
      {"file", 0x40000000, {"write", "write_attributes"}},
      {"directory", 0x20000000 | 0x100, {"execute", "write_attributes"}},
      {"file",
       0x1F01FF,
       {"read", "write", "execute", "delete", "delete_child", "write_attributes", "change_permissions",
        "take_ownership"}},
      {"directory_object", 0x42 | 0x8, {"write", "delete_child"}},
      {"directory_object",
       0x10000000,
       {"read", "write", "create_child", "delete", "delete_child", "control_access", "change_permissions",
        "take_ownership"}},
      {"service", 0x10000000 | 0x80000000, {}},  // generic all names the kind's table alone
      {"service", 0x80000000, {"read"}},
  };
  for (const auto& c : cases) EXPECT_EQ(objAccessNames(c.kind, c.mask), c.want) << c.kind << " " << c.mask;
  // The specific bit 0x1 is ignored here, so "read" comes once, from the generic bit.
  EXPECT_EQ(genericAccess("file", 0x80000001), names{"read"});
}

TEST(AuditACL, BroadTrustees) {
  for (const char* sid : {"S-1-1-0", "S-1-5-2", "S-1-5-4", "S-1-5-11", "S-1-5-32-545", "S-1-5-21-1-2-3-513"}) {
    EXPECT_TRUE(broadAuditTrustee(sid)) << sid;
  }
  // Near misses: domain admins, the administrators group, the system account, a broad SID with one
  // more part, no SID at all, and a lower-case "s", as the comparison is exact.
  for (const char* sid : {"S-1-5-21-1-2-3-512", "S-1-5-32-544", "S-1-5-18", "S-1-1-0-1", "", "s-1-1-0"}) {
    EXPECT_FALSE(broadAuditTrustee(sid)) << sid;
  }
}

// Takes the entries through the real parser, so these tests cover parsing and summary together.
bj::value summary(std::string_view kind, const std::vector<std::string>& entries) {
  return summarizeAudit("obj", kind, parseAuditACL(acl(entries)));
}

TEST(AuditACL, SummaryOfOneObject) {
  // Without account names (an event service made earlier in this process set the agent's).
  setAuditTrusteeName(nullptr);
  // Everyone audited on success and failure of reads of a file: the SDDL round through the descriptor.
  std::string sd = descriptor("O:SYG:SYD:(A;;FA;;;SY)S:(AU;SAFA;0x1;;;WD)");
  // Compares the whole object, so an unexpected key such as "trustee" or "audit_entries_truncated"
  // would fail it too.
  EXPECT_EQ(summarizeAudit("C:\\Apps\\a.ini", "file", parseAuditACL(saclOfSD(sd).first)), bj::parse(R"({
    "object": "C:\\Apps\\a.ini", "kind": "file", "exists": true, "audited": true, "entries": 1,
    "broad_entries": 1, "inherited": false, "object_specific": false,
    "audit_entries": [{"sid": "S-1-1-0", "success": true, "failure": true, "accesses": ["read"],
                       "inherited": false, "applies_to": "self", "broad": true}],
    "success": ["read"], "failure": ["read"], "children_success": [], "children_failure": []})"));

  // On a folder: container inherit alone stays on the folder; object inherit with inherit only
  // reaches the files alone. Domain users (-513) are broad, domain admins (-512) are listed only.
  bj::value folder = summary(
      "directory",
      {ace(2, 0x02 | 0x40, 0x6, sidBytes("S-1-5-21-1-2-3-513")), ace(2, 0x01 | 0x08 | 0x80 | 0x10, 0x10000, kEveryone),
       ace(2, 0x03 | 0xC0, 0x10000000, sidBytes("S-1-5-21-1-2-3-512")), ace(0, 0x00, 0x1F01FF, kEveryone)});
  // The second entry's flags add up to 0x99: object inherit, inherit-only, inherited and failure.
  // Its "delete" therefore shows under children_failure and not under failure. The allow entry
  // (type 0) is not counted, which leaves 3 entries, and the full access of -512 stays out of the
  // four lists because that group is not broad.
  EXPECT_EQ(folder, bj::parse(R"({
    "object": "obj", "kind": "directory", "exists": true, "audited": true, "entries": 3,
    "broad_entries": 2, "inherited": true, "object_specific": false,
    "audit_entries": [
      {"sid": "S-1-5-21-1-2-3-513", "success": true, "failure": false, "accesses": ["write"],
       "inherited": false, "applies_to": "self", "broad": true},
      {"sid": "S-1-1-0", "success": false, "failure": true, "accesses": ["delete"],
       "inherited": true, "applies_to": "children", "broad": true},
      {"sid": "S-1-5-21-1-2-3-512", "success": true, "failure": true,
       "accesses": ["read", "write", "execute", "delete", "delete_child", "write_attributes",
                    "change_permissions", "take_ownership"],
       "inherited": false, "applies_to": "self_and_children", "broad": false}],
    "success": ["write"], "failure": [], "children_success": [], "children_failure": ["delete"]})"));

  // A key takes container inherit to its subkeys; the lists are sorted without repeats; an
  // object-typed broad entry marks the summary.
  bj::value key =
      summary("registry_key", {ace(2, 0x02 | 0x40, 0x10000000, kEveryone), ace(2, 0x40, 0x19, sidBytes("S-1-5-11")),
                               ace(7, 0x40, 0x26, sidBytes("S-1-5-32-545"), 1)});
  // Generic all already gives the five names of a key; the "read" of 0x19 and the "write" of 0x26
  // are repeats that must vanish. The order is alphabetical, not that of the access table.
  EXPECT_EQ(key.at("success"), bj::parse(R"(["change_permissions", "delete", "read", "take_ownership", "write"])"));
  // Only the first entry has an inheritance flag, so this list comes from it alone.
  EXPECT_EQ(key.at("children_success"),
            bj::parse(R"(["change_permissions", "delete", "read", "take_ownership", "write"])"));
  EXPECT_EQ(key.at("audit_entries").at(0).at("applies_to"), "self_and_children");
  // The mark comes from the third entry, which names an object type and whose trustee, the local
  // users group, is broad.
  EXPECT_EQ(key.at("object_specific"), true);
  EXPECT_EQ(key.at("broad_entries"), 3);
}

TEST(AuditACL, SeventyEntriesKeepTheFirstSixtyFour) {
  std::vector<std::string> entries;
  // The last part of the SID is the entry's position, so the check at index 63 proves that the
  // first 64 are kept, in list order.
  for (uint32_t i = 0; i < 70; ++i) entries.push_back(ace(2, 0x40, 0x1, sidBytes("S-1-5-21-9-" + std::to_string(i))));
  bj::value s = summary("file", entries);
  EXPECT_EQ(s.at("entries"), 70);
  EXPECT_EQ(s.at("audit_entries").as_array().size(), 64u);
  EXPECT_EQ(s.at("audit_entries").at(63).at("sid"), "S-1-5-21-9-63");
  EXPECT_EQ(s.at("audit_entries_truncated"), true);
  // A list under the cap has no truncation key at all, rather than one set to false.
  EXPECT_FALSE(summary("file", {entries[0]}).as_object().contains("audit_entries_truncated"));
}

TEST(AuditACL, TrusteeNames) {
  setAuditTrusteeName([](std::string_view sid) { return sid == "S-1-1-0" ? std::string("Everyone") : ""; });
  bj::value s = summary("file", {ace(2, 0x40, 0x1, kEveryone), ace(2, 0x40, 0x1, sidBytes("S-1-5-18"))});
  // Taken back before the checks, so that the namer does not reach later tests in this process;
  // the summary already holds its text.
  setAuditTrusteeName(nullptr);
  EXPECT_EQ(s.at("audit_entries").at(0).at("trustee"), "Everyone");
  // The namer answered "" for this SID, and an empty name leaves the key out.
  EXPECT_FALSE(s.at("audit_entries").at(1).as_object().contains("trustee"));
  // With no namer set, even the SID that was named before goes without a name.
  EXPECT_FALSE(
      summary("file", {ace(2, 0x40, 0x1, kEveryone)}).at("audit_entries").at(0).as_object().contains("trustee"));
}

}  // namespace
}  // namespace halvarine::agent
