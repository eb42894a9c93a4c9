// libFuzzer target: auditpol.exe's report is read as CSV, so any bytes must parse or be refused
// with the reader's message, every kept setting under its own upper-cased, braced GUID.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/osquery/auditpolicy.h"
#include "internal/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  auto p = agent::parseAuditpolCSV(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) {
    if (p.error().text().empty()) std::abort();
    return 0;
  }
  for (const auto& [guid, s] : *p) {
    if (guid != s.GUID || !guid.starts_with('{') || base::toUpper(guid) != guid) std::abort();
    if (s.Success != (s.Setting.find("Success") != std::string::npos)) std::abort();
  }
  if (agent::auditPolicyRows(*p).size() != p->size()) std::abort();
  (void)agent::auditPolicyDigest(*p);
  return 0;
}
