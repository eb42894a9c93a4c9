// The host's advanced audit policy as auditpol.exe reports it: the reader, its rows and digest,
// the watch that reports changes (also to the event-log collector's audit coverage, which takes
// only this header), and the Security events that each subcategory must be audited for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

// One subcategory's setting; the JSON keys are guid, name, setting, success, failure.
struct auditSetting {
  std::string GUID;  // upper-cased, with its braces
  std::string Name;
  std::string Setting;
  bool Success = false;
  bool Failure = false;

  bool operator==(const auditSetting&) const = default;
};
// By GUID.
using auditPolicyMap = std::map<std::string, auditSetting>;

// The setting's JSON object (the audit coverage's observation holds the policy as GUID to this).
boost::json::object auditSettingJSON(const auditSetting& s);

// Runs "<system folder>\auditpol.exe /get /category:* /r" as the agent's own child, within 20 s
// of ctx, and parses its report.
base::Result<auditPolicyMap> auditPolicy(const base::context& ctx);
// The CSV report; a quoting error fails it whole, records too short or without a braced GUID are
// passed over.
base::Result<auditPolicyMap> parseAuditpolCSV(std::string_view text);
// One row per subcategory in GUID order: subcategory, guid, setting, success, failure ("1"/"0").
std::vector<std::map<std::string, std::string>> auditPolicyRows(const auditPolicyMap& policy);
// Only the two flags of each GUID count: "<GUID>=<true|false>/<true|false>;" in GUID order.
std::string auditPolicyDigest(const auditPolicyMap& policy);

// The reasons a watch reports with.
inline constexpr std::string_view kAuditReasonStart = "start", kAuditReasonInterval = "interval",
                                  kAuditReasonChanged = "changed", kAuditReasonEvent = "event_4719";

// Watches the policy: a forced report at start and every `every`, a report when the `poll`
// reading or a kick's reading differs from the last digest. Given whole by its caller.
struct auditPolicyWatch {
  base::duration every{};
  base::duration poll{};
  base::wakeSignal* kick = nullptr;  // early looks; none: no kicks
  std::function<base::Result<auditPolicyMap>(const base::context&)> read;
  // (policy, none, reason) for a reported reading; (none, error, reason) for a forced one that failed.
  std::function<void(const auditPolicyMap*, const base::Error*, std::string_view reason)> report;

  // Blocks until ctx ends; waits on ctx's clock.
  void run(const base::context& ctx) const;
};

// The subcategory GUID a Security event needs audited; "" for one that needs none (1102);
// none for an event outside the table.
std::optional<std::string_view> auditSubcategoryOfEvent(int64_t eventId);
// The table itself (48 events).
const std::map<int64_t, std::string_view>& auditSubcategoryTable();

// For event 4719 of the channel "Security" (any case) a signal into the one-slot kick, never
// waiting; a signal that finds one pending is dropped. Answers whether the event was one.
bool noteAuditPolicyEvent(base::wakeSignal& kick, std::string_view channel, int64_t eventId);

}  // namespace halvarine::agent
