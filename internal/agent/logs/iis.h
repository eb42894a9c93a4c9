// IIS figures for the metrics document: eight IIS performance counters read through the
// performance data helper by their English paths, as totals ("iis") and for up to four sites
// ("iis.<site>") and four application pools ("iis.pool.<pool>"). A host without IIS site
// counters is asked again only after 600 s.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/platform/counters.h"

namespace halvarine::agent {

struct iisCounter {
  std::string path, scope, metric;
  bool perInstance = false;
};
const std::vector<iisCounter>& iisCounters();

using iisFigures = std::map<std::string, std::map<std::string, double>>;

// The instances' values of a wildcard counter: at most `limit` names, through the two-call size
// protocol (a size of 0 or above 1 MiB gives none).
std::map<std::string, double> pdhInstances(platform::counterQuery& q, int counter, size_t limit);
// The per-row instance values as labels of figures.
iisFigures iisSeries(const std::vector<std::map<std::string, double>>& values);
// The label part of an instance name: lower-case letters and digits, "_" for any other
// character, at most 20, "_" trimmed from both ends.
std::string iisLabel(std::string_view instance);

class iisState {
 public:
  // The figures now, or none (no IIS, a failed collection, a rest after either).
  std::optional<iisFigures> iisSamples(base::Time now) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  bool ready_ GUARDED_BY(mu_) = false;
  std::unique_ptr<platform::counterQuery> query_ GUARDED_BY(mu_);
  std::vector<std::optional<int>> handles_ GUARDED_BY(mu_);
  std::optional<base::Time> triedAt_ GUARDED_BY(mu_);
};

}  // namespace halvarine::agent
