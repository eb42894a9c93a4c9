// Times written and read by a layout in the reference-moment notation (Monday, 2 January 2006,
// 15:04:05, zone MST at -07:00), as log lines carry them: the time_format of a log reader and the
// time fields of access logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::base {

// The parts of a time as a layout writes and reads them, in the time's own zone.
struct layoutTime {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset = 0;      // seconds east of UTC
  std::string zone;    // the abbreviation, "" when only an offset is known
  bool zoned = false;  // the text read named a zone or an offset
};

std::string formatLayout(std::string_view layout, const layoutTime& t);
Result<layoutTime> parseLayout(std::string_view layout, std::string_view value);

}  // namespace halvarine::base
