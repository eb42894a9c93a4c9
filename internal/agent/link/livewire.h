// The running agent's keys for the centre's sealed deliveries (envelope key, secret store, reuse
// key, bound to the agent's one masking engine), the envelope binding of the enrolled start-up,
// the live settings watch and server-change loop, and the status record those keys show in.
#pragma once

#include "internal/agent/core/livesettings.h"
#include "internal/agent/core/status.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

struct Agent;

// Envelope key, secret store (acknowledgements onto the outbox), then the stored reuse key; the
// envelope state replaces the agent's msk, so every reader sees the engine it builds.
void loadKeys(Agent& a);

// The envelope binding signed by the device key opened at start (a no-op without one).
void makeBinding(Agent& a);

// The watch and the server change over this agent's book, signals and neighbours.
liveSettings liveOf(Agent& a);

}  // namespace halvarine::agent
