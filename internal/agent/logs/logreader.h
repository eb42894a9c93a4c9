// The log reader item: at each run, what each of its files gained since the last run (across
// rotations and restarts, positions.h), masked line by line, filtered, parsed in the item's log
// syntax and counted (counters.h), shipped as one "log_reader" observation. Read and watch tasks
// run it under the item id "task/<task id>", so their positions stay apart from the plan's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/ctx.h"
#include "internal/grant/grant.h"

namespace halvarine::agent {

inline constexpr int64_t kLogRecordsDefault = 200;
inline constexpr int64_t kLogRecordsMost = 1000;
inline constexpr size_t kW3CFieldsMost = 16;
inline constexpr int64_t kLogReadMost = int64_t{8} << 20;
inline constexpr size_t kLogLineShipped = 16384;
inline constexpr int kGuessesPerRun = 20;
inline constexpr size_t kItemRegexMost = 512;
inline constexpr int kW3CHeaderLines = 5000;

struct logParams {
  std::vector<std::string> paths;
  std::string family;  // "plain", "w3c" or "access"
  std::string regex;
  int64_t maxRecords = kLogRecordsDefault;
  size_t w3cFieldsMost = kW3CFieldsMost;
  std::string dialect;  // of the access family: "apache", "nginx", "tomcat" or "iis"
  std::string logFormat;
  std::optional<predicate> where;
  bool summary = false;
  std::string timeLayout;  // "" without time_format
  std::vector<planCount> counts;
};

logParams logParamsOf(const planItem& item);

// One run of the item: exactly one observation.
void runLogReader(fileHost& host, const base::context& ctx, const planItem& item, const grant::Set& grants);

// The names of the last "#Fields:" line among the first 5000 lines from the file's position; the
// file is put back at its start.
std::vector<std::string> w3cFields(int fd);
std::string decodeUTF16LE(std::string_view bytes);
// The words of s between ASCII white space.
std::vector<std::string> splitBlank(std::string_view s);
std::vector<std::string> uniqueStrings(std::vector<std::string> v);

}  // namespace halvarine::agent
