/*
 * Joins the agent's service-probe interfaces to the free functions that do the work, lending them
 * the owned host for runs and answering admission questions from the catalog.
 */
#include "internal/agent/probes/agentprobes.h"

#include "internal/agent/probes/catalog.h"
#include "internal/agent/probes/localprobe.h"
#include "internal/agent/probes/runner.h"

namespace halvarine::agent {

void agentProbes::runProbe(const base::context& ctx, const planItem& item, const grant::Set& grants) {
  // The agent:: qualifier is needed: a bare runProbe would find this member, which takes no host.
  agent::runProbe(*host_, ctx, item, grants);
}

void agentProbes::runLocalProbe(const base::context& ctx, const planItem& item, const grant::Set&) {
  // The grants stop here, since the local runner takes none.
  agent::runLocalProbe(*host_, ctx, item);
}

std::pair<std::string, std::string> agentProbes::probeReason(planSource& source, std::string_view platform,
                                                             const grant::Grant* g) const {
  return agent::probeReason(source, platform, g);
}

// An ID the catalog lacks gives false, the same answer as a known probe with another exe:
// bin.version gives true, linux.redis_info false.
bool agentProbes::runsInstance(std::string_view probeID) const {
  auto it = probesByID().find(probeID);
  return it != probesByID().end() && it->second.exe == "instance_process";
}

}  // namespace halvarine::agent
