// libFuzzer target: osqueryd's result lines come from another process, so any bytes must decode
// or be refused with a message, within the row limit, without a fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/osquery/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::agent;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto r = decodeResult(line, 3);
  if (!r) {
    if (r.error().text().empty()) std::abort();
    return 0;
  }
  auto within = [](const std::vector<resultRow>& rows) { return rows.size() <= 3; };
  if (!within(r->Snapshot)) std::abort();
  if (r->DiffResults && (!within(r->DiffResults->added) || !within(r->DiffResults->removed))) std::abort();
  (void)parseOsqueryStatus(line);
  return 0;
}
