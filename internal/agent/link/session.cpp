#include "internal/agent/link/session.h"

namespace halvarine::agent {

// Placeholder until the WebSocket session lands.
base::Status runWS(Agent&, const base::Ctx&) { return base::fail("websocket: not in this build"); }
void dropChannel(Agent&) {}

}  // namespace halvarine::agent
