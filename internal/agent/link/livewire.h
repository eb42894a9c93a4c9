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
struct Wiring;

// Envelope key, secret store (acknowledgements onto the outbox), then the stored reuse key; the
// envelope state replaces the agent's msk, so every reader sees the engine it builds.
void loadKeys(Agent& a);

// The envelope binding signed by the device key opened at start (a no-op without one).
void makeBinding(Agent& a);

// The watch and the server change over this agent's book, signals and neighbours.
liveSettings liveOf(Agent& a);

// The status record with the channel mode, the spool, the reuse key and the monitoring accounts.
Status agentStatus(Agent& a);

// Fills loadKeys, watchConfig and serverChangeLoop, makes openIdentity end with the binding and
// one server change, and serves the status pipe with agentStatus. Runs after the server link's
// own values are set.
void wireLive(Wiring& w);

}  // namespace halvarine::agent
