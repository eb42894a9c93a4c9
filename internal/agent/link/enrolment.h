// The enrolment driver (stored record, pending enrolment, link or configured server), the host facts
// sent to the centre, the collection profile with its fetch, checks and application, the health
// document and the channel in use; and the server link's group of the Agent's state.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/agent/core/metrics.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/profilesig.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/devkey/devkey.h"
#include "internal/enroll/enroll.h"
#include "internal/store/store.h"

namespace halvarine::agent {

struct Agent;

// The collection profile, schema "kyv.collection-profile.v1".
struct profileDoc {
  std::string schema;
  int64_t version = 0;
  std::string osquery;   // raw JSON
  std::string eventlog;  // raw JSON, empty when absent
  struct {
    int64_t interval_s = 0;
    std::vector<std::string> extra_counters;
  } metrics;
  struct packKey {
    std::string key_id, publisher, public_key;
  };
  std::vector<packKey> pack_keys;
  struct planKey {
    std::string key_id, public_key;
    bool operator==(const planKey&) const = default;
  };
  std::vector<planKey> plan_keys;
  std::vector<std::string> publisher_grants;  // raw JSON each
  struct {
    int64_t buffer_max_mb = 0, flush_interval_s = 0, poll_interval_s = 0;
    std::string ext_min_version, channel;
  } kyv;
};
base::Result<profileDoc> parseProfileDoc(std::string_view doc);

// The server link's fields of the Agent.
struct linkState {
  base::Mutex devMu;
  std::optional<store::Device> device GUARDED_BY(devMu);  // the enrolment record once enrolled
  std::shared_ptr<devkey::Key> key GUARDED_BY(devMu);
  addrGroup addr;

  // One applyProfile at a time; the node state's lock is taken inside it.
  base::Mutex applyMu;
  std::atomic<std::shared_ptr<const profileDoc>> profile;
  std::atomic<std::shared_ptr<const profileSigResult>> sig;
  std::atomic<std::shared_ptr<const std::string>> profileRefusal;
  std::string grantFingerprint GUARDED_BY(applyMu);

  // The change of channel is logged with the proxy of the address in use, read inside it.
  base::Mutex chanMu ACQUIRED_BEFORE(addr.addrMu);
  std::string channel GUARDED_BY(chanMu);
};

// The largest stored or fetched collection profile.
inline constexpr size_t kProfileMax = 4 * 1024 * 1024;

// A state file read whole, none when missing, unreadable or over limit bytes.
std::optional<std::string> readStateFile(const std::string& path, size_t limit);

base::Status ensureEnrolled(Agent& a, const base::context& ctx);
base::Status enrolledNow(Agent& a, const enroll::Result& r);
enroll::DeviceFacts deviceFacts();
std::map<std::string, std::string> hardwareID();
struct osFactsRecord {
  std::string osName, osVersion, model, manufacturer;
};
osFactsRecord osFacts();
std::string smbiosUUID();
std::string domainName();

using profileReport = std::function<void(const std::string& state, const std::string& detail, int64_t version)>;
void fetchProfile(Agent& a, const base::context& ctx, int64_t version, const profileReport& report);
std::string explainProfileRefusal(int64_t version, const base::Error& err);
base::Status applyProfile(Agent& a, std::string_view doc, bool fromFetch);
std::string healthBody(Agent& a);
void setChannel(Agent& a, const std::string& mode);

// The enrolled start-up's identity steps: device key, stored device profile and its check, addresses.
base::Status openIdentity(Agent& a, const base::context& ctx);

// The device id and tenant id of the enrolment record in use; empty before enrolment.
std::string deviceIdOf(Agent& a);
std::string tenantIdOf(Agent& a);
// The device key once the identity is open; null before.
std::shared_ptr<devkey::Key> deviceKeyOf(Agent& a);

}  // namespace halvarine::agent
