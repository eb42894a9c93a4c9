/*
 * Converts the node state to JSON text and back. The text is put together by hand, which fixes
 * member order and indentation, while reading goes through the parser and accepts members in any
 * order. Members left out on writing come back as the defaults of nodeState, so a state survives
 * the round trip.
 */
#include "internal/agent/core/state.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace halvarine::agent {
namespace json = boost::json;

// node_key comes first without a comma and each later member brings its own, so leaving one out
// keeps the JSON valid. A default state gives just node_key "" and profile_version 0.
std::string encodeNodeState(const nodeState& s) {
  auto str = [](const std::string& v) { return json::serialize(json::string(v)); };
  std::string out = "{\n";
  out += fmt::format("  \"node_key\": {}", str(s.nodeKey));
  if (!s.profileId.empty()) out += fmt::format(",\n  \"profile_id\": {}", str(s.profileId));
  out += fmt::format(",\n  \"profile_version\": {}", s.profileVersion);
  if (s.planVersion != 0) out += fmt::format(",\n  \"plan_version\": {}", s.planVersion);
  if (s.planSignedAt != 0) out += fmt::format(",\n  \"plan_signed_at\": {}", s.planSignedAt);
  out += "\n}";
  return out;
}

base::Result<nodeState> decodeNodeState(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::fail(fmt::format("node state: {}", ec.message()));
  if (!v.is_object()) return base::fail("node state: not a JSON object");
  nodeState s;
  for (auto& [k, val] : v.as_object()) {
    // A null counts as absent: the member keeps its default and its type is not checked.
    if (val.is_null()) continue;
    auto wrongType = [&] { return base::fail(fmt::format("node state: {}: wrong type", std::string_view(k))); };
    if (k == "node_key" || k == "profile_id") {
      if (!val.is_string()) return wrongType();
      (k == "node_key" ? s.nodeKey : s.profileId) = std::string(val.as_string());
    } else if (k == "profile_version" || k == "plan_version" || k == "plan_signed_at") {
      int64_t n;
      // 9223372036854775808 is one above the int64 range and parses as unsigned, so it is refused
      // rather than wrapped to a negative number. 1.0 is a double and is refused too.
      if (val.is_int64()) {
        n = val.as_int64();
      } else if (val.is_uint64() && val.as_uint64() <= uint64_t(INT64_MAX)) {
        n = int64_t(val.as_uint64());
      } else {
        return wrongType();
      }
      (k == "profile_version" ? s.profileVersion : k == "plan_version" ? s.planVersion : s.planSignedAt) = n;
    }
  }
  return s;
}

}  // namespace halvarine::agent
