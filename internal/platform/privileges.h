// Token privileges by Windows name over Linux capabilities (libcap): held = permitted, enabled = effective, removed =
// dropped. Tests install a fakeToken with setProcessToken, so enabling and removing run without root.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::platform {

struct privilegeLuid {
  uint32_t low = 0;
  int32_t high = 0;
  bool operator==(const privilegeLuid&) const = default;
};

struct privilegeInfo {
  std::string name;
  privilegeLuid luid;
  bool enabled = false;
};

// LookupPrivilegeValue / LookupPrivilegeName over the system's fixed table
// (SeSecurityPrivilege is 8, SeBackupPrivilege 17, ...). Unknown: ENOENT (ERROR_NO_SUCH_PRIVILEGE).
base::Result<privilegeLuid> lookupPrivilegeValue(std::string_view name);
base::Result<std::string> lookupPrivilegeName(privilegeLuid luid);

// The Linux capability a privilege stands for, nullopt for those the process holds without
// one (SeChangeNotifyPrivilege and the like). SeSecurityPrivilege is CAP_AUDIT_CONTROL (audit
// configuration), SeBackupPrivilege CAP_DAC_READ_SEARCH, SeRestorePrivilege CAP_DAC_OVERRIDE,
// SeTakeOwnershipPrivilege CAP_CHOWN, SeDebugPrivilege CAP_SYS_PTRACE, SeTcbPrivilege CAP_SYS_ADMIN.
std::optional<int> capabilityOf(std::string_view privilege);

// An access token's privileges (GetTokenInformation(TokenPrivileges), AdjustTokenPrivileges).
class Token {
 public:
  virtual ~Token() = default;
  virtual base::Result<std::vector<privilegeInfo>> privileges() = 0;
  // Enables or disables a held privilege; ERROR_NOT_ALL_ASSIGNED (EPERM) when it is not held.
  virtual base::Status enable(privilegeLuid luid, bool on) = 0;
  // SE_PRIVILEGE_REMOVED: the privilege is gone for the life of the token.
  virtual base::Status remove(privilegeLuid luid) = 0;
};

// An in-memory token: holds the privileges it is given and records nothing else.
class fakeToken : public Token {
 public:
  explicit fakeToken(std::vector<privilegeInfo> held = {});
  // Convenience: privileges by name, all disabled unless listed in enabled.
  static std::shared_ptr<fakeToken> withNames(std::vector<std::string> held, std::vector<std::string> enabled = {});
  base::Result<std::vector<privilegeInfo>> privileges() override;
  base::Status enable(privilegeLuid luid, bool on) override;
  base::Status remove(privilegeLuid luid) override;
  // Every enable and remove fails with this error while it is set (opening also fails).
  void failWith(std::optional<base::Error> err);
  std::optional<base::Error> failure() const;
  bool enabled(std::string_view name) const;
  bool held(std::string_view name) const;

 private:
  mutable base::Mutex mu_;
  std::vector<privilegeInfo> held_ GUARDED_BY(mu_);
  std::optional<base::Error> fail_ GUARDED_BY(mu_);
};

// OpenProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY): the installed token, else the one
// over the process's capabilities.
base::Result<std::shared_ptr<Token>> openProcessToken();
// Installs a token for the process (tests); nullptr restores the capability token.
void setProcessToken(std::shared_ptr<Token> token);
// Whether SeSecurityPrivilege is enabled in the process token (reading a SACL needs it).
bool securityPrivilegeEnabled();

}  // namespace halvarine::platform
