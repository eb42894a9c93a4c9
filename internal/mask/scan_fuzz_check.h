// What the scanner fuzz targets check of every result: each range lies inside the text, no path
// is deeper than the scanners read, and the value planted ahead of the fuzz input is found whole
// whatever follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// One run of a target: the input after a prefix that plants the secret, then the input alone.
template <typename Parse>
int run(const std::string& prefix, Parse parse, const uint8_t* data, size_t size) {
  std::string_view bare(reinterpret_cast<const char*>(data), size);
  std::string text = prefix;
  text.append(bare);
  check(text, parse(text));
  for (const field& f : parse(bare))
    if (f.s > f.e || f.e > bare.size()) __builtin_trap();
  return 0;
}

}  // namespace halvarine::mask::fuzzcheck
