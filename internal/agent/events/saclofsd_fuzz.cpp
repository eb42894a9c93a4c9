// libFuzzer target: an object's security descriptor is whatever its owner or the directory
// wrote. No bytes make saclOfSD or parseAuditACL read outside them: the list is a view inside
// the descriptor, the entries are no more than the list's count, and the summary of any list
// serialises with every counted entry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "internal/agent/events/auditacl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  std::string_view sd(reinterpret_cast<const char*>(data), size);
  auto [sacl, present] = agent::saclOfSD(sd);
  if (!sacl.empty() && (!present || sacl.data() < sd.data() || sacl.data() + sacl.size() > sd.data() + sd.size()))
    __builtin_trap();
  // The descriptor's bytes read as a list too, so that the walk sees every byte pattern.
  for (std::string_view list : {sacl, sd}) {
    auto aces = agent::parseAuditACL(list);
    size_t count = list.size() >= 8 ? (static_cast<uint8_t>(list[4]) | static_cast<uint8_t>(list[5]) << 8) : 0;
    if (aces.size() > count) __builtin_trap();
    for (const auto& a : aces) {
      if (!a.SID.empty() && !a.SID.starts_with("S-1-")) __builtin_trap();
    }
    for (std::string_view kind : {"file", "directory", "registry_key", "directory_object"}) {
      auto s = agent::summarizeAudit("x", kind, aces);
      if (s.at("audit_entries").as_array().size() > agent::kAuditEntriesMost) __builtin_trap();
      (void)boost::json::serialize(s);
    }
  }
  return 0;
}
