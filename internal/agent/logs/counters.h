// What a log reader item derives from its lines besides the lines: named fields taken by the
// item's expression, counters over the matching lines (grouped by a value when asked), the window
// of time they cover, a line's time read in the item's time layout, and, for access logs, the
// summary of status classes, busiest clients and failing paths.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <re2/re2.h>

#include "internal/accesslog/accesslog.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/clock.h"

namespace halvarine::agent {

// The masking state's Cell (column name, value) and Blob (text), bound to the observation.
using cellMasker = std::function<std::string(std::string_view column, std::string_view value)>;
using textMasker = std::function<std::string(std::string_view text)>;

inline constexpr size_t kCounterValuesMost = 500;
inline constexpr size_t kCounterValuesShown = 20;
inline constexpr size_t kCounterValueBytes = 1024;

struct logCounter {
  planCount def;
  std::unique_ptr<re2::RE2> re;  // none when def.regex is empty
  int64_t n = 0;
  std::optional<std::map<std::string, int64_t>> by;  // present only when def.by is set
  int64_t other = 0;
};

class logCounters {
 public:
  // item: the item's own compiled expression, none when it has none.
  logCounters(const std::vector<planCount>& counts, const re2::RE2* item);
  // One matching line; record: its parsed access-log record, or none.
  void add(std::string_view line, const accesslog::Record* record);
  boost::json::array result(const cellMasker& cell) const;

 private:
  std::vector<logCounter> counters_;
  const re2::RE2* item_;
};

// none when counts is empty.
std::unique_ptr<logCounters> newLogCounters(const std::vector<planCount>& counts, const re2::RE2* item);

inline constexpr size_t kLineFieldsMost = 16;
inline constexpr size_t kLineFieldBytes = 1024;

// The named groups of the item's expression over the masked line, else over the raw line with
// each value masked; none when neither matches or the expression has no named group.
std::optional<std::map<std::string, std::string>> lineFields(const re2::RE2* re, std::string_view masked,
                                                             std::string_view raw, const cellMasker& cell);

// The window the counters of a run cover: from the previous run's start ("" on the first) to this
// run's start, which the window file keeps for the next.
boost::json::object logWindow(std::string_view path, base::Time start);

struct kv {
  std::string key;
  int64_t count = 0;
  std::vector<std::string> sample_queries;
};
std::vector<kv> topN(const std::map<std::string, int64_t>& counts, size_t n);

class accessSummary {
 public:
  void add(const accesslog::Record& r);
  boost::json::object finish(const textMasker& blob) const;

 private:
  int64_t total_ = 0;
  std::map<std::string, int64_t> byClass_;
  std::map<std::string, int64_t> sources_;
  std::map<std::string, int64_t> failures_;
  std::map<std::string, std::vector<std::string>> samples_;
};

// The time at the start of a line in the layout (lineTimeLayout); none when it does not read.
// A time without a zone is the host's local time; one without a year takes the run's, less one
// when that puts it more than a day after the run's start.
std::optional<base::Time> lineTime(std::string_view layout, std::string_view line, base::Time start);

}  // namespace halvarine::agent
