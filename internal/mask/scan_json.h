// The JSON field scanner: one pass over a JSON text, as written, that places every scalar value
// by its member name, the path of names above it and its exact byte range. Nothing is decoded
// or unescaped; broken text ends the scan with what was found before it.
#pragma once

#include <string_view>
#include <vector>

#include "internal/mask/lines.h"

namespace halvarine::mask {

// The fields of a JSON text, in document order: a string's range lies between its quotes, any
// other scalar's range is its token. Array elements are named by their index from 0; the
// top-level value adds no path component. Never fails.
std::vector<field> parseJSON(std::string_view text);

}  // namespace halvarine::mask
