// One WebSocket session with the centre: the dial over the pinned transport, the signed hello and
// the welcome, the reader, pinger and sender threads, and the close of the live session from outside.
#pragma once

#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

struct Agent;

// One whole session: ok after a close with 1000 or the end of ctx; errNodeInvalid; an error
// wrapping errTransport when the dial got no HTTP answer; errReadIdle after the idle limit.
base::Status runWS(Agent& a, const base::Ctx& ctx);

// Closes the live session, if any, with 1001 "switching address".
void dropChannel(Agent& a);

}  // namespace halvarine::agent
