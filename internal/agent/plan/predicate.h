// Filter predicates: the small condition language with which a log reader item over an access log
// keeps records. Checked and compiled at admission; matched by the log readers against each parsed
// record. The compiled expressions are shared by the copies of an item and only read after
// admission.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/error.h"

namespace re2 {
class RE2;
}

namespace halvarine::agent {

// One parsed access-log record: dotted field names to their texts.
using fieldRecord = std::map<std::string, std::string, std::less<>>;

struct predicate {
  std::string field;
  std::string op;
  std::optional<boost::json::value> value;  // absent is not the same as null
  std::vector<boost::json::value> values;
  std::vector<predicate> of;
  std::shared_ptr<const re2::RE2> re;  // "regex" and "not_regex", set by compile

  // Checks the tree from this node at the given depth (0 for the root) and compiles its regular
  // expressions in place.
  base::Status compile(int depth = 0);
  // Whether the record satisfies the condition; expects a tree that compile accepted.
  bool match(const fieldRecord& record) const;

  // The operand as a 64-bit floating-point number: a JSON number, or a JSON text that reads as one.
  static std::optional<double> number(const boost::json::value& v);
  // The operand as text: a number in plain decimal with the fewest digits that read back, a text
  // as it is, other values in their plain printed form.
  static std::string text(const boost::json::value& v);
};

// The comparison operators.
const std::vector<std::string>& predicateOps();

// Decodes one node (and its operands) strictly.
base::Status decodePredicate(const boost::json::value& v, predicate& p, bool strict);

}  // namespace halvarine::agent
