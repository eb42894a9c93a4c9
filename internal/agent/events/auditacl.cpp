/*
 * Turns the raw bytes of a security descriptor into a JSON account of what an object audits. A
 * caller takes the view from saclOfSD, passes it to parseAuditACL and hands the entries to
 * summarizeAudit, which names their accesses through objAccessNames and groups them by outcome and
 * inheritance. The views point into the caller's bytes, while parsed entries own their text and
 * may outlive them. The one piece of changeable shared state is the trustee namer; the access
 * tables are built once and stay constant.
 */
#include "internal/agent/events/auditacl.h"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>

#include "internal/base/bytes.h"
#include "internal/platform/principals.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {

namespace {

namespace pf = halvarine::platform;

const uint8_t* bytesOf(std::string_view b) { return reinterpret_cast<const uint8_t*>(b.data()); }
using base::le16;
using base::le32;

// The callback forms carry a condition after the SID; the SID sits where it does in the plain ones.
constexpr uint8_t kAceSystemAuditCallback = 13, kAceSystemAuditCallbackObject = 15;
constexpr uint32_t kObjectTypePresent = 0x1, kInheritedObjectTypePresent = 0x2;

bool plainAudit(uint8_t type) { return type == pf::kAceSystemAudit || type == kAceSystemAuditCallback; }
bool objectAudit(uint8_t type) { return type == pf::kAceSystemAuditObject || type == kAceSystemAuditCallbackObject; }

bool fileLike(std::string_view kind) { return kind == "file" || kind == "directory"; }

// Whether an entry reaches the object's children: a file has none, a folder's files take only
// object-inherit entries, keys and directory objects take either kind of inheritance.
bool reachesChildren(std::string_view kind, uint8_t flags) {
  if (kind == "file") return false;
  if (kind == "directory") return (flags & pf::kAceObjectInherit) != 0;
  return (flags & (pf::kAceObjectInherit | pf::kAceContainerInherit)) != 0;
}

// Gives null for a kind without a table, such as "service", so callers have to test the result.
const auditAccessRow* accessRowOf(std::string_view kind) {
  const auto& tables = auditAccessTables();
  auto it = tables.find(kind == "directory" ? std::string_view("file") : kind);
  return it == tables.end() ? nullptr : &it->second;
}

// Made on first use and not locked, which is why it has to be set before other threads read it.
auditTrusteeNamer& trusteeNamer() {
  static auditTrusteeNamer namer;
  return namer;
}

void addAll(std::vector<std::string>& to, const std::vector<std::string>& names) {
  to.insert(to.end(), names.begin(), names.end());
}

// The sort is needed for more than the order: std::unique drops only equal neighbours.
boost::json::array sortedSet(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return boost::json::array(names.begin(), names.end());
}

}  // namespace

// The SID must fill the bytes exactly. The 12 bytes of S-1-1-0 with 2 more behind them give "",
// while sidAt still reads the SID.
std::string sidString(std::string_view bytes) {
  if (pf::sidLength(bytesOf(bytes), bytes.size()) != bytes.size()) return "";
  return sidAt(bytes);
}

std::string sidAt(std::string_view bytes) {
  auto sid = pf::securityId::fromBytes(bytesOf(bytes), bytes.size());
  return sid ? sid->str() : "";
}

std::pair<std::string_view, bool> saclOfSD(std::string_view descriptor) {
  // The header of a self-relative descriptor takes 20 bytes; the reads at offsets 2 and 12 below
  // rely on this check.
  if (descriptor.size() < 20) return {{}, false};
  const uint8_t* p = bytesOf(descriptor);
  // Both bits are required: without the self-relative one, the field at offset 12 does not hold an
  // offset into these bytes.
  constexpr uint16_t kNeeded = pf::kSeSaclPresent | pf::kSeSelfRelative;
  if ((le16(p + 2) & kNeeded) != kNeeded) return {{}, false};
  if (le32(p + 12) == 0) return {{}, true};
  // No list where its header would not fit, nor inside the descriptor's own header.
  const uint8_t* acl = pf::saclOf(descriptor);
  if (!acl) return {{}, false};
  auto at = static_cast<size_t>(acl - p);
  // The size field is cut to what is left, so a claim of 0xFFFF gives a view that ends with the
  // descriptor.
  return {descriptor.substr(at, std::min<size_t>(pf::aclSize(acl), descriptor.size() - at)), true};
}

std::vector<auditACE> parseAuditACL(std::string_view list) {
  std::vector<auditACE> out;
  // The list header is 8 bytes and holds the size and the entry count read below.
  if (list.size() < 8) return out;
  const uint8_t* p = bytesOf(list);
  // A size field that claims more than was read (or less than the header) is not trusted.
  size_t limit = pf::aclSize(p);
  if (limit < 8 || limit > list.size()) limit = list.size();
  size_t off = 8;
  for (uint32_t i = 0, n = pf::aclEntryCount(p); i < n; ++i) {
    // The 4-byte entry header must be whole before its size field is read.
    if (off + 4 > limit) break;
    size_t size = le16(p + off + 2);
    // A size of 0 would keep the walk on the same entry, and one past the limit leaves no known
    // start for the next. The walk therefore stops and keeps the entries found so far.
    if (size < 4 || off + size > limit) break;
    std::string_view entry = list.substr(off, size);
    const uint8_t* e = bytesOf(entry);
    auditACE ace;
    ace.Type = e[0];
    ace.Flags = e[1];
    // 16 is the 4-byte header, the 4-byte mask and the 8 bytes of a SID without sub-authorities.
    if (plainAudit(ace.Type) && size >= 16) {
      ace.Mask = le32(e + 4);
      // Uses sidAt, not sidString, since a callback entry has its condition after the SID.
      ace.SID = sidAt(entry.substr(8));
    } else if (objectAudit(ace.Type) && size >= 12) {
      ace.Mask = le32(e + 4);
      uint32_t objectFlags = le32(e + 8);
      // Each GUID present moves the SID by 16 bytes, so it starts at 12, 28 or 44.
      size_t sidOff = 12;
      if (objectFlags & kObjectTypePresent) {
        sidOff += 16;
        ace.ObjectSpecific = true;
      }
      if (objectFlags & kInheritedObjectTypePresent) sidOff += 16;
      // The flags can promise GUIDs the entry has no room for, and substr throws when it starts
      // past the end.
      if (sidOff < size) ace.SID = sidAt(entry.substr(sidOff));
    }
    out.push_back(std::move(ace));
    off += size;
  }
  return out;
}

const std::map<std::string, auditAccessRow, std::less<>>& auditAccessTables() {
  // The rows are vectors, so names come out in the order written here. A value may join several
  // bits, and any one of them earns the name: 0x2 alone is enough for a file's "write" (0x6).
  static const std::map<std::string, auditAccessRow, std::less<>> tables = {
      {"file",
       {{"read", 0x1},
        {"write", 0x6},
        {"execute", 0x20},
        {"delete", 0x10000},
        {"delete_child", 0x40},
        {"write_attributes", 0x110},
        {"change_permissions", 0x40000},
        {"take_ownership", 0x80000}}},
      {"registry_key",
       {{"read", 0x19},
        {"write", 0x26},
        {"delete", 0x10000},
        {"change_permissions", 0x40000},
        {"take_ownership", 0x80000}}},
      {"directory_object",
       {{"read", 0x94},
        {"write", 0x28},
        {"create_child", 0x1},
        {"delete", 0x10000},
        {"delete_child", 0x42},
        {"control_access", 0x100},
        {"change_permissions", 0x40000},
        {"take_ownership", 0x80000}}},
  };
  return tables;
}

bool broadAuditTrustee(std::string_view sid) {
  static constexpr std::array<std::string_view, 5> kBroad = {"S-1-1-0", "S-1-5-2", "S-1-5-4", "S-1-5-11",
                                                             "S-1-5-32-545"};
  if (std::find(kBroad.begin(), kBroad.end(), sid) != kBroad.end()) return true;
  // Matches by prefix and suffix, whatever the domain's own numbers are: S-1-5-21-1-2-3-513 is
  // broad, the same with -512 is not.
  return sid.starts_with("S-1-5-21-") && sid.ends_with("-513");
}

std::vector<std::string> genericAccess(std::string_view kind, uint32_t mask) {
  std::vector<std::string> out;
  // Generic all takes in the other generic bits, so it returns at once. A kind without a table
  // gets no names here, though generic read below still gives it "read".
  if (mask & pf::kGenericAll) {
    if (const auditAccessRow* row = accessRowOf(kind)) {
      for (const auto& [name, bits] : *row) out.push_back(name);
    }
    return out;
  }
  if (mask & pf::kGenericRead) out.emplace_back("read");
  if (mask & pf::kGenericWrite) {
    out.emplace_back("write");
    if (fileLike(kind)) out.emplace_back("write_attributes");
  }
  // On a key, generic execute gives no name at all.
  if ((mask & pf::kGenericExecute) && fileLike(kind)) out.emplace_back("execute");
  return out;
}

// The generic and the specific bits are matched separately, so 0x80000001 on a file yields "read"
// from both.
std::vector<std::string> objAccessNames(std::string_view kind, uint32_t mask) {
  std::vector<std::string> out = genericAccess(kind, mask);
  if (const auditAccessRow* row = accessRowOf(kind)) {
    for (const auto& [name, bits] : *row) {
      if (mask & bits) out.push_back(name);
    }
  }
  return out;
}

void setAuditTrusteeName(auditTrusteeNamer namer) { trusteeNamer() = std::move(namer); }

std::string auditTrusteeName(std::string_view sid) {
  const auditTrusteeNamer& namer = trusteeNamer();
  return namer ? namer(sid) : "";
}

boost::json::object summarizeAudit(std::string_view object, std::string_view kind, const std::vector<auditACE>& aces) {
  size_t counted = 0, broadCount = 0;
  bool inherited = false, objectSpecific = false;
  boost::json::array entries;
  std::vector<std::string> success, failure, childrenSuccess, childrenFailure;
  for (const auditACE& ace : aces) {
    // An audit list may hold entries of other types; they are neither counted nor listed.
    if (!plainAudit(ace.Type) && !objectAudit(ace.Type)) continue;
    ++counted;
    bool broad = broadAuditTrustee(ace.SID);
    bool children = reachesChildren(kind, ace.Flags);
    bool inheritOnly = (ace.Flags & pf::kAceInheritOnly) != 0;
    bool onSuccess = (ace.Flags & pf::kAceSuccessfulAccess) != 0;
    bool onFailure = (ace.Flags & pf::kAceFailedAccess) != 0;
    bool wasInherited = (ace.Flags & pf::kAceInherited) != 0;
    // Taken from any audit entry, whereas object_specific below looks at broad entries alone.
    inherited = inherited || wasInherited;
    std::vector<std::string> names = objAccessNames(kind, ace.Mask);
    if (broad) {
      ++broadCount;
      objectSpecific = objectSpecific || ace.ObjectSpecific;
      // An inherit-only entry does not act on the object itself. One that is not inherit-only but
      // reaches the children goes into both pairs of lists.
      if (onSuccess && !inheritOnly) addAll(success, names);
      if (onSuccess && children) addAll(childrenSuccess, names);
      if (onFailure && !inheritOnly) addAll(failure, names);
      if (onFailure && children) addAll(childrenFailure, names);
    }
    // The cap stands after the counters and the name lists, so entries past the 64th still count
    // there: 70 entries give "entries" 70 and 64 listed.
    if (entries.size() >= kAuditEntriesMost) continue;
    boost::json::object e;
    e["sid"] = ace.SID;
    e["success"] = onSuccess;
    e["failure"] = onFailure;
    e["accesses"] = boost::json::array(names.begin(), names.end());
    e["inherited"] = wasInherited;
    // On a directory, container inherit alone gives "self", object inherit with inherit-only gives
    // "children", and object inherit without it gives "self_and_children".
    e["applies_to"] = !children ? "self" : inheritOnly ? "children" : "self_and_children";
    e["broad"] = broad;
    if (std::string name = auditTrusteeName(ace.SID); !name.empty()) e["trustee"] = name;
    entries.push_back(std::move(e));
  }
  boost::json::object out;
  out["object"] = object;
  out["kind"] = kind;
  out["exists"] = true;
  out["audited"] = counted > 0;
  out["entries"] = counted;
  out["broad_entries"] = broadCount;
  out["inherited"] = inherited;
  out["object_specific"] = objectSpecific;
  out["audit_entries"] = std::move(entries);
  // With exactly 64 entries nothing was left out and the key is absent.
  if (counted > kAuditEntriesMost) out["audit_entries_truncated"] = true;
  out["success"] = sortedSet(std::move(success));
  out["failure"] = sortedSet(std::move(failure));
  out["children_success"] = sortedSet(std::move(childrenSuccess));
  out["children_failure"] = sortedSet(std::move(childrenFailure));
  return out;
}

}  // namespace halvarine::agent
