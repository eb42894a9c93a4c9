// The metrics document's "web" figures: each time it is built, the status pages that the running
// plan's local_probe items name are read (at most 16, within 2 s, a failing source resting 60 s),
// with the access-log tails and the IIS counters (logtail.h, iis.h) merged in. Only numbers leave.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/logs/logtail.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/probes/samplesource.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

// label -> figures.
using labelFigures = std::map<std::string, sampleFigures>;

// What the samplers ask of the agent: the running plan's items and its grants' roots.
struct sampleHost {
  virtual ~sampleHost() = default;
  // Copies of the running plan's items that have a worker, by id; none while no plan runs.
  virtual std::optional<std::vector<planItem>> planItems() = 0;
  // Whether the running plan's grant of the item's publisher admits the path.
  virtual bool withinRoots(const std::string& path, const planItem& item) = 0;
};

// Copies of the items that pass, sorted by id (byte order): the samplers' sources.
std::vector<planItem> itemsWhere(const std::vector<planItem>& items, const std::function<bool(const planItem&)>& pick);

// The local_probe items that name a sample reader, sorted by id.
std::vector<planItem> sampleSources(const std::vector<planItem>& items);

// Port statistics of a TCP port: figures, or a reason. Replaceable; the default answers none,
// "unsupported" (admission refuses the reader on Windows).
using portStatsFn = std::function<std::pair<sampleFigures, std::string>(int64_t port, base::Time now)>;
portStatsFn& readPortStats();

// The process-wide state of the web pass and the access-log tails, under one lock.
class sampleState {
 public:
  explicit sampleState(base::clockSource& clock) : clock_(clock) {}

  // One web pass over the sources; none when nothing was read.
  std::optional<labelFigures> read(const std::vector<planItem>& items, base::Time now) EXCLUDES(mu_);
  // One pass over the access-log tails of the items (logSampleItems); none when no read succeeded.
  labelFigures logSamples(const std::vector<planItem>& items,
                          const std::function<bool(const std::string&, const planItem&)>& roots) EXCLUDES(mu_);

  // The items whose last read failed (tests).
  size_t resting() EXCLUDES(mu_);

 private:
  base::clockSource& clock_;
  base::Mutex mu_;
  std::map<std::string, base::Time> failedAt_ GUARDED_BY(mu_);
  std::map<std::string, logTail> tails_ GUARDED_BY(mu_);
};

// The figures as the metrics document's member: label -> {metric: number}.
boost::json::object figuresJSON(const labelFigures& figures);

}  // namespace halvarine::agent
