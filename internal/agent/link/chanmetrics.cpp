// The metrics document the channel sends: one sampler per agent, primed once by the enrolled
// start-up so that the first document sent already has rates.
#include <memory>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/metrics.h"
#include "internal/agent/core/wiring.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/register.h"

namespace halvarine::agent {

void wireMetrics(Wiring& w) {
  w.metricsSample = [](Agent& a) {
    auto& ch = chanOf(a);
    // The sampler reads the counters from its own record; they are copied from the channel's
    // before each sample.
    auto counters = std::make_shared<metricsCounters>();
    metricsSources src;
    src.clock = &a.clock;
    src.agentStart = a.startedAt;
    src.counters = counters.get();
    src.extraCounters = [&a] { return profileExtraCounters(a); };
    src.spool = [&ch]() -> std::optional<spoolFigures> {
      if (!ch.spool) return std::nullopt;
      auto s = ch.spool->Stats();
      return spoolFigures{s.bytes, s.segments, s.dropped};
    };
    auto sampler = std::make_shared<metricsSampler>(std::move(src));
    (void)sampler->metrics();
    ch.metrics = [sampler, counters, &ch]() -> std::optional<std::string> {
      counters->bytesOut = ch.bytesOut.load();
      counters->msgsOut = ch.msgsOut.load();
      return sampler->metrics();
    };
  };
}

}  // namespace halvarine::agent
