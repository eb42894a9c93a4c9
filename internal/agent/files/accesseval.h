// What an "effective_access" item over files asks of the method that evaluates it: once per run a
// factory makes an evaluator for the principal and the operations, and the evaluator judges one
// file at a time, answering its verdicts and the data its row carries, or its failure and reason.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/error.h"

namespace halvarine::agent {

// One file to evaluate: the path its row names and the handle its descriptor is read through
// (-1: the evaluator opens the path for attributes itself).
struct accessObject {
  std::string path;
  int fd = -1;
};

struct accessEvaluation {
  boost::json::object operations;  // operation name to "allow", "deny" or "unknown"
  boost::json::object extra;       // copied into the single-file data or the row
  std::string reason;              // of a failure
  std::optional<base::Error> err;
};

using accessEvaluator = std::function<accessEvaluation(const accessObject&)>;
using accessEvaluatorFactory =
    std::function<accessEvaluator(const std::string& principal, const std::vector<std::string>& operations)>;

}  // namespace halvarine::agent
