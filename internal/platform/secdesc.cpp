/*
 * Converts Windows security descriptors between SDDL text, an in-memory structure and
 * self-relative bytes, finds the descriptor of a file, and decides which rights one grants to a
 * set of SIDs. Text is parsed section by section down to single entries, and bytes are read
 * through bounds-checked pointers into the buffer. For a file, a descriptor stored as text in a
 * path table goes before one made from the mode bits. In all forms an absent list, a null list and
 * an empty list are different things, and the present flag in the control word keeps the first two
 * apart. That table and a mutex-guarded map of forced failures are the state shared between calls.
 */
#include "internal/platform/secdesc.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <fmt/format.h>

#include "internal/base/bytes.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"
#include "internal/platform/privileges.h"
#include "internal/platform/pathtable.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace {

// A row of the tables below, which are read both ways: text to value when parsing, value to text
// when writing.
struct wellKnownName {
  const char* text;
  uint32_t value;
};

// Letters have a meaning per field, so the tables must stay separate: `FA` is failed access among
// the flags but full file access among the rights.
constexpr wellKnownName kAceTypes[] = {{"A", kAceAccessAllowed},
                                       {"D", kAceAccessDenied},
                                       {"AU", kAceSystemAudit},
                                       {"AL", kAceSystemAlarm},
                                       {"ML", kAceMandatoryLabel}};
constexpr wellKnownName kAceFlagNames[] = {
    {"OI", kAceObjectInherit}, {"CI", kAceContainerInherit}, {"NP", kAceNoPropagate}, {"IO", kAceInheritOnly},
    {"ID", kAceInherited},     {"SA", kAceSuccessfulAccess}, {"FA", kAceFailedAccess}};
// Composite rights, written in preference to their letters when a mask is exactly one.
constexpr wellKnownName kCompositeRights[] = {
    {"FA", kFileAllAccess}, {"FR", kFileGenericRead}, {"FW", kFileGenericWrite}, {"FX", kFileGenericExecute},
    {"KA", kKeyAllAccess},  {"KR", kKeyRead},         {"KW", kKeyWrite},         {"KX", kKeyRead}};
// The order is part of the format: letters are written in this sequence, and the last three rows
// must stay the last three, because `writeRights` finds them by position. They repeat the bits of
// CC, DC and LC for mandatory labels.
constexpr wellKnownName kRightLetters[] = {
    {"GA", kGenericAll}, {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
    {"RC", 0x20000},     {"SD", 0x10000},      {"WD", 0x40000},       {"WO", 0x80000},
    {"RP", 0x10},        {"WP", 0x20},         {"CC", 0x1},           {"DC", 0x2},
    {"LC", 0x4},         {"SW", 0x8},          {"LO", 0x80},          {"DT", 0x40},
    {"CR", 0x100},       {"NR", 0x1},          {"NW", 0x2},           {"NX", 0x4}};

base::Error sddlError(std::string_view what, std::string_view s) {
  return base::Error::sys(EINVAL, fmt::format("invalid SDDL: {} {}", what, base::goQuote(s)));
}

using base::le16;
using base::le32;
void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Overwrites four bytes that must already exist; it fills in header offsets once the place of a
// part is known.
void set32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Takes either a number or a run of two-letter names. A leading 0x means hexadecimal and a leading
// 0 octal, so `010` is 8; names are combined, so `KRSD` is 0x20019 with 0x10000, or 0x30019. Empty
// text gives an empty mask.
base::Result<uint32_t> parseRights(std::string_view r) {
  if (r.starts_with("0x") || r.starts_with("0X") || (!r.empty() && r[0] >= '0' && r[0] <= '9')) {
    int radix = 10;
    std::string_view digits = r;
    if (r.starts_with("0x") || r.starts_with("0X")) {
      digits.remove_prefix(2);
      radix = 16;
    } else if (r.size() > 1 && r[0] == '0') {
      digits.remove_prefix(1);
      radix = 8;
    }
    uint32_t v = 0;
    // `from_chars` knows no prefixes, hence their removal above. Digits left over, no digits at
    // all, as in a bare `0x`, and numbers beyond 32 bits all end in the same error.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, radix);
    if (ec != std::errc() || p != digits.data() + digits.size()) return base::fail(sddlError("rights", r));
    return v;
  }
  if (r.size() % 2 != 0) return base::fail(sddlError("rights", r));
  uint32_t mask = 0;
  for (size_t i = 0; i < r.size(); i += 2) {
    std::string_view two = r.substr(i, 2);
    bool found = false;
    for (const wellKnownName& n : kCompositeRights) {
      if (base::asciiEqualFold(two, n.text)) {
        mask |= n.value;
        found = true;
        break;
      }
    }
    for (const wellKnownName& n : kRightLetters) {
      if (!found && base::asciiEqualFold(two, n.text)) {
        mask |= n.value;
        found = true;
      }
    }
    if (!found) return base::fail(sddlError("rights", r));
  }
  return mask;
}

// Picks the shortest faithful form: label letters, one composite name, single letters, or a
// number. A form is used only if it covers the mask completely.
std::string writeRights(uint32_t mask, bool label) {
  // The bits 1, 2 and 4 mean no-read-up, no-write-up and no-execute-up in a label, so mask 1 is
  // written `NR` here and `CC` in other entries.
  if (label && mask != 0 && (mask & ~uint32_t{7}) == 0) {
    std::string out;
    for (size_t i = std::size(kRightLetters) - 3; i < std::size(kRightLetters); ++i) {
      if (mask & kRightLetters[i].value) out += kRightLetters[i].text;
    }
    return out;
  }
  for (const wellKnownName& n : kCompositeRights) {
    // The match must be exact, and the first one wins. KR and KX share a value, so that mask is
    // written as `KR`.
    if (mask == n.value) return n.text;
  }
  std::string out;
  // Collects the bits that found no letter. For 0x30000 nothing is left and the result is `RCSD`;
  // for 0x30200 the bit 0x200 remains, and the whole mask is written as a number so that it is not
  // lost.
  uint32_t left = mask;
  // Letters that stand for the same bit as an earlier one (NR, NW, NX) are not written.
  for (size_t i = 0; i < std::size(kRightLetters) - 3; ++i) {
    if (mask & kRightLetters[i].value) {
      out += kRightLetters[i].text;
      left &= ~kRightLetters[i].value;
    }
  }
  if (left != 0 || mask == 0) return fmt::format("0x{:x}", mask);
  return out;
}

std::string writeSid(const securityId& sid) {
  std::string a = sddlAlias(sid);
  return a.empty() ? sid.str() : a;
}

// Takes the text between the parentheses. Letters are accepted in either case, and the first bad
// field decides the error.
base::Result<accessEntry> parseAce(std::string_view body) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (true) {
    // Empty fields are kept, since position gives them their meaning: `A;;KA;;;SY` yields six
    // fields, of which the second, fourth and fifth are empty.
    size_t j = body.find(';', i);
    f.push_back(body.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (f.size() != 6) return base::fail(sddlError("entry", body));
  // The fourth and fifth fields hold the GUIDs of object entries, for which `accessEntry` has no
  // place. Dropping them would widen the entry, so it is refused.
  if (!f[3].empty() || !f[4].empty()) return base::fail(sddlError("object entry", body));
  accessEntry ace;
  bool typeFound = false;
  for (const wellKnownName& n : kAceTypes) {
    if (base::asciiEqualFold(f[0], n.text)) {
      ace.type = static_cast<uint8_t>(n.value);
      typeFound = true;
    }
  }
  if (!typeFound) return base::fail(sddlError("entry type", f[0]));
  // Flags are read in pairs, as in `CIOI`; an odd length would leave half a name.
  if (f[1].size() % 2 != 0) return base::fail(sddlError("entry flags", f[1]));
  for (size_t k = 0; k < f[1].size(); k += 2) {
    bool found = false;
    for (const wellKnownName& n : kAceFlagNames) {
      if (base::asciiEqualFold(f[1].substr(k, 2), n.text)) {
        ace.flags |= static_cast<uint8_t>(n.value);
        found = true;
      }
    }
    if (!found) return base::fail(sddlError("entry flags", f[1]));
  }
  auto rights = parseRights(f[2]);
  if (!rights) return base::fail(rights.error());
  ace.mask = *rights;
  auto sid = securityId::parse(f[5]);
  if (!sid) return base::fail(sddlError("entry SID", f[5]));
  ace.sid = *sid;
  return ace;
}

// One "D:" or "S:" section body: flags, then entries in parentheses; none for NO_ACCESS_CONTROL,
// the null list that lets everyone do everything.
base::Result<std::optional<accessList>> parseAcl(std::string_view body, uint16_t& control, bool dacl) {
  // Stays empty for a bare `D:`, and an empty list names no one and so grants nothing through
  // entries. That is the opposite of the null list, hence the optional in the result.
  accessList acl;
  size_t i = 0;
  bool null = false;
  // Flags may stand in any order before the first parenthesis. They go into the caller's control
  // word, which both lists share, so `dacl` selects the bit that belongs to this list.
  while (i < body.size() && body[i] != '(') {
    if (body.substr(i).starts_with("NO_ACCESS_CONTROL")) {
      // The length of the keyword, 17 characters.
      i += 17;
      null = true;
    } else if (body[i] == 'P') {
      control |= dacl ? kSeDaclProtected : kSeSaclProtected;
      i += 1;
    } else if (body.substr(i, 2) == "AI") {
      control |= dacl ? kSeDaclAutoInherited : kSeSaclAutoInherited;
      i += 2;
    } else if (body.substr(i, 2) == "AR") {
      control |= dacl ? kSeDaclAutoInheritReq : kSeSaclAutoInheritReq;
      i += 2;
    } else {
      return base::fail(sddlError("list flags", body));
    }
  }
  while (i < body.size()) {
    if (body[i] != '(') return base::fail(sddlError("list", body));
    // Entries do not nest: the next closing parenthesis ends this one, and whatever follows must
    // open another or end the text.
    size_t close = body.find(')', i);
    if (close == std::string_view::npos) return base::fail(sddlError("list", body));
    auto ace = parseAce(body.substr(i + 1, close - i - 1));
    if (!ace) return base::fail(ace.error());
    acl.aces.push_back(std::move(*ace));
    i = close + 1;
  }
  // A null list with entries contradicts itself, so neither reading is chosen.
  if (null && !acl.aces.empty()) return base::fail(sddlError("list", body));
  // A success that carries no list. The caller still sets the present flag, which is what records
  // the null list.
  if (null) return std::optional<accessList>();
  return std::optional<accessList>(std::move(acl));
}

// Writes the flags and entries without the section tag, in the form that `parseAcl` reads. Null
// lists are left to the caller, since this function gets a list in any case.
std::string writeAcl(const accessList& acl, uint16_t control, bool dacl) {
  std::string out;
  if (control & (dacl ? kSeDaclProtected : kSeSaclProtected)) out += "P";
  if (control & (dacl ? kSeDaclAutoInheritReq : kSeSaclAutoInheritReq)) out += "AR";
  if (control & (dacl ? kSeDaclAutoInherited : kSeSaclAutoInherited)) out += "AI";
  for (const accessEntry& a : acl.aces) {
    std::string type = fmt::format("0x{:x}", a.type);
    for (const wellKnownName& n : kAceTypes) {
      if (n.value == a.type) type = n.text;
    }
    std::string flags;
    for (const wellKnownName& n : kAceFlagNames) {
      if (a.flags & n.value) flags += n.text;
    }
    // The three semicolons in a row enclose the two empty GUID fields. The type is passed on to
    // the rights because a label uses letters of its own.
    out +=
        fmt::format("({};{};{};;;{})", type, flags, writeRights(a.mask, a.type == kAceMandatoryLabel), writeSid(a.sid));
  }
  return out;
}

// An entry is type, flags, a 16-bit size, the 32-bit mask and the SID. For S-1-5-18, whose SID
// takes 12 bytes, that is 20 bytes, and a list of this one entry takes 28 with its header.
std::string aclBytes(const accessList& acl) {
  std::string body;
  for (const accessEntry& a : acl.aces) {
    std::string sid = a.sid.bytes();
    body.push_back(static_cast<char>(a.type));
    body.push_back(static_cast<char>(a.flags));
    put16(body, static_cast<uint16_t>(8 + sid.size()));
    put32(body, a.mask);
    body += sid;
  }
  // The header is made last because it states the size of the whole list, its own 8 bytes
  // included, and the number of entries.
  std::string b;
  b.push_back(static_cast<char>(acl.revision));
  b.push_back(0);
  put16(b, static_cast<uint16_t>(8 + body.size()));
  put16(b, static_cast<uint16_t>(acl.aces.size()));
  put16(b, 0);
  return b + body;
}

// `avail` is the number of bytes from `acl` to the end of the buffer. It is tested first, since
// even reading the list's stated size needs the header to be there.
base::Result<accessList> aclFrom(const uint8_t* acl, size_t avail) {
  if (avail < 8 || aclSize(acl) < 8 || aclSize(acl) > avail)
    return base::fail(base::Error::sys(EINVAL, "invalid access list"));
  accessList out;
  out.revision = acl[0];
  for (uint32_t i = 0; i < aclEntryCount(acl); ++i) {
    const uint8_t* p = nullptr;
    // Guarantees that the entry lies within the list and has its 4-byte header, but no more than
    // that; the test below covers the mask.
    if (!getAce(acl, i, &p)) return base::fail(base::Error::sys(EINVAL, "invalid access list entry"));
    uint16_t size = le16(p + 2);
    // The header and mask come before the SID: an entry that claims less holds no SID to read.
    if (size < 8) return base::fail(base::Error::sys(EINVAL, "invalid access list entry"));
    // Object entries put flags and GUIDs between the mask and the SID, so reading a SID at byte 8
    // would take those for one.
    if (p[0] == kAceAccessAllowedObject || p[0] == kAceAccessDeniedObject || p[0] == kAceSystemAuditObject) {
      return base::fail(base::Error::sys(EINVAL, "object access list entries are not supported"));
    }
    // The SID may use the rest of this entry and not of the buffer, so it cannot run on into the
    // next entry.
    auto sid = securityId::fromBytes(p + 8, size - 8);
    if (!sid) return base::fail(base::Error::sys(EINVAL, "invalid access list entry"));
    out.aces.push_back(accessEntry{p[0], p[1], le32(p + 4), std::move(*sid)});
  }
  return out;
}

// The header offset field at `at` (4 = owner, 8 = group, 12 = SACL, 16 = DACL) as a pointer.
const uint8_t* pointerAt(std::string_view sd, size_t at, uint16_t presentBit) {
  if (sd.size() < 20) return nullptr;
  auto* p = reinterpret_cast<const uint8_t*>(sd.data());
  // Owner and group have no present flag and pass 0 here. For a list the flag is decisive: without
  // it the offset is not looked at.
  if (presentBit && !(le16(p + 2) & presentBit)) return nullptr;
  // An offset of 0, which marks a null list or a missing owner, falls below the 20-byte header and
  // gives nullptr. The comparison with the size comes before the subtraction, which would wrap
  // around for a larger offset.
  uint32_t off = le32(p + at);
  // Both a SID and a list header take at least 8 bytes.
  if (off < 20 || off > sd.size() || sd.size() - off < 8) return nullptr;
  return p + off;
}

// Maps one rwx group. All three bits give full access, which is more than the three generic rights
// joined; 5 gives read and execute, and 0 gives no rights, which callers use to leave an entry
// out.
uint32_t modeRights(unsigned bits) {
  if (bits == 7) return kFileAllAccess;
  uint32_t m = 0;
  if (bits & 4) m |= kFileGenericRead;
  if (bits & 2) m |= kFileGenericWrite;
  if (bits & 1) m |= kFileGenericExecute;
  return m;
}

}  // namespace

// Reads sections such as `O:`, `G:`, `D:` and `S:` in whatever order they come; a section that is
// not there leaves its part unset. Tags are capital letters, and an unknown one fails the whole
// text.
base::Result<securityDescriptor> parseSDDL(std::string_view s) {
  securityDescriptor sd;
  sd.control = kSeSelfRelative;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size() || s[i + 1] != ':') return base::fail(sddlError("section", s.substr(i)));
    char tag = s[i];
    size_t start = i + 2;
    // A section runs to the next "X:" outside parentheses.
    size_t j = start;
    // Counts open parentheses, so that a colon inside an entry does not end the section.
    int depth = 0;
    for (; j < s.size(); ++j) {
      if (s[j] == '(') ++depth;
      if (s[j] == ')') --depth;
      // Stops on the tag letter of the next section. In `O:SYG:SY` the body starts at 2, and at 4
      // the G is followed by a colon, so the body is `SY` and the outer loop goes on from the G.
      if (depth == 0 && j + 1 < s.size() && s[j + 1] == ':' && j > start) break;
    }
    std::string_view body = base::trimSpace(s.substr(start, j - start));
    switch (tag) {
      case 'O':
      case 'G': {
        auto sid = securityId::parse(body);
        if (!sid) return base::fail(sddlError(tag == 'O' ? "owner" : "group", body));
        (tag == 'O' ? sd.owner : sd.group) = *sid;
        break;
      }
      case 'D':
      case 'S': {
        auto acl = parseAcl(body, sd.control, tag == 'D');
        if (!acl) return base::fail(acl.error());
        (tag == 'D' ? sd.dacl : sd.sacl) = std::move(*acl);
        // Set for a null list as well. It is then the one trace that the section was there, and
        // both writers depend on it.
        sd.control |= tag == 'D' ? kSeDaclPresent : kSeSaclPresent;
        break;
      }
      default:
        return base::fail(sddlError("section", s.substr(i)));
    }
    i = j;
  }
  return sd;
}

std::string toSDDL(const securityDescriptor& sd) {
  std::string out;
  if (sd.owner) out += "O:" + writeSid(*sd.owner);
  if (sd.group) out += "G:" + writeSid(*sd.group);
  // Stands in for a null list, so that its flags can still be written; the keyword is added after
  // them, where `parseAcl` accepts it.
  static const accessList none;
  // A list or the flag alone is enough for a section. With the flag and no list the result is
  // `D:NO_ACCESS_CONTROL`; with neither, nothing is written for it.
  if (sd.dacl || (sd.control & kSeDaclPresent))
    out += "D:" + writeAcl(sd.dacl ? *sd.dacl : none, sd.control, true) + (sd.dacl ? "" : "NO_ACCESS_CONTROL");
  if (sd.sacl || (sd.control & kSeSaclPresent))
    out += "S:" + writeAcl(sd.sacl ? *sd.sacl : none, sd.control, false) + (sd.sacl ? "" : "NO_ACCESS_CONTROL");
  return out;
}

std::string toSelfRelative(const securityDescriptor& sd) {
  // A list named present without one is a null list: present, at offset 0.
  uint16_t control = static_cast<uint16_t>(sd.control | kSeSelfRelative);
  // The flag follows the list, so a descriptor put together in code need not set it. For a null
  // list the flag has to be in `control` already.
  if (sd.dacl) control |= kSeDaclPresent;
  if (sd.sacl) control |= kSeSaclPresent;
  std::string b;
  // Revision, a zero byte, the control word and four zero offsets make the 20-byte header. An
  // offset that is not filled in below stays 0 and means that the part is absent or null.
  b.push_back(1);
  b.push_back(0);
  put16(b, control);
  b.append(16, '\0');
  if (sd.sacl) {
    // The current size is where the part will begin, so it is noted before the bytes are added.
    // With no SACL and a DACL of 28 bytes, the DACL starts at 20 and the owner at 48.
    set32(b, 12, static_cast<uint32_t>(b.size()));
    b += aclBytes(*sd.sacl);
  }
  if (sd.dacl) {
    set32(b, 16, static_cast<uint32_t>(b.size()));
    b += aclBytes(*sd.dacl);
  }
  if (sd.owner) {
    set32(b, 4, static_cast<uint32_t>(b.size()));
    b += sd.owner->bytes();
  }
  if (sd.group) {
    set32(b, 8, static_cast<uint32_t>(b.size()));
    b += sd.group->bytes();
  }
  return b;
}

// Everything is copied into the structure, so the result does not depend on `bytes` afterwards. A
// list flagged present at offset 0 stays a null list: `dacl` is left empty and the flag remains in
// `control`.
base::Result<securityDescriptor> fromSelfRelative(std::string_view bytes) {
  auto bad = [] { return base::fail(base::Error::sys(EINVAL, "invalid security descriptor")); };
  if (bytes.size() < 20 || bytes[0] != 1) return bad();
  // The variable shares its name with the namespace. `base::` still works below, because a name
  // before `::` is looked up among namespaces and types alone.
  auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
  securityDescriptor sd;
  sd.control = le16(base + 2);
  // In the absolute form the fields would be memory addresses, which mean nothing in a byte
  // string.
  if (!(sd.control & kSeSelfRelative)) return bad();
  // The bytes from a part to the end of the buffer, which is as far as the readers below may go.
  // `p` lies inside the buffer because it comes from `pointerAt`.
  auto rest = [&](const uint8_t* p) { return bytes.size() - static_cast<size_t>(p - base); };
  if (const uint8_t* p = ownerOf(bytes)) {
    auto s = securityId::fromBytes(p, rest(p));
    if (!s) return bad();
    sd.owner = *s;
  }
  if (const uint8_t* p = groupOf(bytes)) {
    auto s = securityId::fromBytes(p, rest(p));
    if (!s) return bad();
    sd.group = *s;
  }
  if (const uint8_t* p = saclOf(bytes)) {
    auto a = aclFrom(p, rest(p));
    if (!a) return base::fail(a.error());
    sd.sacl = std::move(*a);
  }
  if (const uint8_t* p = daclOf(bytes)) {
    auto a = aclFrom(p, rest(p));
    if (!a) return base::fail(a.error());
    sd.dacl = std::move(*a);
  }
  return sd;
}

// These four return pointers into the caller's buffer, valid as long as it is. For a DACL, nullptr
// may mean a null list; the present flag tells which case it is.
const uint8_t* daclOf(std::string_view sd) { return pointerAt(sd, 16, kSeDaclPresent); }
const uint8_t* saclOf(std::string_view sd) { return pointerAt(sd, 12, kSeSaclPresent); }
const uint8_t* ownerOf(std::string_view sd) { return pointerAt(sd, 4, 0); }
const uint8_t* groupOf(std::string_view sd) { return pointerAt(sd, 8, 0); }

// A null pointer counts as a list of no entries, so a result of `daclOf` can be passed on without
// a test.
uint16_t aclEntryCount(const uint8_t* acl) { return acl ? le16(acl + 4) : 0; }
uint16_t aclSize(const uint8_t* acl) { return acl ? le16(acl + 2) : 0; }

// Entries differ in length, so the way to one leads over all before it. On failure `*ace` is left
// alone. The caller vouches that the bytes the list claims as its size are really there.
bool getAce(const uint8_t* acl, uint32_t index, const uint8_t** ace) {
  if (!acl || !ace || index >= aclEntryCount(acl)) return false;
  size_t size = aclSize(acl);
  size_t off = 8;
  // Needs no end condition: `index` is below the count, and a list that ends too early fails one
  // of the tests inside.
  for (uint32_t i = 0;; ++i) {
    if (off + 4 > size) return false;
    size_t aceSize = le16(acl + off + 2);
    // The size includes the 4 header bytes. A smaller one is broken, and a size of 0 would keep
    // the walk on the same spot.
    if (aceSize < 4 || off + aceSize > size) return false;
    if (i == index) {
      *ace = acl + off;
      return true;
    }
    off += aceSize;
  }
}

namespace {

// Holds SDDL text by Windows path. As a local static it is built at first use, and so does not
// depend on the order in which globals are initialised.
pathTable& securityTable() {
  static pathTable t("security");
  return t;
}

// What a file's status says of its security: owner (uid 0 is SYSTEM), group, and one allow entry
// each for owner, group and Everyone from the mode bits.
securityDescriptor descriptorOfMode(const struct stat& st) {
  securityDescriptor sd;
  sd.owner = sidOfUid(st.st_uid);
  sd.group = sidOfGid(st.st_gid);
  sd.control = kSeSelfRelative | kSeDaclPresent;
  accessList dacl;
  // The owner may always read and change the descriptor, as chmod allows it.
  uint32_t owner = modeRights((st.st_mode >> 6) & 7);
  // Full access contains both rights already. For mode 0640 the owner gets read, write and these
  // two, the group gets read, and Everyone gets no entry at all.
  if (owner != kFileAllAccess) owner |= kReadControl | kWriteDac;
  dacl.aces.push_back(accessEntry{kAceAccessAllowed, 0, owner, *sd.owner});
  if (uint32_t g = modeRights((st.st_mode >> 3) & 7))
    dacl.aces.push_back(accessEntry{kAceAccessAllowed, 0, g, *sd.group});
  if (uint32_t o = modeRights(st.st_mode & 7))
    dacl.aces.push_back(accessEntry{kAceAccessAllowed, 0, o, wellknown::everyone()});
  sd.dacl = std::move(dacl);
  return sd;
}

bool holds(const std::vector<securityId>& sids, const securityId& sid) {
  return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

}  // namespace

// Three answers: nothing stored, a descriptor, or stored text that does not parse. The last is an
// error and not an absence, so callers do not fall back to the mode bits.
std::optional<base::Result<securityDescriptor>> storedFileSecurity(std::string_view winPath) {
  auto text = securityTable().lookup(winPath);
  if (!text) return std::nullopt;
  auto sd = parseSDDL(*text);
  if (!sd)
    return base::Result<securityDescriptor>(base::fail(base::wrap("security of " + std::string(winPath), sd.error())));
  return base::Result<securityDescriptor>(std::move(*sd));
}

// The status is read first, so a path that does not exist fails even if the table has text for it.
base::Result<securityDescriptor> fileSecurity(std::string_view winPath) {
  auto st = statPath(winPath);
  if (!st) return base::fail(st.error());
  if (auto stored = storedFileSecurity(winPath)) return std::move(*stored);
  return descriptorOfMode(*st);
}

base::Result<securityDescriptor> fileSecurityByHandle(int fd) {
  auto st = statHandle(fd);
  if (!st) return base::fail(st.error());
  // The table goes by path, so a handle whose path cannot be found is judged by its mode bits.
  if (auto path = handleWindowsPath(fd))
    if (auto stored = storedFileSecurity(*path)) return std::move(*stored);
  return descriptorOfMode(*st);
}

// Copies the parts asked for together with their control bits. The bits have to match the parts: a
// null DACL would lose its meaning without its present flag, and a flag left for a list not asked
// for would make that one look null.
securityDescriptor securityPart(const securityDescriptor& sd, uint32_t info) {
  constexpr uint16_t kDaclBits =
      kSeDaclPresent | kSeDaclDefaulted | kSeDaclAutoInheritReq | kSeDaclAutoInherited | kSeDaclProtected;
  constexpr uint16_t kSaclBits =
      kSeSaclPresent | kSeSaclDefaulted | kSeSaclAutoInheritReq | kSeSaclAutoInherited | kSeSaclProtected;
  securityDescriptor out;
  if (info & OWNER_SECURITY_INFORMATION) out.owner = sd.owner;
  if (info & GROUP_SECURITY_INFORMATION) out.group = sd.group;
  if (info & DACL_SECURITY_INFORMATION) {
    out.dacl = sd.dacl;
    out.control |= sd.control & kDaclBits;
  }
  if (info & SACL_SECURITY_INFORMATION) {
    out.sacl = sd.sacl;
    out.control |= sd.control & kSaclBits;
  }
  return out;
}

namespace {

// Guards the map below, whose accessor is marked as needing it. The map is reached through a
// function, so it is built at first use.
base::Mutex namedFailMu;
std::map<std::string, int>& namedFailures() REQUIRES(namedFailMu) {
  static std::map<std::string, int> m;
  return m;
}

// Codes 2 and 3 both become ENOENT and differ in their text alone, so whoever needs the difference
// has to look at the message.
base::Error windowsError(int code) {
  switch (code) {
    case 2:
      return base::Error::sys(ENOENT, "The system cannot find the file specified.");
    case 3:
      return base::Error::sys(ENOENT, "The system cannot find the path specified.");
    case 5:
      return base::Error::sys(EACCES, "Access is denied.");
    default:
      return base::Error::sys(EINVAL, fmt::format("Windows error {}.", code));
  }
}

}  // namespace

// Makes `namedFileSecurity` fail for one path until it is called again with code 0. The path is
// cleaned and lowered exactly as in the lookup there; otherwise the entry would not be found.
void failNamedFileSecurity(std::string_view winPath, int code) {
  base::mutexLock g(namedFailMu);
  std::string key = base::toLower(base::cleanWindowsPath(winPath));
  if (code == 0)
    namedFailures().erase(key);
  else
    namedFailures()[key] = code;
}

base::Result<std::string> namedFileSecurity(std::string_view winPath, uint32_t info) {
  {
    // Held for the lookup alone, not during the file access below.
    base::mutexLock g(namedFailMu);
    auto it = namedFailures().find(base::toLower(base::cleanWindowsPath(winPath)));
    if (it != namedFailures().end()) return base::fail(windowsError(it->second));
  }
  // Comes before the path is looked at, so asking for the system list without the privilege gives
  // this error for a missing file too.
  if ((info & SACL_SECURITY_INFORMATION) && !securityPrivilegeEnabled())
    return base::fail(base::Error::sys(EPERM, "A required privilege is not held by the client."));
  auto st = statPath(winPath);
  if (!st) {
    if (!base::isNotExist(st.error())) return base::fail(st.error());
    std::string_view clean = winPath.substr(0, winPath.find_last_of("\\/"));
    // Tells a missing file from a missing folder: for `C:\a\b.txt` the folder `C:\a` is tried, and
    // the code is 2 if it is there and 3 if not. A path without a separator is left whole by the
    // cut, fails the size test and gives 3.
    bool folderThere = clean.size() < winPath.size() && statPath(clean).has_value();
    return base::fail(windowsError(folderThere ? 2 : 3));
  }
  auto sd = fileSecurity(winPath);
  if (!sd) return base::fail(sd.error());
  return toSelfRelative(securityPart(*sd, info));
}

// Parses the text merely to refuse what cannot be read later; the table gets it as it was written.
// Empty text skips the check.
base::Status setFileSDDL(std::string_view winPath, std::string_view sddl) {
  if (!sddl.empty()) {
    auto sd = parseSDDL(sddl);
    if (!sd) return base::fail(sd.error());
  }
  return securityTable().set(winPath, sddl);
}

// Replaces the four generic bits by the rights they stand for on this kind of object and leaves
// the others alone. Generic read together with 0x10000 becomes 0x30019 when the mapping's read is
// 0x20019.
uint32_t mapGenericMask(uint32_t mask, const genericMapping& m) {
  uint32_t out = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (mask & kGenericRead) out |= m.read;
  if (mask & kGenericWrite) out |= m.write;
  if (mask & kGenericExecute) out |= m.execute;
  if (mask & kGenericAll) out |= m.all;
  return out;
}

// Returns the granted part of the request, which may be less than was asked for; the caller has to
// compare. With the maximum flag it returns all that could be had.
uint32_t accessCheck(const securityDescriptor& sd, const std::vector<securityId>& tokenSids, uint32_t desired,
                     const genericMapping& m) {
  bool maximum = (desired & kMaximumAllowed) != 0;
  uint32_t want = mapGenericMask(desired & ~kMaximumAllowed, m);
  uint32_t everything = m.all | want;
  // A null list grants the whole request. An empty list does not stop here and leaves at most the
  // owner's own rights.
  if (!sd.dacl) return maximum ? everything : want;
  // S-1-3-4, the OWNER RIGHTS SID. An entry for it, even one that denies, replaces the rights an
  // owner otherwise has without being named.
  const securityId ownerRights{1, 3, {4}};
  bool owner = sd.owner && holds(tokenSids, *sd.owner);
  bool ownerRightsNamed = false;
  for (const auto& e : sd.dacl->aces)
    if (!(e.flags & kAceInheritOnly) && e.sid == ownerRights) ownerRightsNamed = true;
  uint32_t granted = 0, denied = 0;
  // Granted before the entries are read, so a denial further down cannot take these two rights
  // away.
  if (owner && !ownerRightsNamed) granted |= kReadControl | kWriteDac;
  for (const auto& e : sd.dacl->aces) {
    // Such an entry is meant for objects created below this one and says nothing about this one.
    if (e.flags & kAceInheritOnly) continue;
    if (e.type != kAceAccessAllowed && e.type != kAceAccessDenied) continue;
    bool applies = holds(tokenSids, e.sid) || (owner && e.sid == ownerRights);
    if (!applies) continue;
    uint32_t mask = mapGenericMask(e.mask, m);
    // The first entry to mention a bit settles it. Allowing 0x20019 and then denying 0xF003F
    // leaves 0x20019 granted and adds just 0xD0026 to the denied bits; in the opposite order
    // nothing would be granted.
    if (e.type == kAceAccessAllowed)
      granted |= mask & ~denied;
    else
      denied |= mask & ~granted;
  }
  return granted & (maximum ? everything : want);
}

bool accessAllowed(const securityDescriptor& sd, const std::vector<securityId>& tokenSids, uint32_t desired,
                   const genericMapping& m) {
  // The maximum flag names no right of its own, so it is left out here; the rights asked for
  // beside it must all be granted.
  uint32_t want = mapGenericMask(desired & ~kMaximumAllowed, m);
  return (accessCheck(sd, tokenSids, desired, m) & want) == want;
}

}  // namespace halvarine::platform
