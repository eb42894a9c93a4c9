// The user of the process token with its account name (TokenUser, LookupAccountSid): uid 0 is LocalSystem (S-1-5-18),
// any other uid S-1-22-1-<uid>. Tests replace the answer with setTokenUserForTest.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace halvarine::platform {

inline constexpr const char* kLocalSystemSID = "S-1-5-18";

struct tokenUser {
  std::string sid;
  std::string domain;  // empty when the lookup failed
  std::string name;
};

// The process token's user with its account looked up.
base::Result<tokenUser> processTokenUser();
// Replaces what processTokenUser answers (nullopt: the real token again).
void setTokenUserForTest(std::optional<base::Result<tokenUser>> u);

}  // namespace halvarine::platform
