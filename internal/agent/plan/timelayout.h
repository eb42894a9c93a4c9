// Time layouts of log lines in the reference-moment notation (Monday, 2 January 2006, 15:04:05,
// zone MST at -07:00), and the check that admits a log reader's time_format: a known name, or a
// layout that reads back what it writes and holds a date or time element.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::agent {

// The parts of a time as a layout writes and reads them, in the time's own zone.
struct layoutTime {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset = 0;    // seconds east of UTC
  std::string zone;  // the abbreviation, "" when only an offset is known
};

std::string formatLayout(std::string_view layout, const layoutTime& t);
base::Result<layoutTime> parseLayout(std::string_view layout, std::string_view value);

// The layout of a time_format: a named format's layout, or the text itself when it passes.
base::Result<std::string> lineTimeLayout(std::string_view timeFormat);

}  // namespace halvarine::agent
