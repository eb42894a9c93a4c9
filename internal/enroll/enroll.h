// Enrolment: enrolment links, the centre's pin learnt on first contact, the bootstrap document, the
// challenge, the signed enrolment core, and the pending enrolment in pending.json asked about until an
// administrator decides. Keeps no state in memory; every request is pinned to one pin.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/store/store.h"

namespace halvarine::enroll {

// The host of the maker's web enrolment links (https://<host>/e#...).
std::string linkHost();
void setLinkHost(std::string host);

struct Payload {
  std::string ProfileURL, Code, Pin, Tenant, Origin;
  bool Agent = false;
  bool Authenticator = false;
  std::string path(std::string_view suffix) const;
};

struct Bootstrap {
  std::string tenant_id, org_name, profile_id, profile_url, admission;
  std::vector<store::Pin> pins;
};

struct Challenge {
  std::string challenge, expires_at, server_time, tenant_id, user, profile_id;
  bool hardware_preferred = false;
};

struct DeviceFacts {
  std::string Model, Manufacturer, OSName, OSVersion, Hostname, Label;
  bool TPMPresent = false;
  std::string Kind;
  std::map<std::string, std::string> HardwareID;
};

struct PendingState {
  std::string device_id, key_id, key_ref, key_type;
  bool hw_key = false;
  std::string origin, pin, profile_url, since;
};

struct Result {
  std::string DeviceID, KeyID;
  bool Attested = false;
  std::string SecurityLevel, ProfileID;
  int64_t ProfileVersion = 0;
};

// An administrator's refusal.
struct RejectedError {
  std::string State, Reason;
  int64_t RetryAfter = 0;
  // "enrolment <state>" and ": <reason>" when there is one.
  std::string Error() const;
  base::duration Wait() const;
  // The error value that carries this refusal (asRejected gets it back).
  base::Error asError() const;
};
std::optional<RejectedError> asRejected(const base::Error& err);

const base::Error& errWaitingApproval();  // "waiting for administrator approval"
const base::Error& errRecordGone();       // "enrolment record no longer exists on the server"

base::Result<Payload> Parse(std::string_view link);
base::Result<std::string> TOFUPin(const base::context& ctx, std::string_view origin);
base::Result<Bootstrap> FetchBootstrap(const base::context& ctx, std::string_view origin, std::string_view pin);
// Fails only when no token is given and no random enrolment code can be made.
base::Result<Payload> AgentPayload(const Bootstrap& b, std::string_view origin, std::string_view token,
                                   std::string_view pin);
base::Result<Challenge> Start(const base::context& ctx, const Payload& p);
base::Result<Result> Confirm(const base::context& ctx, base::logger& log, const std::string& dataDir, const Payload& p,
                             const Challenge& ch, const std::string& version, const DeviceFacts& facts);
std::optional<PendingState> LoadPending(const std::string& dataDir);
void ClearPending(const std::string& dataDir);
base::Status savePending(const std::string& dataDir, const PendingState& st);
base::Result<Result> Poll(const base::context& ctx, base::logger& log, const std::string& dataDir,
                          const PendingState& st);

// The enrolment core's compact JSON, members in name order (exposed for its tests).
std::string buildCore(const Payload& p, const Challenge& ch, std::string_view keyType, bool hw, std::string_view spki,
                      const std::string& version, const DeviceFacts& f, base::Time now);

}  // namespace halvarine::enroll
