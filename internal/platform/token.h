// The user of the process token with its account name (TokenUser, LookupAccountSid): uid 0 is LocalSystem (S-1-5-18),
// any other uid S-1-22-1-<uid>; and the SIDs of the token that access checks weigh. Tests replace the user with
// setTokenUserForTest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/principals.h"

namespace halvarine::platform {

inline constexpr const char* kLocalSystemSID = "S-1-5-18";

struct tokenUser {
  std::string sid;
  std::string domain;  // empty when the lookup failed
  std::string name;
};

// The process token's user with its account looked up.
base::Result<tokenUser> processTokenUser();
// The SIDs an access check of the process token weighs (its user and groups, TokenGroups): the
// user, the built-in Administrators when the user is LocalSystem or one of them, Everyone and
// Authenticated Users. Only Everyone when the user cannot be read.
std::vector<securityId> processTokenSids();
// Replaces what processTokenUser answers (nullopt: the real token again).
void setTokenUserForTest(std::optional<base::Result<tokenUser>> u);

}  // namespace halvarine::platform
