// The intake of osquery's output: a result line becomes one "osquery" observation bound to the plan
// item that asked for it, a status line one "osquery_health" observation once the coalescer lets
// it through, and a snapshot query that ran out of time an "osquery" observation that says so.
// Result lines are read as a stream of tokens: rows past the limit are parsed and dropped
// unbuilt, and a snapshot that names itself first stops being read at the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/osquery/osqhost.h"
#include "internal/agent/plan/rowmask.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

// Rows kept of one list of a result line: one more than are reported, so a cut shows.
inline constexpr size_t kOsqueryDecodeRows = 10'001;
inline constexpr size_t kHealthKeys = 512;
inline constexpr base::duration kHealthQuiet = std::chrono::seconds(600);

struct osqueryDiff {
  std::vector<resultRow> added, removed;
};

struct osqueryResult {
  std::string Name, Action, Error;
  std::vector<resultRow> Snapshot;
  std::optional<osqueryDiff> DiffResults;
  std::optional<resultRow> Columns;
};

// One result line, at most maxRows rows a list.
base::Result<osqueryResult> decodeResult(std::string_view line, size_t maxRows);

struct osqueryStatus {
  std::string severity, file, line, message;
  bool isObject = false;
};
osqueryStatus parseOsqueryStatus(std::string_view line);

std::string healthKey(std::string_view severity, std::string_view file, std::string_view line,
                      std::string_view message);

// Repeated status messages within 600 s are counted, not emitted; at most 512 keys are kept.
class healthCoalescer {
 public:
  struct verdict {
    bool emit = false;
    int64_t repeats = 0;
  };
  verdict admit(const std::string& key, base::Time now) EXCLUDES(mu_);
  size_t size() EXCLUDES(mu_);

 private:
  struct healthSeen {
    base::Time sent;
    int64_t repeats = 0;
  };
  base::Mutex mu_;
  std::map<std::string, healthSeen> seen_ GUARDED_BY(mu_);
};

// The host's account lockout settings, as NetUserModalsGet gives them at level 3.
struct lockoutPolicy {
  uint32_t duration = 0;  // seconds; 0xFFFFFFFF: until an administrator unlocks
  uint32_t observationWindow = 0;
  uint32_t threshold = 0;
};
using lockoutReader = std::function<base::Result<lockoutPolicy>()>;

std::string lockoutDurationMin(uint32_t seconds);
// Adds lockout_duration_min to every row; a failed read costs the column and a warning.
void addLockoutDuration(std::vector<resultRow>& rows, const lockoutReader& reader, base::logger& log);
bool readsSecurityProfile(const planItem& item);
// Reads the policy through the platform's NetUserModalsGet.
base::Result<lockoutPolicy> readLockoutPolicy();

// The Go form of a duration: 1m0s, 1m30s, 2h0m0s, 1.5s, 300ms.
std::string goDuration(base::duration d);

class osqueryIntake {
 public:
  explicit osqueryIntake(osqueryHost& host, lockoutReader reader = readLockoutPolicy)
      : host_(host), reader_(std::move(reader)) {}
  // The supervisor's Emit: kind "result" or "status"; any other kind is ignored.
  void osqueryLine(std::string_view kind, std::string_view line);
  // The supervisor's TimedOut.
  void osqueryTimedOut(const std::string& name, base::duration timeout, base::duration nextRun);
  void osqueryResultObs(std::string_view line);

 private:
  void statusObs(std::string_view line);
  // The builder of a result, bound to the item of a "wp:" name that the plan holds.
  std::optional<obsBuilder> begin(const std::string& name, bool takeBatch, std::optional<planItem>& item);

  osqueryHost& host_;
  lockoutReader reader_;
  healthCoalescer health_;
};

}  // namespace halvarine::agent
