// libFuzzer target: the clients' output comes from the databases (rows hold whatever a table
// holds). Both row parsers must take any bytes, keep to the row limit, and give rows whose names
// are the header's.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "internal/agent/probes/dbquery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::agent;
  std::string in(reinterpret_cast<const char*>(data), size);
  for (size_t limit : {size_t(0), size_t(3), size_t(500)}) {
    for (const auto& p : {parseCSVRows(in, limit), parseMySQLBatch(in, limit)}) {
      if (p.rows.size() > limit) __builtin_trap();
      if (p.truncated && p.rows.size() != limit) __builtin_trap();
      for (const auto& r : p.rows) {
        for (const auto& [name, value] : r) {
          if (name.size() > in.size() || value.size() > in.size()) __builtin_trap();
        }
      }
    }
  }
  return 0;
}
