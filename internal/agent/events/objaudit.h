// "object_audit" items: whether chosen files and folders, registry keys and directory objects are
// audited. Each object's audit list is read through a saclReader (the Windows one reads files and
// keys by the security API and directory objects through the directory's LDAP connection) and
// summarised by summarizeAudit; one observation a run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/events/auditacl.h"
#include "internal/agent/events/eventhost.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/grant/grant.h"

namespace halvarine::agent {

inline constexpr size_t kAuditPathsMost = 16, kAuditObjectsMost = 256, kAuditErrorsMost = 16;

// The readers' word that the object does not exist; it never reaches an observation.
const base::Error& errObjectMissing();
// The error a permission failure wraps ("permission denied"; base::isPermission holds).
const base::Error& errPermission();

struct directorySACL {
  std::string base;  // the base with its placeholders resolved
  std::vector<auditACE> entries;
  std::string reason;  // a reason code that ends the run, with err
  std::optional<base::Error> err;
};

class saclReader {
 public:
  virtual ~saclReader() = default;
  virtual directorySACL directory(const base::context& ctx, const std::string& base) = 0;
  virtual base::Result<std::vector<auditACE>> file(const std::string& path) = 0;
  virtual base::Result<std::vector<auditACE>> registry(const std::string& key) = 0;
};

// The Windows readers; directory objects only on a host of a domain (its name given).
class winSACLReader final : public saclReader {
 public:
  explicit winSACLReader(std::string domain) : domain_(std::move(domain)) {}
  directorySACL directory(const base::context& ctx, const std::string& base) override;
  base::Result<std::vector<auditACE>> file(const std::string& path) override;
  base::Result<std::vector<auditACE>> registry(const std::string& key) override;

 private:
  std::string domain_;
};

// The audit list of a file (type 1) or a registry key (type 4) by its object name.
base::Result<std::vector<auditACE>> namedSACL(const std::string& name, int objectType);
// Windows errors 2 and 3 as errObjectMissing, 5 and 1314 as a permission error wrapping them.
base::Error saclError(const base::Error& err);
// The account name of a SID text, "" when the SID names no account; the agent's trustee namer.
std::string accountNameOfSID(std::string_view sid);

void runObjectAuditWith(eventHost& h, const base::context& ctx, saclReader& reader, const planItem& item,
                        const grant::Set& grants);
// Enables the security privilege (once a process) and runs with the Windows readers.
void runObjectAudit(eventHost& h, const base::context& ctx, const planItem& item, const grant::Set& grants);

}  // namespace halvarine::agent
