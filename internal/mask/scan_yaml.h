// The YAML field scanner: one pass over the physical lines of a YAML text, as written, with a
// stack of the open levels (keys and sequence items). It places block-mapping and sequence
// values, plain, quoted or block scalars; flow collections give no field. Lines it cannot read
// are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mask/lines.h"

namespace halvarine::mask {

// One open level of the scanner's stack.
struct yamlCtx {
  long indent = -1;  // a key's column, an item's "-" column; the root has -1
  std::string name;  // the key, or the item's index in decimal
  bool item = false;
  long seq = 0;  // items seen directly under this level: the next item's index
};

// The key of a line's content: the key's range (between the quotes for a quoted key) and the
// position of its colon; colon is -1 when the content has no key.
struct yamlKeyAt {
  size_t s = 0;
  size_t e = 0;
  long colon = -1;
};

// The key of the content text[start, end), end being the line's end.
yamlKeyAt yamlKey(std::string_view text, size_t start, size_t end);

// The fields of a YAML text, in document order. Never fails.
std::vector<field> parseYAML(std::string_view text);

}  // namespace halvarine::mask
