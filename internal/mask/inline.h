// Finders for free text that no parser has structured: fixed structures that carry credentials
// whatever the names around them (URL user information, query parameters, Authorization and
// cookie headers, connection strings), and assignments whose name judges secret (methods of
// Engine in engine.h).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mask/engine.h"

namespace halvarine::mask {

using byteRange = std::pair<size_t, size_t>;

// Spans of the five structures, in that order. Log mode ends an unquoted connection-string
// password at the first blank or "&".
void structureSpans(std::string_view text, bool logMode, std::vector<span>& out);

// The line holding the byte at off, without line feeds.
std::string_view lineAround(std::string_view text, size_t off);
// The value range [s, e) cleaned of blanks, a pair of quotes, or trailing ";" and ",".
byteRange trimValue(std::string_view text, size_t s, size_t e);
// The value's end moved before a following ", name =" assignment when the value is one token.
size_t cutNextAssignment(std::string_view text, size_t s, size_t e);
// The YAML block scalar below a key line; first == second when there is none.
byteRange yamlBlock(std::string_view text, size_t lineStart, size_t valueEnd);

}  // namespace halvarine::mask
