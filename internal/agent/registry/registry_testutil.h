// What the registry readers' tests share: a registry item, the process token's user as SYSTEM and
// a privilege token of the test's own, both undone when the test ends.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/files/filehost_testutil.h"
#include "internal/platform/privileges.h"
#include "internal/platform/token.h"

namespace halvarine::agent::testutil {

// An item of that kind (publisher "kyv", instance "web-01") over the keys.
inline planItem registryItem(std::string kind, std::vector<std::string> keys) {
  planItem it = metaItem("reg-1", {});
  it.kind = std::move(kind);
  it.source->kind = "registry";
  it.source->keys = std::move(keys);
  return it;
}

// The agent as LocalSystem, with the privileges of a fake token.
class systemToken {
 public:
  explicit systemToken(std::shared_ptr<platform::Token> privileges = platform::fakeToken::withNames({})) {
    platform::setTokenUserForTest(
        base::Result<platform::tokenUser>(platform::tokenUser{platform::kLocalSystemSID, "NT AUTHORITY", "SYSTEM"}));
    platform::setProcessToken(std::move(privileges));
  }
  ~systemToken() {
    platform::setProcessToken(nullptr);
    platform::setTokenUserForTest(std::nullopt);
  }
  systemToken(const systemToken&) = delete;
  systemToken& operator=(const systemToken&) = delete;
};

}  // namespace halvarine::agent::testutil
