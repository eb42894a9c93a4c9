// The user of the process's token and its account name (GetTokenInformation TokenUser,
// LookupAccountSid). On Linux uid 0 is LocalSystem (S-1-5-18) and any other uid the host user
// S-1-22-1-<uid>; tests swap the answer with setTokenUserForTest.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace halvarine::platform {

inline constexpr const char* localSystemSID = "S-1-5-18";

struct TokenUser {
  std::string sid;
  std::string domain;  // empty when the lookup failed
  std::string name;
};

// The process token's user with its account looked up.
base::Result<TokenUser> processTokenUser();
// Replaces what processTokenUser answers (nullopt: the real token again).
void setTokenUserForTest(std::optional<base::Result<TokenUser>> u);

}  // namespace halvarine::platform
