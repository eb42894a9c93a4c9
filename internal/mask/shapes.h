// Secrets recognisable by their shape alone, whatever name stands before them: key blocks,
// signed web tokens, cloud and vendor keys, Basic credentials, values that claim to be
// encrypted, and password hashes. `valueSpans` and `catalogValueSpans` are methods of Engine.
#pragma once

#include <string_view>
#include <vector>

#include "internal/mask/engine.h"

namespace halvarine::mask {

// A card-like number (12 to 19 digits, spaces and hyphens between) with a valid check digit.
bool luhnValid(std::string_view text);

// Password hashes found by their scheme marker, and three forms found by the line's context.
void hashSpans(std::string_view text, std::vector<span>& out);

}  // namespace halvarine::mask
