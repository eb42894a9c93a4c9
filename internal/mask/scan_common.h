// What the JSON, XML and YAML field scanners share: the blank bytes they skip, the bound on
// nesting that keeps a hostile text from exhausting the stack or the memory held by the paths of
// its fields, and a plain substring search from a position.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvarine::mask {

// A scanner stops at this nesting depth as it stops at a byte it cannot read: the fields found
// before stay, nothing deeper is read.
inline constexpr size_t kMaxScanDepth = 256;

// Space, tab, carriage return and line feed.
inline bool isScanBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The position of the first occurrence of needle at or after from, or -1 (also when from lies
// past the end of text).
long indexFrom(std::string_view text, std::string_view needle, size_t from);

}  // namespace halvarine::mask
