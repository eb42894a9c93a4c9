// The sensor plan, "kyv.sensor-plan.v2": the centre's statement of what this node collects, its
// items of sixteen kinds with what each reads and when, decoded strictly (unknown members and
// trailing data refused, member names matched exactly), and the checks that decide whether a plan
// can be considered at all. Decoding and the checks are pure and run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "internal/agent/plan/predicate.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace halvarine::grant {
class publisherUse;
}

namespace halvarine::agent {

inline constexpr std::string_view kPlanSchema = "kyv.sensor-plan.v2";
inline constexpr int64_t kShortestIntervalS = 60;

struct taskCore;
struct itemStamp;  // the worker's guard for committing output, made by the plan runner

struct sourceLimits {
  int64_t max_file_bytes = 0;
  int64_t max_files = 0;
};

struct sourcePrivacy {
  bool secret_file = false;
  std::vector<std::string> extra_masks;
};

struct planLDAP {
  std::string base;
  std::string scope;
  std::string filter;
  std::vector<std::string> attributes;
  int64_t max_entries = 0;
  bool decode_sd = false;
};

struct planSource {
  std::string kind;
  std::vector<std::string> paths;
  std::string read;
  bool recursive = false;
  bool list = false;
  std::string after;
  std::vector<std::string> exclude;
  sourceLimits limits;
  sourcePrivacy privacy;
  std::string format;
  std::string log_syntax;
  std::string log_format;
  std::string time_format;
  std::string query;
  std::string probe_id;
  boost::json::object params;
  std::string process_path;
  std::optional<planLDAP> ldap;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::string channel;
  std::vector<int64_t> event_ids;
  std::vector<std::string> providers;
  std::vector<std::string> units;
  std::vector<std::string> identifiers;
  std::optional<int64_t> priority_max;
  std::string transport;
  std::string pattern;
  int64_t max_lines = 0;
  bool presence_only = false;
  int64_t port = 0;
  std::string protocol;
  std::string http_path;
  std::string sni;
  std::string address;
  bool body = false;
  std::string sample;
  std::string socket;
};

struct planSchedule {
  int64_t interval_s = 0;
  bool on_change = false;

  // The time between reads: interval_s, but at least kShortestIntervalS and at most 366 days,
  // bounded before it becomes a duration.
  base::duration interval() const;
};

struct planCount {
  std::string name;
  std::string regex;
  std::string by;
};

struct planFilter {
  std::string regex;
  std::optional<predicate> where;
  std::vector<planCount> count;
};

struct includedFrom {
  std::string item;
  int64_t depth = 0;
};

struct itemQuota {
  int64_t records_per_min = 0;
  int64_t bytes_per_day = 0;
};

struct planItem {
  // ---- the document part ----
  std::string id;
  std::string publisher;
  std::string pack;
  int64_t pack_version = 0;
  std::string watch_point;
  std::string instance_key;
  std::string kind;
  std::string source_ref;
  std::optional<planSource> source;
  planSchedule schedule;
  std::string principal;
  std::vector<std::string> operations;
  std::optional<int64_t> hash_max_bytes;
  std::vector<std::string> actions;
  std::optional<planFilter> filter;
  int64_t max_records = 0;
  bool summary = false;
  std::string template_;  // "template"
  std::optional<includedFrom> included_from;
  std::vector<std::string> read_with;
  std::optional<itemQuota> quota;

  // ---- the run-time part, filled by the agent, never in JSON ----
  int64_t planVersion = 0;
  std::shared_ptr<grant::publisherUse> book;
  std::shared_ptr<itemStamp> stamp;
  base::duration firstSpread{0};
  std::string batchAt;
  std::shared_ptr<taskCore> task;
  base::Time startedAt{};
  base::duration waited{0};

  // The extra masking patterns of the source's privacy; none without a source.
  std::vector<std::string> extraMasks() const;
  // The source's paths with their environment references expanded; none without a source.
  std::vector<std::string> paths() const;
};

struct maskRulesRef {
  int64_t version = 0;
  std::string sha256;
};

struct sensorPlan {
  std::string schema;
  std::string node_key;
  std::string tenant_id;
  int64_t version = 0;
  std::string generated_at;
  std::map<std::string, int64_t> grant_versions;
  std::string mask_policy_min;
  std::vector<planItem> items;
  std::optional<maskRulesRef> mask_rules;
};

// One refused item, as plan acknowledgements carry it.
struct planRejection {
  std::string item;
  std::string publisher;
  std::string reason_code;
  std::string detail;
  bool operator==(const planRejection&) const = default;
};
// Its JSON, publisher and detail left out when empty.
boost::json::object rejectionJSON(const planRejection& r);

// Decodes one item strictly.
base::Status decodeItem(const boost::json::value& v, planItem& it, bool strict = true);

// The most items a plan may hold: a plan of more is refused whole, its items left undecoded.
inline constexpr size_t kMostPlanItems = 1000;

struct parsedPlan {
  sensorPlan plan;
  std::vector<planRejection> rejections;  // the items that did not decode, in item order
  size_t itemsGiven = 0;                  // the items of the document, decoded or not
};
// The plan with the items that decoded, or the error of a document that does not decode as a
// whole. An item whose id is not valid UTF-8 does not decode: it is refused under "#" and its
// index. Beyond kMostPlanItems items, none is decoded.
base::Result<parsedPlan> parsePlan(std::string_view body);

// The plan's version read without the plan's strictness: the integer member "version" of the
// top-level object; 0 when there is none. A body that was cut short (cut) is read as far as it
// goes; otherwise it must be one whole JSON document.
int64_t readPlanVersion(std::string_view body, bool cut = false);

// The whole-plan checks: a reason code and a detail, both empty when the plan passes. tenant is
// the tenant of the enrolment record ("" when the record names none or there is none).
std::pair<std::string, std::string> planReason(const sensorPlan& p, std::string_view nodeKey, std::string_view tenant);

// The number of a "kyv-mask@N" policy; 0 for another name or a number that does not read.
int64_t policyNumber(std::string_view policy);

}  // namespace halvarine::agent
