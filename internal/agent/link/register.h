// The channel loop that keeps the agent linked to the centre once enrolled: registration for a
// node key, the choice between WebSocket sessions and HTTP polling, back-off after failures, moves
// to another centre address, and the device the centre has blocked or forgotten.
#pragma once

#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

struct Agent;

inline constexpr base::duration kBackoffFirst = std::chrono::seconds(1);
inline constexpr base::duration kBackoffMax = std::chrono::seconds(60);
inline constexpr base::duration kBlockedWait = std::chrono::seconds(600);
inline constexpr int kFailuresToPoll = 3;
inline constexpr size_t kRegisterAnswerMax = 64 * 1024;

// One registration attempt ("register" is a keyword here): on success the node key is stored
// and node.json saved. errDeviceBlocked when an administrator blocked the device; an error
// wrapping errTransport when no answer came.
base::Status registerNode(Agent& a, const base::context& ctx);

// The channel loop; returns only when ctx ends.
void runChannel(Agent& a, const base::context& ctx);

// The wait between polls: the collection profile's poll_interval_s when above 0, else the
// settings'; below 5 s gives 60 s.
base::duration pollInterval(Agent& a);

// Waits d on the agent's clock; false as soon as ctx ends.
bool chanSleep(Agent& a, const base::context& ctx, base::duration d);

// The collection profile's metrics.extra_counters.
std::vector<std::string> profileExtraCounters(Agent& a);

}  // namespace halvarine::agent
