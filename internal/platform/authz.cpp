/*
 * Answers Windows-style Authz and local group calls inside the process, with handles that are
 * plain numbers in one locked table. A caller makes a resource manager, builds a context for a
 * SID, may derive a wider context from it, checks access against a security descriptor and frees
 * each context it was given. Group data comes from localGroups() and memberships(), read while the
 * lock is not held. Calls that can be made to fail count themselves and use up a planted fault
 * before they look at their handles.
 */
#include "internal/platform/authz.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/registry.h"
#include "internal/platform/secdesc.h"

namespace halvarine::platform {

namespace {

// The user is kept apart from the groups because it always takes part in an access check, while a
// group does so only if its attributes enable it.
struct clientContext {
  securityId user;
  std::vector<sidAndAttributes> groups;
};

// Sizes the arrays below from the last enumerator, so a call added after it in the enum has to be
// named here instead, or its index would run past their end.
constexpr size_t kCalls = size_t(authzCall::netLocalGroupGetMembers) + 1;

// The process's Authz objects. A leaf lock: nothing is called while it is held.
struct authzState {
  base::Mutex mu;
  // One counter serves managers and contexts and does not go back on a free, so a freed handle is
  // unknown instead of naming something newer.
  authzHandle next GUARDED_BY(mu) = 1;
  std::set<authzHandle> managers GUARDED_BY(mu);
  std::map<authzHandle, clientContext> contexts GUARDED_BY(mu);
  // Per call: 0 is no fault, a positive number is how many calls still fail, and a negative one
  // fails every call until it is changed.
  std::array<int, kCalls> faults GUARDED_BY(mu){};
  std::array<uint64_t, kCalls> calls GUARDED_BY(mu){};
};

authzState& state() {
  static authzState s;
  return s;
}

// Counts the call and answers whether a fault makes it fail.
bool faulted(authzState& s, authzCall c) REQUIRES(s.mu) {
  size_t i = size_t(c);
  // Failed calls are counted too. With a fault of 2 the next two calls fail and the third goes
  // through; -1 is not counted down.
  ++s.calls[i];
  if (s.faults[i] == 0) return false;
  if (s.faults[i] > 0) --s.faults[i];
  return true;
}

base::Error errNoMemory() {
  return base::Error::sys(ENOMEM, "Not enough memory resources are available to process this command.");
}
base::Error errInvalidHandle() { return base::Error::sys(EINVAL, "The handle is invalid."); }

bool holds(const std::vector<securityId>& sids, const securityId& s) {
  return std::find(sids.begin(), sids.end(), s) != sids.end();
}

}  // namespace

base::Result<authzHandle> AuthzInitializeResourceManager(uint32_t, std::string_view) {
  authzState& s = state();
  base::mutexLock g(s.mu);
  if (faulted(s, authzCall::initializeResourceManager)) return base::fail(errNoMemory());
  authzHandle h = s.next++;
  s.managers.insert(h);
  return h;
}

// The context gets the groups whose membership pairs name this SID itself; what those groups
// belong to is not followed here. With AUTHZ_SKIP_TOKEN_GROUPS it holds the user alone.
base::Result<authzHandle> AuthzInitializeContextFromSid(uint32_t flags, const securityId& sid, authzHandle rm) {
  // The file is read before the lock is taken: the lock stays a leaf.
  std::vector<std::pair<securityId, securityId>> member;
  if (!(flags & AUTHZ_SKIP_TOKEN_GROUPS)) member = memberships();
  authzState& s = state();
  base::mutexLock g(s.mu);
  if (faulted(s, authzCall::initializeContextFromSid)) return base::fail(errNoMemory());
  if (!s.managers.contains(rm)) return base::fail(errInvalidHandle());
  clientContext c{sid, {}};
  for (const auto& [group, m] : member) {
    if (m != sid) continue;
    // A pair that occurs twice adds its group once.
    bool seen =
        std::any_of(c.groups.begin(), c.groups.end(), [&](const sidAndAttributes& x) { return x.sid == group; });
    if (!seen) c.groups.push_back({group, kGroupEnabledAttributes});
  }
  authzHandle h = s.next++;
  s.contexts.emplace(h, std::move(c));
  return h;
}

// Leaves the given context as it was and returns a second one with the added SIDs, so both have to
// be freed. Repeated SIDs are kept here; the access check skips them.
base::Result<authzHandle> AuthzAddSidsToContext(authzHandle ctx, const std::vector<sidAndAttributes>& sids) {
  authzState& s = state();
  base::mutexLock g(s.mu);
  if (faulted(s, authzCall::addSidsToContext)) return base::fail(errNoMemory());
  auto it = s.contexts.find(ctx);
  if (it == s.contexts.end()) return base::fail(errInvalidHandle());
  clientContext c = it->second;
  c.groups.insert(c.groups.end(), sids.begin(), sids.end());
  authzHandle h = s.next++;
  s.contexts.emplace(h, std::move(c));
  return h;
}

// Meant to be called twice: without a buffer to learn the size, then with one. The size stays
// right in between, because a context does not change once made. The data is a count, then each
// group's attributes and SID bytes with no padding: one group with a 16-byte SID takes 4 + 4 + 16
// = 24 bytes.
base::Status AuthzGetInformationFromContext(authzHandle ctx, uint32_t infoClass, uint32_t bufferSize,
                                            uint32_t* sizeRequired, uint8_t* buffer) {
  authzState& s = state();
  base::mutexLock g(s.mu);
  if (faulted(s, authzCall::getInformationFromContext)) return base::fail(errNoMemory());
  auto it = s.contexts.find(ctx);
  if (it == s.contexts.end()) return base::fail(errInvalidHandle());
  if (infoClass != AuthzContextInfoGroupsSids || !sizeRequired)
    return base::fail(base::Error::sys(EINVAL, "The parameter is incorrect."));
  std::string out;
  // Low byte first, so 7 is written as 07 00 00 00.
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put32(uint32_t(it->second.groups.size()));
  for (const auto& grp : it->second.groups) {
    put32(grp.attributes);
    out += grp.sid.bytes();
  }
  *sizeRequired = uint32_t(out.size());
  // The required size is already set at this point, so a caller whose buffer is too small learns
  // what to allocate.
  if (!buffer || bufferSize < out.size()) return base::fail(errInsufficientBuffer());
  std::copy(out.begin(), out.end(), buffer);
  return base::ok();
}

// The returned status tells only whether the check could be made. A denial is a successful call
// with ERROR_ACCESS_DENIED in the reply.
base::Status AuthzAccessCheck(uint32_t, authzHandle ctx, const authzAccessRequest& request, const void*,
                              std::string_view securityDescriptor, authzAccessReply& reply) {
  // The SIDs are copied out under the lock, so the descriptor is parsed and evaluated without it.
  std::vector<securityId> sids;
  {
    authzState& s = state();
    base::mutexLock g(s.mu);
    if (faulted(s, authzCall::accessCheck)) return base::fail(errNoMemory());
    auto it = s.contexts.find(ctx);
    if (it == s.contexts.end()) return base::fail(errInvalidHandle());
    sids.push_back(it->second.user);
    for (const auto& grp : it->second.groups)
      if ((grp.attributes & kGroupEnabled) && !holds(sids, grp.sid)) sids.push_back(grp.sid);
  }
  if (reply.resultListLength != 1 || !reply.grantedAccessMask || !reply.error)
    return base::fail(base::Error::sys(EINVAL, "The parameter is incorrect."));
  auto sd = fromSelfRelative(securityDescriptor);
  if (!sd) return base::fail(base::Error::sys(EINVAL, "The security descriptor structure is invalid."));
  uint32_t desired = request.desiredAccess;
  uint32_t granted = accessCheck(*sd, sids, desired);
  bool maximum = (desired & kMaximumAllowed) != 0;
  // Generic rights become file rights before the comparison. The maximum-allowed bit is removed
  // because it is a way of asking, not a right that can be granted.
  uint32_t want = mapGenericMask(desired & ~kMaximumAllowed, kFileGenericMapping);
  // An ordinary request needs every bit: wanting 0x3 with 0x1 granted is denied, and the reply's
  // mask is 0. A maximum-allowed request succeeds with whatever was granted, unless that is
  // nothing.
  if (maximum ? granted == 0 : (granted & want) != want) {
    *reply.grantedAccessMask = maximum ? granted : 0;
    *reply.error = ERROR_ACCESS_DENIED;
  } else {
    *reply.grantedAccessMask = granted;
    *reply.error = ERROR_SUCCESS;
  }
  if (reply.saclEvaluationResults) *reply.saclEvaluationResults = 0;
  return base::ok();
}

// A second free of the same handle fails. Contexts derived from this one stay valid, since they
// hold their own copy.
base::Status AuthzFreeContext(authzHandle ctx) {
  authzState& s = state();
  base::mutexLock g(s.mu);
  if (s.contexts.erase(ctx) == 0) return base::fail(errInvalidHandle());
  return base::ok();
}

uint32_t NetLocalGroupEnum(std::vector<localGroupInfo0>& out) {
  {
    authzState& s = state();
    base::mutexLock g(s.mu);
    if (faulted(s, authzCall::netLocalGroupEnum)) return ERROR_ACCESS_DENIED;
  }
  // Cleared only after the fault check, so a failed call leaves the caller's list untouched.
  out.clear();
  for (auto& grp : localGroups()) out.push_back({std::move(grp.name)});
  return ERROR_SUCCESS;
}

uint32_t NetLocalGroupGetMembers(std::string_view group, std::vector<localGroupMembersInfo2>& out) {
  {
    authzState& s = state();
    base::mutexLock g(s.mu);
    if (faulted(s, authzCall::netLocalGroupGetMembers)) return ERROR_ACCESS_DENIED;
  }
  // Group names match without regard to case. The SID found is what the membership pairs are
  // compared with, as they carry no names.
  std::optional<securityId> sid;
  for (auto& grp : localGroups())
    if (base::equalFold(grp.name, group)) sid = std::move(grp.sid);
  if (!sid) return NERR_GroupNotFound;
  out.clear();
  for (const auto& [g, member] : memberships()) {
    if (g != *sid) continue;
    // A member whose SID resolves to no account stays in the list, with unknown usage and the
    // SID's text as its name.
    localGroupMembersInfo2 m{member, sidType::unknown, member.str()};
    if (auto acct = lookupAccountSid(member)) {
      m.sidUsage = acct->type;
      m.domainAndName = acct->domain.empty() ? acct->name : acct->domain + "\\" + acct->name;
    }
    out.push_back(std::move(m));
  }
  return ERROR_SUCCESS;
}

// Replaces what was set before instead of adding to it: 3 followed by 1 leaves one failure, and 0
// removes the fault.
void failAuthzCall(authzCall call, int times) {
  authzState& s = state();
  base::mutexLock g(s.mu);
  s.faults[size_t(call)] = times;
}

// Only the faults are reset; the call counts go on.
void clearAuthzFaults() {
  authzState& s = state();
  base::mutexLock g(s.mu);
  s.faults.fill(0);
}

uint64_t authzCallCount(authzCall call) {
  authzState& s = state();
  base::mutexLock g(s.mu);
  return s.calls[size_t(call)];
}

// Contexts made and not yet freed, derived ones included. Comparing the number before and after
// some work shows whether it freed all it made.
size_t authzLiveContexts() {
  authzState& s = state();
  base::mutexLock g(s.mu);
  return s.contexts.size();
}

}  // namespace halvarine::platform
