// What the scanner fuzz targets check of every result: each range lies inside the text, no path
// is deeper than the scanners read, and the value planted ahead of the fuzz input is found whole
// whatever follows it.
#pragma once

#include <string_view>
#include <vector>

#include "internal/mask/lines.h"
#include "internal/mask/scan_common.h"

namespace halvarine::mask::fuzzcheck {

inline constexpr std::string_view kPlanted = "PLANTED-s3cr3t-value";

inline void check(std::string_view text, const std::vector<field>& fields) {
  bool planted = false;
  for (const field& f : fields) {
    if (f.s > f.e || f.e > text.size() || f.path.size() > kMaxScanDepth + 1) __builtin_trap();
    if (f.name == "password" && text.substr(f.s, f.e - f.s) == kPlanted) planted = true;
  }
  if (!planted) __builtin_trap();
}

}  // namespace halvarine::mask::fuzzcheck
