// The centre's addresses taken from the signed device profile, the address in use with its pinned
// client, the move to the next address and back to the primary, the device-profile refresh and the
// move to another address of the same centre (server change) that keeps the device identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/httpx/pinned.h"
#include "internal/store/store.h"

namespace halvarine::agent {

struct Agent;

struct address {
  std::string base;               // without a trailing "/"
  std::vector<std::string> pins;  // pin strings
  std::string label;
};

// The Agent's address fields. addrMu is a leaf, never held across a request.
struct addrGroup {
  base::Mutex addrMu;
  std::vector<address> addrs GUARDED_BY(addrMu);
  int addrIdx GUARDED_BY(addrMu) = 0;
  int addrTried GUARDED_BY(addrMu) = 0;
  std::string base GUARDED_BY(addrMu);
  std::shared_ptr<httpx::Client> http GUARDED_BY(addrMu);
};

// "another KYV answers": the new address of a server change belongs to another centre.
const base::Error& errOtherServer();

void loadAddresses(Agent& a, const store::SignedProfile& p);
void useAddress(Agent& a, int index);
std::string baseURL(Agent& a);
std::shared_ptr<httpx::Client> client(Agent& a);
int addressCount(Agent& a);
bool onFallback(Agent& a);
std::vector<base::Field> proxyAttr(Agent& a);
bool nextAddress(Agent& a, std::string_view why);
void addressReached(Agent& a);
bool primaryUp(Agent& a, const base::context& ctx);
// Callers hold profMu.
base::Status refreshProfile(Agent& a, const base::context& ctx);
// The refresh of the enrolled start (caller holds profMu): its failure is logged; one that did not
// reach the address in use counts against that address, shows in the status, and the channel
// starts on the next address.
void refreshProfileAtStart(Agent& a, const base::context& ctx);
void confirmProfile(Agent& a, const base::context& ctx, int64_t version);
base::Status applyServerChange(Agent& a, const base::context& ctx, const std::string& server, const std::string& pin);
bool otherKYV(Agent& a, const base::context& ctx, const std::string& server, const std::string& pin);

}  // namespace halvarine::agent
