// The channel's values of the wiring: the spool made at construction, the loop, the goodbye.
#include <fmt/format.h>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/wiring.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/poll.h"
#include "internal/agent/link/register.h"

namespace halvarine::agent {

std::vector<std::string> profileExtraCounters(Agent& a) {
  auto p = linkOf(a).profile.load();
  return p ? p->metrics.extra_counters : std::vector<std::string>{};
}

void wireChannel(Wiring& w) {
  w.NewBuffer = [](Agent& a) -> base::Status {
    auto cfg = a.cfg();
    auto b = NewBuffer(hostPath(dataFile(a.DataDir, "spool")), cfg ? cfg->BufferMaxMB : 0, a.clock);
    if (!b) return std::unexpected(b.error());
    auto& ch = chanOf(a);
    ch.spool = std::move(*b);
    auto& ls = linkOf(a);
    Buffer* spool = ch.spool.get();
    ls.setSpoolMax = [spool](int64_t mb) { spool->SetMax(mb); };
    ls.spoolStats = [spool] {
      auto s = spool->Stats();
      return spoolFigures{s.bytes, s.segments, s.dropped};
    };
    return base::ok();
  };
  w.runChannel = [](Agent& a, const base::Ctx& ctx) { runChannel(a, ctx); };
  w.Goodbye = [](base::Logger& log, const std::string& dataDir, const std::string& reason, base::Duration limit) {
    return Goodbye(log, dataDir, reason, limit);
  };
  wireMetrics(w);
}

}  // namespace halvarine::agent
