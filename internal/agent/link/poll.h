// HTTP polling, the channel's second way to the centre: one request carries the greeting and a
// batch of spooled observations, metrics, health and outbox messages, the answer the centre's
// messages; and the goodbye an uninstalled agent sends through the same endpoint.
#pragma once

#include <string>
#include <vector>

#include "internal/agent/link/message.h"
#include "internal/agent/spool/spool.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/httpx/pinned.h"

namespace halvarine::agent {

struct Agent;

inline constexpr int kPollSegments = 64;
inline constexpr int64_t kPollSegmentBytes = 2'097'152;
inline constexpr size_t kPollOutbox = 32;
inline constexpr base::duration kPollHealthEvery = std::chrono::seconds(300);
inline constexpr size_t kPollAnswerMax = 4'194'304;
inline constexpr size_t kGoodbyeAnswerMax = 64 * 1024;
inline constexpr base::duration kGoodbyePerAddress = std::chrono::seconds(10);

// One poll. The flag: closed segments remain and this poll deleted at least one. errNodeInvalid
// for an answer 401; an error wrapping errTransport when no answer came.
base::Result<bool> pollOnce(Agent& a, const base::context& ctx);

// One "observation" message per line of the segment, in line order, each with a fresh id.
std::vector<message> segmentMessages(Agent& a, const Segment& seg);

// Tells the centre this agent leaves: in the uninstalling command's own process, from what the
// data directory holds, trying every centre address in order within limit.
base::Status Goodbye(base::logger& log, const std::string& dataDir, const std::string& reason, base::duration limit);

// The Date header of a centre's answer, for the clock difference.
std::optional<std::string> answerDate(const httpx::httpResponse& r);

}  // namespace halvarine::agent
