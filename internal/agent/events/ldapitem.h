// "ldap" items: a search of the domain's directory reported as rows, values rendered by kind (SIDs,
// GUIDs, security descriptors with their access entries, binary values as digests, texts), ranged
// attributes continued, and secret attributes masked by name. The connection is ldap.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/agent/events/eventhost.h"
#include "internal/agent/events/ldap.h"
#include "internal/base/ctx.h"
#include "internal/mask/obs.h"

namespace halvarine::agent {

inline constexpr size_t kLdapValuesMost = 200, kLdapTextMost = 1024, kSDDLMost = 8192;
inline constexpr int64_t kLdapEntriesDefault = 500, kLdapEntriesMost = 5000;

struct ldapBlob {
  std::string Digest;  // "sha256:" and 64 hexadecimal digits
  int64_t Bytes = 0;
};
using ldapValues = std::variant<std::vector<std::string>, std::vector<ldapBlob>>;

struct aceRow {
  std::string Type;
  std::string Trustee;
  std::string Mask;
  std::vector<std::string> Rights;
  std::string ObjectType;
  bool Inherited = false;
  bool InheritOnly = false;
};

struct ldapEntry {
  std::string DN;
  std::map<std::string, ldapValues> Attrs;
  std::map<std::string, std::vector<aceRow>> SD;
  std::map<std::string, std::string> SDDL;
  std::vector<std::string> TruncatedAttrs;
};
boost::json::value entryJSON(const ldapEntry& e);

using sdDecoder = std::function<std::pair<std::vector<aceRow>, std::string>(std::string_view)>;
using rangeFetcher =
    std::function<base::Result<ldapChunk>(const std::string& dn, const std::string& name, int64_t first)>;

// The rendering settings of one run; without a fetcher ranged attributes are not continued.
struct ldapRender {
  bool decodeSD = false;
  sdDecoder decode;
  rangeFetcher fetch;
  ldapEntry entry(const std::string& dn, const std::vector<ldapRawAttr>& attrs) const;
};

// The value kind of a lower-case attribute name: "sid", "guid", "sd", "blob"; "" for none.
std::string_view ldapAttrKind(std::string_view lowerName);
std::string renderLDAPValue(std::string_view lowerName, std::string_view value);
std::string guidString(std::string_view bytes16);
// The access entries of a self-relative descriptor's DACL and its SDDL text.
std::pair<std::vector<aceRow>, std::string> decodeSecurityDescriptor(std::string_view sd);

bool ldapSecretAttr(const mask::Obs& o, std::string_view name);
void maskLDAPSecrets(mask::Obs& o, std::vector<ldapEntry>& rows);

// The base with every rootDSE key between braces replaced by its value.
std::string resolveLDAPBase(std::string_view base, const std::map<std::string, std::string>& dse);

// One run of an "ldap" item: exactly one observation.
void runLDAP(eventHost& h, const base::context& ctx, const planItem& item);

}  // namespace halvarine::agent
