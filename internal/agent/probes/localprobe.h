// Local service probes ("local_probe" items): whether a port of this server accepts a
// connection, which TLS versions it accepts and which certificate it shows, and how it answers an
// HTTP or HTTPS request. One run, one masked observation; at most 6 connections, only ever to an
// address of this server. Items that name a FastCGI pool or a stats socket are status-page
// sources and run through samplesource.h instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

// True for a loopback literal or an address of one of the host's interfaces.
bool ownAddress(std::string_view text);

// The unreachable reason of a failed connection ("refused", "timeout", "no_route", "dns"), or
// empty when the cause is unknown or the run's context has ended.
std::string unreachableReason(const base::context& ctx, const base::Error& err);

// Whether a failed handshake means the service refused the offered TLS version.
bool isProtocolRefusal(const base::Error& err);

// What a probe learned of an HTTP answer that headUnanswered weighs.
struct httpAnswer {
  int status = 0;
  std::optional<uint64_t> contentLength;  // none: not declared or unknown
};
// Whether a HEAD got no usable answer, so that a GET is to be tried.
bool headUnanswered(const std::optional<httpAnswer>& answer, const std::optional<base::Error>& err);

// The body as text with CR LF turned into LF, or none when it is not text.
std::optional<std::string> probeBodyText(std::string_view bytes);

// Replaces each header value by its masked form, in the order of the member names.
void maskProbeHeaders(obsBuilder& b, boost::json::object& headers);

// One observation of the item (itemObservation): status, reason, subject and data, the data's
// "error" and "errors" masked into the errors. False when the agent has no observation path.
bool emitItemObs(fileHost& host, const planItem& item, std::string_view status, std::string_view reason,
                 const boost::json::object* subject, boost::json::object data);

// One run of a local_probe item: one observation.
void runLocalProbe(fileHost& host, const base::context& ctx, const planItem& item);

}  // namespace halvarine::agent
