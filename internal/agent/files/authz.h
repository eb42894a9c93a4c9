// The authorization engine of the effective-access sensors: which rights a principal would be granted on an object,
// without logging it on. One resource manager, one lock over every use of the Authz handles, and a cache of client
// contexts keyed by the principal text as the plan item writes it, each built with the groups a real logon of that
// principal would carry. The agent's file service holds the one engine of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/files/accesseval.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/platform/authz.h"
#include "internal/platform/principals.h"

namespace halvarine::agent {

// The cause of every failure to resolve a principal text: callers tell "not_found" by it.
const base::Error& errPrincipalUnresolved();

// One cache entry.
struct authzPrincipal {
  platform::authzHandle ctx = 0;   // 0 when building failed
  std::string sid;                 // "S-1-5-18"
  std::string domain;              // of the account lookup; empty when it failed
  std::vector<std::string> added;  // SIDs added to the context, sorted
  std::set<std::string> held;      // the principal's own SID and every group SID of the context
  std::optional<base::Error> err;  // every use of the entry fails with it
  base::Time at{};
  base::duration ttl{};
};

inline constexpr base::duration kPrincipalTTL = std::chrono::minutes(10);
inline constexpr base::duration kFailedContextTTL = std::chrono::hours(1);

// The 34 well-known account names (lower case) and their SIDs, in table order.
const std::vector<std::pair<std::string, std::string>>& wellKnownPrincipals();
// A SID text (trimmed, upper-cased) or a well-known name, also without its authority prefix.
std::optional<std::string> canonicalPrincipalSID(std::string_view text);

struct resolvedPrincipal {
  platform::securityId sid;
  std::string domain;
};
// The SID of a principal text; failures wrap errPrincipalUnresolved as "principal %q: ...".
base::Result<resolvedPrincipal> principalSID(std::string_view text);

bool serviceLikeSID(std::string_view sid);
bool groupPrincipal(std::string_view sid, platform::sidType use, bool lookedUp);
std::vector<std::string> implicitGroupSIDs(std::string_view sid);
// Group SID text to the SID texts of its members.
using localGroupMap = std::map<std::string, std::vector<std::string>>;
base::Result<localGroupMap> localGroupMemberSIDs();
// The SIDs a real logon would carry that the context lacks: implicit groups, then the local groups
// that hold the principal or a SID already held (one level), sorted.
std::vector<std::string> missingGroupSIDs(std::string_view sid, const std::vector<std::string>& held,
                                          const localGroupMap& groups, bool groupLike);

base::Result<std::vector<std::string>> authzContextGroups(platform::authzHandle ctx);
struct builtContext {
  platform::authzHandle ctx = 0;
  std::vector<std::string> added;
};
base::Result<builtContext> authzContextForSID(platform::authzHandle rm, const platform::securityId& sid);
// Never fails: a failure is kept in the entry's err (a context failure for an hour).
authzPrincipal newAuthzPrincipal(platform::authzHandle rm, std::string_view text);

// One MAXIMUM_ALLOWED check of a context against a self-relative descriptor; reply 0 and 5 both
// answer the mask.
base::Result<uint32_t> authzCheck(platform::authzHandle ctx, std::string_view selfRelative);

struct accessGrant {
  uint32_t mask = 0;
  std::string domain;
  std::vector<std::string> added;
};

class authzEngine {
 public:
  explicit authzEngine(base::clockSource& clock) : clock_(clock) {}
  authzEngine(const authzEngine&) = delete;
  authzEngine& operator=(const authzEngine&) = delete;

  // Runs fn with the principal's entry under the engine's lock; the entry's failure without
  // calling fn, or fn's result.
  base::Status withAuthz(std::string_view principal, const std::function<base::Status(const authzPrincipal&)>& fn)
      EXCLUDES(mu_);
  // The file form: the descriptor (owner, group, DACL) read before the lock through the object's
  // handle (without one, through an attribute-only open of its path), then one check.
  base::Result<accessGrant> effectiveAccess(std::string_view principal, const accessObject& object) EXCLUDES(mu_);

 private:
  base::clockSource& clock_;
  base::Mutex mu_;
  platform::authzHandle rm_ GUARDED_BY(mu_) = 0;
  std::map<std::string, authzPrincipal, std::less<>> cache_ GUARDED_BY(mu_);
};

}  // namespace halvarine::agent
