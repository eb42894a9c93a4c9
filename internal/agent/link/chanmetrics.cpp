// The metrics document the channel sends: one sampler per agent, primed once by the enrolled
// start-up so that the first document sent already has rates.
#include <memory>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/metrics.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/register.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

// Gives an empty list while no profile is loaded. The sampler gets this as a function, so each
// call reads the profile in force at that moment.
std::vector<std::string> profileExtraCounters(Agent& a) {
  auto p = a.link.profile.load();
  return p ? p->metrics.extra_counters : std::vector<std::string>{};
}

// The sampler holds a raw pointer to the counters, so both are replaced under one hold of
// metricsMu and the counters must live as long as the sampler. The lambdas refer to the agent,
// which must outlive it too.
void primeMetrics(Agent& a) {
  auto& ch = a.chan;
  base::mutexLock g(ch.metricsMu);
  ch.counters = std::make_unique<metricsCounters>();
  metricsSources src;
  src.clock = &a.clock;
  src.agentStart = a.startedAt;
  src.counters = ch.counters.get();
  src.extraCounters = [&a] { return profileExtraCounters(a); };
  src.spool = [&ch]() -> std::optional<spoolFigures> {
    // Looked up at each call, so a spool set after priming still shows in the figures.
    if (!ch.spool) return std::nullopt;
    auto s = ch.spool->Stats();
    return spoolFigures{s.bytes, s.segments, s.dropped};
  };
  src.bookWriteFailures = [&a] { return a.obs->bookWriteFailures(); };
  if (a.osq->inBuild()) src.osqueryPid = [&a] { return a.osq->Pid(); };
  src.web = [&a](base::Time now) { return a.logs->webSamples(now); };
  src.db = [&a](base::Time now) { return a.logs->dbSamplesNow(now); };
  ch.sampler = std::make_unique<metricsSampler>(std::move(src));
  (void)ch.sampler->metrics();
}

std::optional<std::string> metricsNow(Agent& a) {
  auto& ch = a.chan;
  base::mutexLock g(ch.metricsMu);
  // Before primeMetrics has run there is no sampler and so no document.
  if (!ch.sampler) return std::nullopt;
  // The totals are copied in just before sampling, because the sampler reads them through its
  // pointer.
  ch.counters->bytesOut = ch.bytesOut.load();
  ch.counters->msgsOut = ch.msgsOut.load();
  return ch.sampler->metrics();
}

}  // namespace halvarine::agent
