// The XML field scanner: one pass over an XML text, as written, that places the text of every
// leaf element and the value of every attribute. It tolerates what it cannot read (skipping it)
// and closes the elements still open at the end.
#pragma once

#include <string_view>
#include <vector>

#include "internal/mask/lines.h"

namespace halvarine::mask {

// The fields of an XML text, stably sorted by start. A leaf element's range runs from the first
// to the last non-blank byte of its text runs taken together (comments and character-data
// sections between runs included); an attribute's lies between its quotes, or is its bare value.
// An element's path is the open elements above it; an attribute's also ends with its own
// element. Never fails.
std::vector<field> parseXML(std::string_view text);

}  // namespace halvarine::mask
