// The node state kept in node.json: the node key the centre gave at registration, the profile
// and plan versions in force. Changed only under the agent's stateMu; written whole.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace halvarine::agent {

struct nodeState {
  std::string nodeKey;         // node_key
  std::string profileId;       // profile_id, left out when empty
  int64_t profileVersion = 0;  // profile_version, always written
  int64_t planVersion = 0;     // plan_version, left out when 0
  int64_t planSignedAt = 0;    // plan_signed_at (Unix seconds), left out when 0
  bool operator==(const nodeState&) const = default;
};

// The JSON text of node.json: members in this order, two-space indentation.
std::string encodeNodeState(const nodeState& s);
// Unknown members are ignored; a malformed document or a member of the wrong type fails.
base::Result<nodeState> decodeNodeState(std::string_view text);

}  // namespace halvarine::agent
