// Stands for the Windows authorization API (Authz) and the local-group API (NetLocalGroup*): resource managers, client
// contexts made from a SID with the groups the "members" file lists it in, added SIDs, MAXIMUM_ALLOWED access checks
// by accessCheck (secdesc.h), and the local groups of principals.h. Tests make calls fail (failAuthzCall) and count
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/principals.h"

namespace halvarine::platform {

// AUTHZ_RESOURCE_MANAGER_HANDLE and AUTHZ_CLIENT_CONTEXT_HANDLE; 0 is none.
using authzHandle = uint64_t;

inline constexpr uint32_t AUTHZ_RM_FLAG_NO_AUDIT = 0x1;
inline constexpr uint32_t AUTHZ_SKIP_TOKEN_GROUPS = 0x2;
// AUTHZ_CONTEXT_INFORMATION_CLASS AuthzContextInfoGroupsSids.
inline constexpr uint32_t AuthzContextInfoGroupsSids = 2;
// SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED, and SE_GROUP_ENABLED alone.
inline constexpr uint32_t kGroupEnabledAttributes = 0x7, kGroupEnabled = 0x4;
inline constexpr uint32_t ERROR_SUCCESS = 0, ERROR_ACCESS_DENIED = 5, NERR_GroupNotFound = 2220;

struct sidAndAttributes {
  securityId sid;
  uint32_t attributes = kGroupEnabledAttributes;
};

// AUTHZ_ACCESS_REQUEST.
struct authzAccessRequest {
  uint32_t desiredAccess = 0;
  const securityId* principalSelfSid = nullptr;
  const void* objectTypeList = nullptr;
  uint32_t objectTypeListLength = 0;
  const void* optionalArguments = nullptr;
};

// AUTHZ_ACCESS_REPLY: one result, its granted mask and its error code written where they point.
struct authzAccessReply {
  uint32_t resultListLength = 1;
  uint32_t* grantedAccessMask = nullptr;
  uint32_t* saclEvaluationResults = nullptr;
  uint32_t* error = nullptr;
};

base::Result<authzHandle> AuthzInitializeResourceManager(uint32_t flags, std::string_view name);
// A client context for the SID: its groups are those the "members" file lists it in (all enabled), none with
// AUTHZ_SKIP_TOKEN_GROUPS. An unknown resource manager is EINVAL.
base::Result<authzHandle> AuthzInitializeContextFromSid(uint32_t flags, const securityId& sid, authzHandle rm);
// A new context holding the old one's SIDs and these (restricted SIDs are not modelled).
base::Result<authzHandle> AuthzAddSidsToContext(authzHandle ctx, const std::vector<sidAndAttributes>& sids);
// The buffer protocol of AuthzGetInformationFromContext: *sizeRequired is always set; a buffer
// smaller than that fails with errInsufficientBuffer (registry.h). AuthzContextInfoGroupsSids is
// laid out as a 32-bit group count, then per group its 32-bit attributes and its binary SID.
base::Status AuthzGetInformationFromContext(authzHandle ctx, uint32_t infoClass, uint32_t bufferSize,
                                            uint32_t* sizeRequired, uint8_t* buffer);
// Weighs the context's SIDs (the user and every enabled group) against a self-relative
// descriptor, generic rights mapped by the file mapping; the reply's error is 0, or 5 when
// nothing (MAXIMUM_ALLOWED) or not all that was asked is granted, the mask then 0 for a request
// of specific rights. A malformed descriptor or reply fails the call.
base::Status AuthzAccessCheck(uint32_t flags, authzHandle ctx, const authzAccessRequest& request,
                              const void* auditEvent, std::string_view securityDescriptor, authzAccessReply& reply);
base::Status AuthzFreeContext(authzHandle ctx);

// LOCALGROUP_INFO_0 and LOCALGROUP_MEMBERS_INFO_2.
struct localGroupInfo0 {
  std::string name;
};
struct localGroupMembersInfo2 {
  std::optional<securityId> sid;
  sidType sidUsage = sidType::unknown;
  std::string domainAndName;  // "DOMAIN\name"; the SID's text when no account maps it
};
// Both answer a NET_API_STATUS: 0, or NERR_GroupNotFound for a name that is no local group.
uint32_t NetLocalGroupEnum(std::vector<localGroupInfo0>& out);
uint32_t NetLocalGroupGetMembers(std::string_view group, std::vector<localGroupMembersInfo2>& out);

// The calls a test can make fail or count.
enum class authzCall {
  initializeResourceManager,
  initializeContextFromSid,
  addSidsToContext,
  getInformationFromContext,
  accessCheck,
  netLocalGroupEnum,
  netLocalGroupGetMembers,
};
// The next `times` calls of that kind fail (a negative count: every one until cleared): Authz
// calls with ENOMEM and the system's text, the NetLocalGroup calls with ERROR_ACCESS_DENIED.
void failAuthzCall(authzCall call, int times = -1);
void clearAuthzFaults();
// How many calls of that kind were made, and how many client contexts are not yet freed.
uint64_t authzCallCount(authzCall call);
size_t authzLiveContexts();

}  // namespace halvarine::platform
