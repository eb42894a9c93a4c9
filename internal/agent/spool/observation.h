// The observation record "kyv.observation.v2": its members and parts, how it is written as one
// JSON line, and the sealing that derives `read` and `coverage` just before a record leaves its
// sensor; with the book of failed reads in a row, and the record's identifiers and time texts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/mask/engine.h"

namespace halvarine::agent {

inline constexpr std::string_view kObsSchema = "kyv.observation.v2";
inline constexpr std::string_view kMaskPolicy = "kyv-mask@1";

struct sourceV2 {
  std::string kind;
  std::string pack;
  int64_t packVersion = 0;
  std::string watchPoint;
  std::string sourceRef;
  std::string probeId;
  std::string taskId;
  std::string taskKind;
};

struct subjectV2 {
  std::string instanceKey, path, principal, resource, channel;
  bool empty() const {
    return instanceKey.empty() && path.empty() && principal.empty() && resource.empty() && channel.empty();
  }
};

struct windowV2 {
  std::string from, to;
};

struct limitV2 {
  std::string kind;
  int64_t limit = 0;
  int64_t seen = 0;
};

struct readV2 {
  int64_t durationMs = 0;
  int64_t waitedMs = 0;
  std::string outcome;
  std::vector<limitV2> limits;
  std::string reader;
  int64_t failures = 0;
};

struct coverageV2 {
  std::optional<bool> complete;
  std::optional<int64_t> expected;  // reserved
  std::optional<int64_t> observed;  // reserved
  std::string detail;               // reserved
};

// Whether a file's raw content changed since the last reading, as the revision book answers.
enum class rawChange { absent, no, yes, unknown };

struct observedFile {
  std::string path;
  std::string realPath;
  std::string requestedAs;
  std::string status;
  std::string reasonCode;
  std::string fileClass;
  std::string fileClassReason;  // reserved
  int64_t sourceRevision = 0;
  rawChange rawChanged = rawChange::absent;
  std::string encoding;
  std::string maskCoverage;
  int64_t bytes = 0;
  bool truncated = false;  // reserved
  std::string content;
  std::string contentSHA256;
  std::optional<boost::json::object> summary;   // free-form: written with sorted member names
  std::optional<boost::json::object> metadata;  // a fixed record: written in its own member order
};

struct observationV2 {
  std::string schema;
  std::string obsId;
  std::string captureId;  // reserved
  std::string nodeKey;
  std::string tenantId;
  int64_t planVersion = 0;
  std::string planItem;
  sourceV2 source;
  std::optional<subjectV2> subject;
  std::string collectedAt;
  std::string confirmedAt;
  std::string readBatchAt;
  std::optional<windowV2> window;
  std::string status;
  std::string reasonCode;
  std::optional<coverageV2> coverage;
  std::optional<readV2> read;
  std::string maskPolicyVersion;
  std::string knownDefaultVersion;  // reserved
  int64_t reuseKeyVersion = 0;
  std::vector<observedFile> files;
  std::optional<boost::json::value> data;  // absent until a sensor sets it
  std::vector<mask::Summary> masked;
  std::vector<std::string> maskWarning;
  std::vector<std::string> errors;
  bool raw = false;
  std::string requestedBy;
  std::string maskRulesVersion;
  int64_t seq = 0;
  std::string digest;
};

// ---- writing ----

// JSON text pieces in the record's form: every U+0000 and every byte that is not part of valid
// UTF-8 becomes U+FFFD, so a line stays valid JSON whatever the host gave; numbers as Go writes
// them. A value that cannot be written (a number that is not finite) clears `ok`.
struct jsonWriter {
  std::string out;
  bool ok = true;
  // Books keep U+0000 (their keys join names with it) as the escape \u0000.
  bool keepNul = false;

  void text(std::string_view s);
  void key(std::string_view k);  // "k": (with the comma before it when needed)
  void integer(int64_t v);
  void boolean(bool b) { out += b ? "true" : "false"; }
  void number(const boost::json::value& v);
  // sorted: the members of every object inside are written in ascending byte order of their
  // names (free-form data); otherwise in their own order (fixed records).
  void value(const boost::json::value& v, bool sorted);
  void open(char c) {
    out += c;
    first = true;
  }
  void close(char c) {
    out += c;
    first = false;
  }
  void comma() {
    if (!first) out += ',';
    first = false;
  }

  bool first = true;
};

// The bytes jsonWriter::text writes for s, quotes included, counted without writing them (a zero
// byte counted as its longest form): what a text adds to a line before the line is made.
size_t jsonTextBytes(std::string_view s);

// The written text of one JSON number ("0" for every kind of zero but -0).
std::string numberText(const boost::json::value& v);

// The record as one JSON line (without line end), members in their fixed order, left out as the
// record's rules say. Fails only for a value that JSON cannot carry.
base::Result<std::string> encodeObservation(const observationV2& o);
// The same, with o.masked already written as `masked` (each entry as writeSummary writes it,
// followed by a comma): the line holds that text in their place.
base::Result<std::string> encodeObservation(const observationV2& o, std::string_view masked);
void writeObservation(jsonWriter& w, const observationV2& o, const std::string_view* masked = nullptr);
void writeFile(jsonWriter& w, const observedFile& f);
// A masked entry as mask::summaryJSON gives it, members in the same order, written straight into
// the line: an observation of many files holds thousands of them.
void writeSummary(jsonWriter& w, const mask::Summary& s);

// ---- identifiers and times ----

// Random bytes from OpenSSL's source or, should that fail, the system's: an identifier or a key is
// never empty or made up, and the agent does not end over it.
void randomBytes(void* out, size_t n);
// Random bytes for identifiers, from the same source, drawn a block at a time.
void idBytes(unsigned char* out, size_t n);
// A random version-4 identifier, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string newUUID();
// UTC, whole seconds (the fraction dropped), literal Z: "2026-03-01T08:05:09Z".
std::string tsOf(base::Time t);
inline std::string nowTS(base::clockSource& clock) { return tsOf(clock.now()); }

// ---- the read-health book ----

inline constexpr size_t kReadHealthKeys = 20'000;

class readHealth {
 public:
  // Records one reading; answers the run of failures, 0 when it did not fail.
  int64_t note(const std::string& key, bool failed);
  // How many keys have a run of failures, and the longest run.
  std::pair<int64_t, int64_t> failing();

 private:
  base::Mutex mu_;
  std::map<std::string, int64_t> fails_ GUARDED_BY(mu_);
};

// ---- sealing ----

// Fills `read` and `coverage` of the record from the limits met, the start time (none: no
// duration) and the wait; tells the read-health book about readings of plan items.
void seal(observationV2& o, const std::vector<limitV2>& limits, std::optional<base::Time> started,
          base::duration waited, base::Time now, readHealth* health);

std::string readOutcome(const observationV2& o);
// Whether a data object holds a result: yes, no, or no answer.
std::optional<bool> resultFound(const boost::json::object& data);
// Whether a value counts as empty at the given depth; a null pointer is an absent value.
bool emptyValue(const boost::json::value* v, int depth);

}  // namespace halvarine::agent
