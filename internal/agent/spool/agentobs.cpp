/*
 * Serves the observation hub from the Agent's current state, looked up at each call rather than
 * cached.
 */
#include "internal/agent/spool/agentobs.h"

#include "internal/agent/core/agent.h"
#include "internal/agent/link/enrolment.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

// a_ is declared before hub_, so it is bound before the hub receives *this.
agentObs::agentObs(Agent& a) : a_(a), hub_(a.Log, a.clock, a.DataDir, *this) {}

std::string agentObs::nodeKey() {
  // The returned copy is made before the lock is released.
  base::mutexLock g(a_.stateMu);
  return a_.state.nodeKey;
}

std::string agentObs::tenantId() { return tenantIdOf(a_); }

Buffer* agentObs::spool() { return a_.chan.spool.get(); }

std::shared_ptr<const mask::Engine> agentObs::engine() { return a_.msk.load(); }

void agentObs::rerunItems(const std::vector<std::string>& keys) {
  if (a_.plans) a_.plans->rerunItems(keys);
}

bool agentObs::readChanged(const observationV2& obs) { return a_.plans && a_.plans->readChanged(obs); }

void agentObs::readBatch(const std::vector<std::string>& items, const std::string& batchAt) {
  if (a_.plans) a_.plans->readBatch(items, batchAt);
}

obsHub* obsHubOf(Agent& a) {
  // The cast gives null for an empty a.obs as well as for another implementation.
  auto* o = dynamic_cast<agentObs*>(a.obs.get());
  return o ? &o->hub() : nullptr;
}

}  // namespace halvarine::agent
