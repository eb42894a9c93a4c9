/*
 * Links the database probes to the agent's secret store: account details go out through one call,
 * refused logins come back through the other.
 */
#include "internal/agent/core/dbaccounts.h"

#include "internal/agent/link/secrets.h"

namespace halvarine::agent {

namespace {

struct storeAccounts final : dbAccountSource {
  base::Result<dbAccount> account(std::string_view name) override {
    auto store = secretStoreInUse();
    // No store in use is not an error: the caller gets a default account. Errors come from the
    // store alone.
    if (!store) return dbAccount{};
    auto a = store->account(name);
    if (!a) return base::fail(a.error());
    return dbAccount{std::move(a->user), std::move(a->password), a->found};
  }
  void noteRefused(std::string_view name) override {
    if (auto store = secretStoreInUse()) store->noteRefused(name);
  }
};

}  // namespace

std::shared_ptr<dbAccountSource> secretStoreAccounts() { return std::make_shared<storeAccounts>(); }

}  // namespace halvarine::agent
