// The agent's reads of the domain's directory: one connection a run, signed and sealed as the
// machine account, the rootDSE's naming contexts, a plain search of a few entries, a paged search
// with the security-descriptor flags control, and the further chunks of a ranged attribute. Entries
// come back raw; rendering them is the LDAP items' business (ldapitem.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/platform/ldap.h"

namespace halvarine::agent {

struct ldapRawAttr {
  std::string Name;  // with its options ("member;range=0-1499")
  std::vector<std::string> Vals;
};
struct ldapRawEntry {
  std::string DN;
  std::vector<ldapRawAttr> Attrs;
};

// The one server control the agent sends: the security-descriptor flags, not critical.
inline constexpr std::string_view kSDFlagsOID = "1.2.840.113556.1.4.801";
// Owner, group and DACL; the SACL alone.
inline const std::string kSDFlagsOwnerGroupDACL{"\x30\x03\x02\x01\x07", 5};
inline const std::string kSDFlagsSACL{"\x30\x03\x02\x01\x08", 5};

inline constexpr int64_t kLdapPageMost = 500, kLdapEmptyPagesMost = 10;
inline constexpr int kLdapTimeLimitS = 60;

struct ldapSearchResult {
  std::vector<ldapRawEntry> entries;
  bool limited = false;  // the size limit (search) or the maximum (paged search) cut it
};

struct ldapChunk {
  std::string name;  // as returned; "" when the entry no longer carries the attribute
  std::vector<std::string> vals;
};

class ldapConn {
 public:
  ldapConn() = default;
  explicit ldapConn(::ldap* handle) : ld(handle) {}
  ldapConn(ldapConn&& o) noexcept : ld(std::exchange(o.ld, nullptr)) {}
  ldapConn& operator=(ldapConn&& o) noexcept {
    if (this != &o) {
      close();
      ld = std::exchange(o.ld, nullptr);
    }
    return *this;
  }
  ldapConn(const ldapConn&) = delete;
  ldapConn& operator=(const ldapConn&) = delete;
  ~ldapConn() { close(); }

  // Unbinds once; a second call does nothing.
  void close();
  // "defaultNC", "configNC", "rootNC", "schemaNC" and "dc", each "" when the rootDSE lacks it.
  base::Result<std::map<std::string, std::string>> rootDSE();
  base::Result<ldapSearchResult> search(const std::string& base, int scope, const std::string& filter,
                                        const std::vector<std::string>& attrs, int sizeLimit);
  // At most maxEntries entries (limited when there were more, or the server's limit cut them); a
  // non-empty control value sends the security-descriptor flags control with it.
  base::Result<ldapSearchResult> pagedSearch(const base::context& ctx, const std::string& base, int scope,
                                             std::string filter, const std::vector<std::string>& attrs,
                                             int64_t maxEntries, std::string_view control);
  // The values of attr from index first on, of the entry at dn.
  base::Result<ldapChunk> rangeChunk(const std::string& dn, const std::string& attr, int64_t first);
  std::vector<ldapRawEntry> readEntries(::ldapmsg* res);

  ::ldap* ld = nullptr;
};

// Opens, sets the options and binds (Negotiate, the process's own account); an empty server lets
// the locator find a domain controller of the host's domain.
base::Result<ldapConn> ldapConnect(std::string_view server);

// One page as the page function gives it.
struct ldapPage {
  std::vector<ldapRawEntry> entries;
  bool end = false;          // the search has ended
  bool sizeLimited = false;  // the server's size limit ended it
};
using ldapPageFn = std::function<base::Result<ldapPage>(int64_t wanted)>;
// Pages until the end, the server's limit or more than maxEntries (cut to maxEntries, limited);
// ten empty pages in a row without the end are an error.
base::Result<ldapSearchResult> ldapCollectPages(const base::context& ctx, int64_t maxEntries, const ldapPageFn& page);

struct ldapRange {
  std::string name;   // without its range option, the other options kept
  int64_t last = -1;  // the chunk's last index; -1 for the final chunk or none
  bool ranged = false;
};
ldapRange ldapRangeOf(std::string_view name);

}  // namespace halvarine::agent
