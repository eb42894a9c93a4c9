/*
 * Works out who the process runs as from its effective uid, unless a test has stored an override,
 * which wins while it is set. The SID list is built from that same answer, so an override changes
 * both.
 */
#include "internal/platform/token.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>

#include "internal/base/mutex.h"

namespace halvarine::platform {
namespace {
base::Mutex mu;
std::optional<base::Result<tokenUser>> override GUARDED_BY(mu);
}  // namespace

base::Result<tokenUser> processTokenUser() {
  {
    base::mutexLock g(mu);
    if (override) return *override;
  }
  uid_t uid = ::geteuid();
  if (uid == 0) return tokenUser{kLocalSystemSID, "NT AUTHORITY", "SYSTEM"};
  // The SID needs no lookup: uid 1000 gives S-1-22-1-1000, and both names stay empty when the
  // passwd lookup fails.
  tokenUser u{"S-1-22-1-" + std::to_string(uid), "", ""};
  passwd pw{}, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    u.domain = host;
    u.name = pw.pw_name;
  }
  return u;
}

std::vector<securityId> processTokenSids() {
  std::vector<securityId> out;
  if (auto u = processTokenUser()) {
    if (auto sid = securityId::parse(u->sid)) {
      out.push_back(*sid);
      if (u->sid == kLocalSystemSID || memberOfAdministrators(*sid)) out.push_back(wellknown::administrators());
      out.push_back(wellknown::everyone());
      out.push_back(wellknown::authenticatedUsers());
      return out;
    }
  }
  // Reached when the user is an error or its SID does not parse.
  out.push_back(wellknown::everyone());
  return out;
}

void setTokenUserForTest(std::optional<base::Result<tokenUser>> u) {
  base::mutexLock g(mu);
  override = std::move(u);
}

}  // namespace halvarine::platform
