// libFuzzer target for the read-only SQL checker: no query may crash it, the two entry points
// must agree on what they refuse, and their answers are sorted lists without repeats.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/sqlcheck/sqlcheck.h"

namespace {
bool sortedUnique(const std::vector<std::string>& v) {
  return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::sqlcheck;
  std::string_view q(reinterpret_cast<const char*>(data), size);
  auto tables = Check(q);
  // Every table is limited to the column "a", so the column walk runs whenever a table is read.
  auto cols = CheckColumns(q, [](std::string_view) { return columnAllowance{true, {"a"}}; });
  if (!tables) {
    if (cols || cols.error().text() != tables.error().text()) std::abort();
    return 0;
  }
  if (!sortedUnique(*tables)) std::abort();
  if (!cols) {
    if (tables->empty()) std::abort();
    if (cols.error().text().find("cannot be used with a table whose columns are limited") == std::string::npos)
      std::abort();
    return 0;
  }
  if (!sortedUnique(*cols)) std::abort();
  if (tables->empty() && !cols->empty()) std::abort();
  return 0;
}
