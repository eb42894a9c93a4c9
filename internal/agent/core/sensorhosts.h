// The Agent's side of the sensors' host interfaces. Each sensor folder states what it needs of the
// agent in a host of its own (files/filehost.h, ...) and never includes the Agent's header; the
// Agent answers those hosts here, and its constructor hands each sensor service its host.
#pragma once

#include <memory>

#include "internal/agent/events/eventhost.h"
#include "internal/agent/files/filehost.h"
#include "internal/agent/logs/websamples.h"
#include "internal/agent/osquery/osqhost.h"

namespace halvarine::agent {

struct Agent;

std::unique_ptr<eventHost> eventHostOf(Agent& a);
std::unique_ptr<fileHost> fileHostOf(Agent& a);
std::unique_ptr<osqueryHost> osqueryHostOf(Agent& a);
std::unique_ptr<sampleHost> sampleHostOf(Agent& a);

}  // namespace halvarine::agent
