// libFuzzer target for the sensor plan's strict decoding and the admission of what decoded: no
// body may crash them, every item either decodes or is refused, and admission accounts for every
// decoded item once.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/plan/admit.h"

namespace {

halvarine::grant::Set permissive() {
  using namespace halvarine;
  grant::Grant g;
  g.publisher = "kyv";
  g.version = 1;
  for (const auto& [k, _] : agent::itemKindSources()) g.watch_kinds.push_back(k);
  g.source_kinds = {"file", "registry", "ldap", "osquery", "log_file", "event_channel", "journal", "probe", "local"};
  g.probes.star = true;
  g.osquery_tables.byTable["processes"].members = {"pid", "name"};
  g.roots = {"C:\\Data"};
  return grant::Set({{"kyv", g}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  static const grant::Set grants = permissive();
  static const agent::admissionEnv env{agent::allItemKinds(), nullptr, "windows"};
  auto parsed = agent::parsePlan(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  for (const auto& r : parsed->rejections) {
    if (r.item.empty() || r.reason_code != "invalid_value" || r.detail.empty()) std::abort();
  }
  (void)agent::planReason(parsed->plan, "nk", "");
  auto a = agent::admit(parsed->plan, grants, env, base::logger::discard());
  if (a.admitted.size() + a.rejections.size() != parsed->plan.items.size()) std::abort();
  for (auto& it : a.admitted) {
    if (it.filter && it.filter->where) (void)it.filter->where->match({{"status", "200"}, {"path", "/x"}});
  }
  return 0;
}
