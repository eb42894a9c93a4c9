// Audit lists (SACLs) as the object-audit sensor and the directory rendering read them: the SACL
// of a self-relative descriptor, its entries walked within their own sizes, SIDs as text, access
// names per object kind, and the summary of one object's audit list. Plain computation over bytes
// that come from outside: nothing here reads past what it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace halvarine::agent {

// One parsed entry of an audit list; Mask is 0 and SID empty when the entry could not be read.
struct auditACE {
  uint8_t Type = 0;
  uint8_t Flags = 0;
  uint32_t Mask = 0;
  std::string SID;
  bool ObjectSpecific = false;  // names an object type
  bool operator==(const auditACE&) const = default;
};

// The text of bytes that are exactly one well-formed SID, else "".
std::string sidString(std::string_view bytes);
// The text of the SID at the start of the bytes, whatever follows it; "" when no whole SID is there.
std::string sidAt(std::string_view bytes);

// The SACL of a self-relative descriptor (a view into it) and whether one is present. A SACL
// offset of 0 is present and empty; the list is cut at the end of the data.
std::pair<std::string_view, bool> saclOfSD(std::string_view descriptor);
// The entries of an audit list in list order, those of other types or too short to read with
// only their type and flags.
std::vector<auditACE> parseAuditACL(std::string_view list);

// Per object kind ("file", "registry_key", "directory_object") its access names and bits, in
// report order; "directory" (a folder) uses the row of "file".
using auditAccessRow = std::vector<std::pair<std::string, uint32_t>>;
const std::map<std::string, auditAccessRow, std::less<>>& auditAccessTables();

// Everyone, network and interactive logons, authenticated users, the local users group and any
// domain's users group (S-1-5-21-...-513).
bool broadAuditTrustee(std::string_view sid);

// The names the generic bits of a mask stand for on a kind.
std::vector<std::string> genericAccess(std::string_view kind, uint32_t mask);
// The generic names, then every table row whose bits meet the mask.
std::vector<std::string> objAccessNames(std::string_view kind, uint32_t mask);

// The account name of a SID for the audit summaries; "" gives no name. Set once at start, before
// any item runs, and only read after.
using auditTrusteeNamer = std::function<std::string(std::string_view sid)>;
void setAuditTrusteeName(auditTrusteeNamer namer);
std::string auditTrusteeName(std::string_view sid);

inline constexpr size_t kAuditEntriesMost = 64;

// One object's summary: whether and what it audits, its first 64 entries, and the accesses
// audited for broad trustees on success and failure, on itself and on its children.
boost::json::object summarizeAudit(std::string_view object, std::string_view kind, const std::vector<auditACE>& aces);

}  // namespace halvarine::agent
