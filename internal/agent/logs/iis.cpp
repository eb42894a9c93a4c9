/*
 * Reads IIS performance counters and turns their instances into labelled figures. iisState opens
 * one query, keeps it between calls and collects it on each; pdhInstances then reads each counter
 * into a map, and iisSeries joins the maps into labels. The position in the table ties it all
 * together: handles, values and rows of iisCounters share one index, so a counter that could not
 * be added still keeps its place.
 */
#include "internal/agent/logs/iis.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace halvarine::agent {

namespace {

constexpr size_t kInstancesMost = 64;
constexpr size_t kLabelledMost = 4;
constexpr size_t kBufferMost = 1'048'576;
constexpr size_t kLabelMost = 20;
// Measured from triedAt_: after a failure at 0 s, a call at 599 s gives none and one at 600 s
// tries again.
constexpr auto kSetupRest = std::chrono::seconds(600);

}  // namespace

// The last value, perInstance, says whether iisSeries gives a site row its own "iis.<site>" figure
// or only the total; bytes_in_total, for one, appears only under "iis".
const std::vector<iisCounter>& iisCounters() {
  static const std::vector<iisCounter> rows = {
      {"\\Web Service(*)\\Current Connections", "site", "connections_active", true},
      {"\\Web Service(*)\\Total Method Requests", "site", "requests_total", true},
      {"\\Web Service(*)\\Total Bytes Sent", "site", "bytes_total", true},
      {"\\Web Service(*)\\Total Bytes Received", "site", "bytes_in_total", false},
      {"\\Web Service(*)\\Total Not Found Errors", "site", "not_found_total", false},
      {"\\HTTP Service Request Queues(*)\\CurrentQueueSize", "pool", "queue", true},
      {"\\HTTP Service Request Queues(*)\\RejectedRequests", "pool", "rejected_total", true},
      {"\\W3SVC_W3WP(*)\\Active Requests", "worker", "requests_active", false},
  };
  return rows;
}

std::map<std::string, double> pdhInstances(platform::counterQuery& q, int counter, size_t limit) {
  std::map<std::string, double> out;
  size_t size = 0, count = 0;
  // Called without a buffer, the read must answer "more data" and set the size; any other status
  // means there is nothing to fetch.
  if (q.formattedArray(counter, platform::kPdhFmtDoubleNoCap, size, count, nullptr) != platform::kPdhMoreData) {
    return out;
  }
  if (size == 0 || size > kBufferMost) return out;
  std::vector<platform::counterItem> items;
  if (q.formattedArray(counter, platform::kPdhFmtDoubleNoCap, size, count, &items) != 0) return out;
  for (size_t i = 0; i < count && i < items.size(); ++i) {
    const auto& it = items[i];
    // One instance with a bad status is left out without losing the others.
    if (it.status != platform::kPdhCstatusValidData && it.status != platform::kPdhCstatusNewData) continue;
    if (it.instance.empty()) continue;
    // A repeated name keeps the later value.
    if (!out.contains(it.instance) && out.size() >= limit) break;
    out[it.instance] = it.value;
    if (out.size() >= limit) break;
  }
  return out;
}

std::string iisLabel(std::string_view instance) {
  std::string out;
  for (unsigned char c : instance) {
    if (out.size() >= kLabelMost) break;
    // A byte of a character beyond ASCII continues the one "_" its first byte wrote.
    if (c >= 0x80 && (c & 0xC0) == 0x80) continue;
    char l = char(std::tolower(c));
    // The bound of 20 is applied before the trim, so a label can end up shorter. "Default Web
    // Site" gives "default_web_site".
    out.push_back(((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) && c < 0x80 ? l : '_');
  }
  size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return "";
  size_t b = out.find_last_not_of('_');
  return out.substr(a, b - a + 1);
}

iisFigures iisSeries(const std::vector<std::map<std::string, double>>& values) {
  const auto& rows = iisCounters();
  // Names are gathered over all rows of a scope before labels are given, so a site has the same
  // label under each metric. The set sorts them, which makes the choice of four repeatable for the
  // same names.
  auto labelsOf = [&](std::string_view scope) {
    std::set<std::string> names;
    for (size_t r = 0; r < rows.size() && r < values.size(); ++r) {
      if (rows[r].scope != scope) continue;
      for (const auto& [inst, v] : values[r]) {
        if (inst != "_Total" && !inst.starts_with("---")) names.insert(inst);
      }
    }
    std::map<std::string, std::string> labels;
    std::set<std::string> taken;
    for (const auto& n : names) {
      if (labels.size() >= kLabelledMost) break;
      std::string l = iisLabel(n);
      // Two names can give one label: "My Site" and "my-site" both become "my_site". The first in
      // sort order keeps it, and the other uses up none of the four places.
      if (l.empty() || !taken.insert(l).second) continue;
      labels[n] = l;
    }
    return labels;
  };
  auto sites = labelsOf("site");
  auto pools = labelsOf("pool");
  iisFigures out;
  for (size_t r = 0; r < rows.size() && r < values.size(); ++r) {
    const iisCounter& row = rows[r];
    for (const auto& [inst, v] : values[r]) {
      std::string label;
      // Site and worker totals share the label "iis". The pools' "_Total" gets no label, as
      // labelsOf leaves it out.
      if ((row.scope == "site" || row.scope == "worker") && inst == "_Total") {
        label = "iis";
      } else if (row.scope == "site" && row.perInstance && sites.contains(inst)) {
        label = "iis." + sites[inst];
      } else if (row.scope == "pool" && pools.contains(inst)) {
        label = "iis.pool." + pools[inst];
      } else {
        continue;
      }
      if (!std::isfinite(v) || v < 0) continue;
      out[label].try_emplace(row.metric, v);
    }
  }
  return out;
}

std::optional<iisFigures> iisState::iisSamples(base::Time now) {
  base::mutexLock g(mu_);
  if (!ready_) {
    if (triedAt_ && now - *triedAt_ < kSetupRest) return std::nullopt;
    // Noted before the attempt, so each early return below starts the rest period.
    triedAt_ = now;
    auto q = platform::counterQuery::open();
    if (!q) return std::nullopt;
    std::vector<std::optional<int>> handles;
    bool site = false;
    for (const auto& row : iisCounters()) {
      auto h = (*q)->addEnglishCounter(row.path);
      // An empty place stands for a counter that failed, which keeps the index equal to the row's.
      handles.push_back(h ? std::optional<int>(*h) : std::nullopt);
      if (h && row.scope == "site") site = true;
    }
    // No site counter: IIS is not there.
    if (!site) return std::nullopt;
    query_ = std::move(*q);
    handles_ = std::move(handles);
    ready_ = true;
  }
  if (!query_->collect()) {
    // The query is dropped whole, so the next attempt after the rest adds its counters anew.
    query_.reset();
    handles_.clear();
    ready_ = false;
    triedAt_ = now;
    return std::nullopt;
  }
  std::vector<std::map<std::string, double>> values;
  for (const auto& h : handles_)
    values.push_back(h ? pdhInstances(*query_, *h, kInstancesMost) : std::map<std::string, double>{});
  auto out = iisSeries(values);
  // No figures is not a failure: the query stays open and the next call collects again.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace halvarine::agent
