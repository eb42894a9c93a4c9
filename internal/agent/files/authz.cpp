/*
 * Works out the access a principal has to a file by asking the Windows Authz API for the maximum
 * allowed. authzEngine::effectiveAccess reads the file's security descriptor, then goes through
 * withAuthz, which finds or builds the principal's context and runs the check on it. Building one
 * turns the text into a SID, makes a context from it and adds groups the context lacks, taken from
 * fixed rules and the machine's local groups. mu_ guards the resource manager and the cached
 * contexts, and stays held while a context is in use.
 */
#include "internal/agent/files/authz.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/files/fileops.h"
#include "internal/platform/fs.h"
#include "internal/base/bytes.h"
#include "internal/base/text.h"
#include "internal/platform/registry.h"
#include "internal/platform/secdesc.h"

namespace halvarine::agent {

namespace pf = platform;

namespace {

constexpr uint32_t kAddedAttributes = 7;  // mandatory, enabled by default, enabled

// At least two numbers must follow S-1, so S-1-1-0 matches and S-1-5 does not. The S has to be a
// capital, which is why the caller converts the text first.
const RE2& sidPattern() {
  static const RE2 re("^S-1-\\d+(-\\d+)+$");
  return re;
}

bool startsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }

}  // namespace

const base::Error& errPrincipalUnresolved() {
  static const base::Error e("principal unresolved");
  return e;
}

// Names are in lower case and carry their authority, because canonicalPrincipalSID compares them
// with lower-cased text; an entry with a capital letter would not be found.
const std::vector<std::pair<std::string, std::string>>& wellKnownPrincipals() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"everyone", "S-1-1-0"},
      {"creator owner", "S-1-3-0"},
      {"creator group", "S-1-3-1"},
      {"owner rights", "S-1-3-4"},
      {"nt authority\\network", "S-1-5-2"},
      {"nt authority\\batch", "S-1-5-3"},
      {"nt authority\\interactive", "S-1-5-4"},
      {"nt authority\\service", "S-1-5-6"},
      {"nt authority\\anonymous logon", "S-1-5-7"},
      {"nt authority\\authenticated users", "S-1-5-11"},
      {"nt authority\\this organization", "S-1-5-15"},
      {"nt authority\\system", "S-1-5-18"},
      {"nt authority\\local service", "S-1-5-19"},
      {"nt authority\\network service", "S-1-5-20"},
      {"builtin\\administrators", "S-1-5-32-544"},
      {"builtin\\users", "S-1-5-32-545"},
      {"builtin\\guests", "S-1-5-32-546"},
      {"builtin\\power users", "S-1-5-32-547"},
      {"builtin\\account operators", "S-1-5-32-548"},
      {"builtin\\server operators", "S-1-5-32-549"},
      {"builtin\\print operators", "S-1-5-32-550"},
      {"builtin\\backup operators", "S-1-5-32-551"},
      {"builtin\\replicator", "S-1-5-32-552"},
      {"builtin\\remote desktop users", "S-1-5-32-555"},
      {"builtin\\network configuration operators", "S-1-5-32-556"},
      {"builtin\\performance monitor users", "S-1-5-32-558"},
      {"builtin\\performance log users", "S-1-5-32-559"},
      {"builtin\\distributed com users", "S-1-5-32-562"},
      {"builtin\\iis_iusrs", "S-1-5-32-568"},
      {"builtin\\cryptographic operators", "S-1-5-32-569"},
      {"builtin\\event log readers", "S-1-5-32-573"},
      {"builtin\\hyper-v administrators", "S-1-5-32-578"},
      {"builtin\\remote management users", "S-1-5-32-580"},
      {"application package authority\\all application packages", "S-1-15-2-1"},
  };
  return table;
}

std::optional<std::string> canonicalPrincipalSID(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  std::string upper = base::toUpper(t);
  if (RE2::FullMatch(upper, sidPattern())) return upper;
  std::string lower = base::toLower(t);
  auto find = [](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, sid] : wellKnownPrincipals())
      if (n == name) return sid;
    return std::nullopt;
  };
  if (auto hit = find(lower)) return hit;
  if (lower.find('\\') != std::string::npos) return std::nullopt;
  for (std::string_view authority : {"builtin\\", "nt authority\\", "application package authority\\"})
    if (auto hit = find(std::string(authority) + lower)) return hit;
  return std::nullopt;
}

// The domain comes from a reverse lookup and stays empty when that fails, so a well-formed SID
// without an account still resolves. Failures carry errPrincipalUnresolved beneath the message.
base::Result<resolvedPrincipal> principalSID(std::string_view text) {
  auto unresolved = [&](const base::Error& e) {
    return base::fail(
        base::Error(fmt::format("principal {}: {}", base::goQuote(text), e.text()), errPrincipalUnresolved()));
  };
  if (auto canonical = canonicalPrincipalSID(text)) {
    auto sid = pf::securityId::parse(*canonical);
    if (!sid) return unresolved(sid.error());
    resolvedPrincipal r{*sid, ""};
    if (auto acct = pf::lookupAccountSid(*sid)) r.domain = acct->domain;
    return r;
  }
  auto sid = pf::lookupAccountName(text);
  if (!sid) return unresolved(sid.error());
  resolvedPrincipal r{*sid, ""};
  if (auto acct = pf::lookupAccountSid(*sid)) r.domain = acct->domain;
  return r;
}

// Besides Local Service and Network Service these are the ranges of service SIDs (80), IIS
// application pools (82) and virtual machines (83). The closing hyphen in each prefix keeps longer
// numbers, such as 800, from matching.
bool serviceLikeSID(std::string_view sid) {
  return sid == "S-1-5-19" || sid == "S-1-5-20" || startsWith(sid, "S-1-5-80-") || startsWith(sid, "S-1-5-82-") ||
         startsWith(sid, "S-1-5-83-");
}

bool groupPrincipal(std::string_view sid, pf::sidType use, bool lookedUp) {
  // Comes before the lookup's answer, because Windows reports accounts such as SYSTEM as
  // well-known groups, and they would then be treated as groups.
  if (sid == "S-1-5-7" || sid == "S-1-5-18" || sid == "S-1-5-19" || sid == "S-1-5-20" || serviceLikeSID(sid))
    return false;
  if (lookedUp) return use == pf::sidType::group || use == pf::sidType::alias || use == pf::sidType::wellKnownGroup;
  // Without a lookup result the SID alone decides: the BUILTIN domain and a few fixed SIDs count
  // as groups, anything else as an account.
  if (startsWith(sid, "S-1-5-32-")) return true;
  for (std::string_view g : {"S-1-1-0", "S-1-5-11", "S-1-5-6", "S-1-5-4", "S-1-5-2", "S-1-5-3", "S-1-5-14", "S-1-5-15"})
    if (sid == g) return true;
  return false;
}

// Anonymous and SYSTEM get none. An application pool SID, S-1-5-82-..., gets five: Everyone,
// Authenticated Users, Service, Users and IIS_IUSRS.
std::vector<std::string> implicitGroupSIDs(std::string_view sid) {
  if (sid == "S-1-5-7" || sid == "S-1-5-18") return {};
  std::vector<std::string> out{"S-1-1-0", "S-1-5-11"};
  if (serviceLikeSID(sid)) {
    out.emplace_back("S-1-5-6");
    out.emplace_back("S-1-5-32-545");
    if (startsWith(sid, "S-1-5-82-")) out.emplace_back("S-1-5-32-568");
  }
  return out;
}

// Returns, sorted, the implied groups that are not held yet and the local groups reached through a
// held or implied SID. For a user with nothing held and a Users group that lists S-1-5-11, the
// result is S-1-1-0, S-1-5-11 and S-1-5-32-545. A SID without candidates gets no local groups
// either.
std::vector<std::string> missingGroupSIDs(std::string_view sid, const std::vector<std::string>& held,
                                          const localGroupMap& groups, bool groupLike) {
  std::vector<std::string> candidates = groupLike ? std::vector<std::string>{"S-1-1-0"} : implicitGroupSIDs(sid);
  std::vector<std::string> out;
  if (candidates.empty()) return out;
  std::set<std::string, std::less<>> have(held.begin(), held.end());
  have.emplace(sid);
  for (auto& c : candidates)
    if (have.insert(c).second) out.push_back(c);
  // Runs after the candidates have joined the set, so that membership through them counts. A group
  // found here is not added to the set, so the result does not depend on the order of the map.
  for (const auto& [group, members] : groups) {
    if (have.contains(group)) continue;
    if (std::any_of(members.begin(), members.end(), [&](const std::string& m) { return have.contains(m); }))
      out.push_back(group);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Keyed by SID, as missingGroupSIDs compares SIDs. A group whose name or members cannot be read is
// left out; only a failed enumeration fails the whole call.
base::Result<localGroupMap> localGroupMemberSIDs() {
  std::vector<pf::localGroupInfo0> groups;
  if (uint32_t st = pf::NetLocalGroupEnum(groups); st != 0) return base::fail(fmt::format("NetLocalGroupEnum: {}", st));
  localGroupMap out;
  for (const auto& g : groups) {
    auto sid = pf::lookupAccountName(g.name);
    if (!sid) continue;
    std::vector<pf::localGroupMembersInfo2> members;
    if (pf::NetLocalGroupGetMembers(g.name, members) != 0) continue;
    std::vector<std::string> sids;
    for (const auto& m : members)
      if (m.sid) sids.push_back(m.sid->str());
    out[sid->str()] = std::move(sids);
  }
  return out;
}

base::Result<std::vector<std::string>> authzContextGroups(pf::authzHandle ctx) {
  uint32_t size = 0;
  // The first call has no buffer and only asks for the size, so an insufficient-buffer error is
  // the expected answer.
  auto first = pf::AuthzGetInformationFromContext(ctx, pf::AuthzContextInfoGroupsSids, 0, &size, nullptr);
  if (!first && !first.error().is(pf::errInsufficientBuffer()))
    return base::fail(fmt::format("AuthzGetInformationFromContext: {}", first.error().text()));
  if (size == 0) return std::vector<std::string>{};
  std::string buf(size, '\0');
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  if (auto st = pf::AuthzGetInformationFromContext(ctx, pf::AuthzContextInfoGroupsSids, size, &size, p); !st)
    return base::fail(fmt::format("AuthzGetInformationFromContext: {}", st.error().text()));
  auto u32 = [&](size_t at) { return base::le32(p + at); };
  std::vector<std::string> out;
  if (buf.size() < 4) return out;
  uint32_t count = u32(0);
  size_t at = 4;
  // The buffer holds a 4-byte count, then 4 bytes of attributes and a SID of varying length for
  // each group. S-1-5-32-545 takes 8 + 2 * 4 = 16 bytes, so a first entry moves the offset from 4
  // to 24. The bound on the offset stops the loop even if the count is too high, and an unreadable
  // SID ends it with the groups read so far.
  for (uint32_t i = 0; i < count && at + 4 <= buf.size(); ++i) {
    at += 4;  // the attributes: every group counts, whatever they say
    auto sid = pf::securityId::fromBytes(p + at, buf.size() - at);
    if (!sid) break;
    at += pf::sidLength(p + at, buf.size() - at);
    out.push_back(sid->str());
  }
  return out;
}

// The caller owns the context in the result; on each failure after its creation the context is
// freed here.
base::Result<builtContext> authzContextForSID(pf::authzHandle rm, const pf::securityId& sid) {
  std::string text = sid.str();
  auto acct = pf::lookupAccountSid(sid);
  bool groupLike = groupPrincipal(text, acct ? acct->type : pf::sidType::unknown, acct.has_value());
  // For a group principal the token group evaluation is skipped, and missingGroupSIDs then offers
  // Everyone as the one implied group.
  auto ctx = pf::AuthzInitializeContextFromSid(groupLike ? pf::AUTHZ_SKIP_TOKEN_GROUPS : 0, sid, rm);
  if (!ctx) return base::fail(fmt::format("AuthzInitializeContextFromSid: {}", ctx.error().text()));
  auto groups = authzContextGroups(*ctx);
  if (!groups) {
    (void)pf::AuthzFreeContext(*ctx);
    return base::fail(groups.error());
  }
  auto local = localGroupMemberSIDs();
  // Failing to list the local groups is not fatal: an empty map still lets the implied groups be
  // added.
  std::vector<std::string> add = missingGroupSIDs(text, *groups, local ? *local : localGroupMap{}, groupLike);
  if (add.empty()) return builtContext{*ctx, {}};
  std::vector<pf::sidAndAttributes> sids;
  for (const auto& s : add) {
    auto parsed = pf::securityId::parse(s);
    if (!parsed) {
      (void)pf::AuthzFreeContext(*ctx);
      return base::fail(base::Error(fmt::format("group {}: {}", s, parsed.error().text()), parsed.error()));
    }
    sids.push_back({*parsed, kAddedAttributes});
  }
  // Adding SIDs creates a second context and leaves the first as it was, so the first is freed
  // whether or not this succeeds.
  auto added = pf::AuthzAddSidsToContext(*ctx, sids);
  (void)pf::AuthzFreeContext(*ctx);
  if (!added) return base::fail(fmt::format("AuthzAddSidsToContext: {}", added.error().text()));
  return builtContext{*added, std::move(add)};
}

// Failure is stored in err rather than returned, so that withAuthz can cache it as well. An
// unresolved principal keeps the normal lifetime, while a failed context gets kFailedContextTTL,
// which its message names.
authzPrincipal newAuthzPrincipal(pf::authzHandle rm, std::string_view text) {
  authzPrincipal p;
  p.ttl = kPrincipalTTL;
  auto resolved = principalSID(text);
  if (!resolved) {
    p.err = resolved.error();
    return p;
  }
  auto built = authzContextForSID(rm, resolved->sid);
  if (!built) {
    p.err =
        base::Error(fmt::format("{} (not retried for {})", built.error().text(), base::goDuration(kFailedContextTTL)),
                    built.error());
    p.ttl = kFailedContextTTL;
    return p;
  }
  p.ctx = built->ctx;
  p.sid = resolved->sid.str();
  p.domain = resolved->domain;
  p.added = std::move(built->added);
  p.held.insert(p.sid);
  // Read from the finished context, so the added groups are included; if the read fails, held
  // keeps the principal's own SID alone.
  if (auto groups = authzContextGroups(p.ctx))
    for (auto& g : *groups) p.held.insert(std::move(g));
  return p;
}

base::Result<uint32_t> authzCheck(pf::authzHandle ctx, std::string_view selfRelative) {
  pf::authzAccessRequest request;
  request.desiredAccess = pf::kMaximumAllowed;
  uint32_t granted = 0, error = 0;
  pf::authzAccessReply reply;
  reply.resultListLength = 1;
  reply.grantedAccessMask = &granted;
  reply.error = &error;
  if (auto st = pf::AuthzAccessCheck(0, ctx, request, nullptr, selfRelative, reply); !st)
    return base::fail(fmt::format("AuthzAccessCheck: {}", st.error().text()));
  // Access denied is a verdict, not a failure: the mask, which starts at 0, is returned as the
  // check left it.
  if (error != pf::ERROR_SUCCESS && error != pf::ERROR_ACCESS_DENIED)
    return base::fail(fmt::format("AuthzAccessCheck error {}", error));
  return granted;
}

// fn runs under mu_, so no other call can expire and free the context meanwhile. The principal it
// receives must not be kept after it returns.
base::Status authzEngine::withAuthz(std::string_view principal,
                                    const std::function<base::Status(const authzPrincipal&)>& fn) {
  base::mutexLock g(mu_);
  // A failed creation leaves rm_ at 0, so the next call tries again.
  if (rm_ == 0) {
    auto rm = pf::AuthzInitializeResourceManager(pf::AUTHZ_RM_FLAG_NO_AUDIT, "kyv");
    if (!rm) return base::fail(fmt::format("AuthzInitializeResourceManager: {}", rm.error().text()));
    rm_ = *rm;
    cache_.clear();
  }
  base::Time now = clock_.now();
  auto it = cache_.find(principal);
  // An entry expires when its age reaches its ttl exactly. Entries that hold an error have no
  // context to free.
  if (it != cache_.end() && now - it->second.at >= it->second.ttl) {
    if (it->second.ctx != 0) (void)pf::AuthzFreeContext(it->second.ctx);
    cache_.erase(it);
    it = cache_.end();
  }
  if (it == cache_.end()) {
    authzPrincipal p = newAuthzPrincipal(rm_, principal);
    p.at = now;
    it = cache_.emplace(std::string(principal), std::move(p)).first;
  }
  // A cached failure is given back until its ttl has passed, without another lookup.
  if (it->second.err) return base::fail(*it->second.err);
  return fn(it->second);
}

// A negative fd makes the function open the path itself, and own closes that handle on return; a
// handle from the caller stays open. The descriptor is read before withAuthz, so an unreadable
// file costs no principal lookup.
base::Result<accessGrant> authzEngine::effectiveAccess(std::string_view principal, const accessObject& object) {
  auto failed = [&](const base::Error& e) {
    return base::fail(
        base::Error(fmt::format("security descriptor of {}: {}", base::goQuote(object.path), e.text()), e));
  };
  fileHandle own;
  int fd = object.fd;
  if (fd < 0) {
    auto opened = pf::openForAttributes(object.path, true);
    if (!opened) return failed(opened.error());
    own = fileHandle(*opened);
    fd = own.fd();
  }
  auto sd = pf::fileSecurityByHandle(fd);
  if (!sd) return failed(sd.error());
  std::string selfRelative = pf::toSelfRelative(ownerGroupDacl(*sd));
  accessGrant out;
  // The domain and the added groups are copied inside the callback, while the lock still protects
  // the cache entry.
  auto st = withAuthz(principal, [&](const authzPrincipal& p) -> base::Status {
    auto mask = authzCheck(p.ctx, selfRelative);
    if (!mask) return base::fail(mask.error());
    out = accessGrant{*mask, p.domain, p.added};
    return base::ok();
  });
  if (!st) return base::fail(st.error());
  return out;
}

}  // namespace halvarine::agent
