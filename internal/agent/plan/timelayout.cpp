/*
 * Turns a time format setting into a layout: five names, matched in any letter case, give fixed
 * layouts, and other text is tried as a layout itself by writing and rereading a sample time.
 */
#include "internal/agent/plan/timelayout.h"

#include "internal/base/text.h"

namespace halvarine::agent {

base::Result<std::string> lineTimeLayout(std::string_view timeFormat) {
  std::string low = base::toLower(timeFormat);
  if (low == "rfc3339") return std::string("2006-01-02T15:04:05Z07:00");
  if (low == "rfc3339nano") return std::string("2006-01-02T15:04:05.999999999Z07:00");
  if (low == "rfc3164") return std::string("Jan _2 15:04:05");
  if (low == "iso8601") return std::string("2006-01-02 15:04:05");
  if (low == "apache") return std::string("02/Jan/2006:15:04:05 -0700");
  if (timeFormat.size() > 64) return base::fail("time_format longer than 64 bytes");
  base::layoutTime first{2009, 11, 10, 23, 47, 31, 123456789, 0, "UTC"};
  std::string written = base::formatLayout(timeFormat, first);
  auto back = base::parseLayout(timeFormat, written);
  if (!back) return base::fail("time_format does not read back what it writes: " + back.error().text());
  std::string again = base::formatLayout(timeFormat, *back);
  // Texts are compared, not times, so a layout may leave fields out: 15:04 writes 23:47 and
  // passes.
  if (again != written) {
    return base::fail("time_format does not read back what it writes: " + written + " reads as " + again);
  }
  // Year, month, day, hour, minute and second all differ from the first sample, so plain text such
  // as "---", written alike both times, is refused.
  base::layoutTime second{2017, 3, 7, 14, 22, 58, 987654321, 0, "UTC"};
  if (base::formatLayout(timeFormat, second) == written) {
    return base::fail("time_format has no date or time element (a date is written 2006-01-02, a time 15:04:05)");
  }
  return std::string(timeFormat);
}

}  // namespace halvarine::agent
