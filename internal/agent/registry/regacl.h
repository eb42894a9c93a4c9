// The security of registry keys: the owner, the entries of the discretionary access list (DACL)
// and of the audit list (SACL), each entry one aclRow; and the "registry_acl" item, which reports
// them for the keys it names in one observation per run. The readers keep no state and may be
// called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

// KEY_READ | KEY_WOW64_64KEY: a key is opened only to learn whether it exists and may be read.
inline constexpr uint32_t kRegistryACLAccess = 0x20119;

// One access-control entry as reported. AuditType is set in SACL rows only.
struct aclRow {
  std::string Trustee;  // "DOMAIN\name", the name alone, or the SID's text when no account maps it
  std::string SID;
  std::string Type;    // DACL: "allow", "deny", "audit"; SACL: "audit"; else "other:<type>"
  std::string Rights;  // as rightsOf names the mask
  std::string Mask;    // "0x%08x"
  bool Inherited = false;
  bool InheritOnly = false;
  bool CanWrite = false;  // DACL: an allow entry whose mask writes; SACL: the mask names a writing right
  std::string AuditType;  // "both", "success", "failure" or "none"
};

// The rows of the DACL of a key by any registry path regObjectName takes; a missing or null DACL
// gives the one row of Everyone with full control.
base::Result<std::vector<aclRow>> registryACLEntries(std::string_view path);
// The rows of the SACL, read with the security privilege enabled; none without a SACL.
base::Result<std::vector<aclRow>> registrySACLEntries(std::string_view path);
// The owner's account name; empty when it cannot be read.
std::string registryOwner(std::string_view path);

// One run of a "registry_acl" item; the context is not consulted: a run always goes to its end.
void runRegistryACL(fileHost& host, const base::context& ctx, const planItem& item);

}  // namespace halvarine::agent
