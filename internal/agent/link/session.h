// One WebSocket session with the centre: the dial over the pinned transport, the signed hello and
// the welcome, the reader, pinger and sender threads, and the close of the live session from outside.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "internal/agent/link/message.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

struct Agent;

// The session's limits and intervals; tests shorten them.
struct wsTimings {
  base::duration dial = std::chrono::seconds(20);
  base::duration welcome = std::chrono::seconds(20);  // from the end of the hello
  base::duration write = std::chrono::seconds(15);    // per message
  base::duration ping = std::chrono::seconds(20);
  base::duration idle = std::chrono::seconds(45);  // without any message from the centre
  base::duration spoolTick = std::chrono::seconds(2);
  base::duration health = std::chrono::seconds(300);
  size_t ackQueue = 256;
};

inline constexpr size_t kMaxWSRead = 4 * 1024 * 1024;
inline constexpr const char* kWSSubprotocol = "kyv.agent.v1";

// One whole session: ok after a close with 1000 or the end of ctx; errNodeInvalid; an error
// wrapping errTransport when the dial got no HTTP answer; errReadIdle after the idle limit.
base::Status runWS(Agent& a, const base::context& ctx);
base::Status runWS(Agent& a, const base::context& ctx, const wsTimings& t);

// Closes the live session, if any, with 1001 "switching address".
void dropChannel(Agent& a);

// The session's send function: one message, written whole or failed.
using sendFn = std::function<base::Status(const message&)>;
// The acknowledgements handed to a sender whose window runs on its own thread, and the sender's
// wake-up (also rung by the outbox while the sender runs). A session's window runs on the
// connection's I/O thread, which reads the acknowledgements itself.
struct ackQueue {
  explicit ackQueue(size_t cap) : q(cap) {}
  bool tryPush(message m) {
    if (!q.tryPush(std::move(m))) return false;
    wake->notify();
    return true;
  }
  base::Queue<message> q;
  std::shared_ptr<base::wakeSignal> wake = std::make_shared<base::wakeSignal>();
};

// A sender with the send window on its own thread: the spool under the window (moved by the
// acknowledgements of acks and the spool's closes), the outbox, health, capabilities and metrics,
// every message through send. Ends with ok when ctx ends, else with the failure of a send.
base::Status runSender(Agent& a, const base::context& ctx, const sendFn& send, ackQueue& acks,
                       base::duration metricsEvery, base::duration healthEvery, const wsTimings& t = {});

// The collection profile's metrics interval (10 s unless it names 5 s or more) and segment age for
// closing (10 s unless it names more than 0).
base::duration metricsInterval(Agent& a);
base::duration segmentAge(Agent& a);

// What a session that ended with `first` (the first error of its threads) returns; with the idle
// mark set it is the idle error, reported as the channel's last error.
base::Status sessionOutcome(Agent& a, const base::Error& first, bool idle, base::duration idleLimit);

// "websocket: close 1000 (normal)": carried by the error of a session the peer closed with 1000.
const base::Error& errNormalClose();

}  // namespace halvarine::agent
