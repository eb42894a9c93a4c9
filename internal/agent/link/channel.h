// The channel's shared pieces: its error identities, the signed core with which the agent
// proves its identity to the centre, and the random part of reconnect waits.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/devkey/devkey.h"

namespace halvarine::agent {

const base::Error& errNodeInvalid();    // "node_invalid"
const base::Error& errDeviceBlocked();  // "device blocked by the administrator"
const base::Error& errReadIdle();       // "read idle timeout"

struct signedCoreResult {
  std::string core;       // the exact bytes that were signed, inserted into messages as raw JSON
  std::string signature;  // padded standard base64
};

// device_id, ts (seconds on the centre's clock), a fresh 43-character nonce and every member of
// fields (which win over the built ones), with sorted names and no white space, signed under
// "kyvorb.agent.v1".
base::Result<signedCoreResult> signedCore(std::string_view deviceID, base::Time serverNow, const devkey::signerFn& sign,
                                          const boost::json::object& fields);

// A uniformly random wait in [0, 30 s).
base::duration reconnectJitter();

}  // namespace halvarine::agent
