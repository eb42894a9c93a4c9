/*
 * Turns plan items into web figures: read fetches status pages and port statistics, logSamples
 * follows access logs, and figuresJSON writes either result as JSON. Both passes take items
 * already filtered to have a source, since they dereference it unchecked, and share one lock, so a
 * slow fetch also holds up the log pass. Between calls, failedAt_ and tails_ carry state by item
 * id, and entries for items no longer passed in are dropped.
 */
#include "internal/agent/logs/websamples.h"

#include <algorithm>
#include <cmath>

#include "internal/agent/plan/admit.h"
#include "internal/base/ctx.h"

namespace halvarine::agent {

namespace {

constexpr size_t kSourcesMost = 16;
constexpr size_t kFiguresMost = 24;
constexpr auto kPassLimit = std::chrono::seconds(2);
// The test against it is strict, so a source that failed at t is tried again at exactly t + 60 s.
constexpr auto kRest = std::chrono::seconds(60);

}  // namespace

std::vector<planItem> itemsWhere(const std::vector<planItem>& items, const std::function<bool(const planItem&)>& pick) {
  std::vector<planItem> out;
  for (const auto& it : items) {
    if (pick(it)) out.push_back(it);
  }
  std::sort(out.begin(), out.end(), [](const planItem& a, const planItem& b) { return a.id < b.id; });
  return out;
}

std::vector<planItem> sampleSources(const std::vector<planItem>& items) {
  return itemsWhere(
      items, [](const planItem& it) { return it.kind == "local_probe" && it.source && !it.source->sample.empty(); });
}

// Returns a reference to one function-local static, so an assignment through it replaces the
// reader for the whole process.
portStatsFn& readPortStats() {
  static portStatsFn fn = [](int64_t, base::Time) { return std::pair<sampleFigures, std::string>{{}, "unsupported"}; };
  return fn;
}

std::optional<labelFigures> sampleState::read(const std::vector<planItem>& items, base::Time now) {
  if (items.empty()) return std::nullopt;
  base::mutexLock g(mu_);
  for (auto it = failedAt_.begin(); it != failedAt_.end();) {
    bool listed = std::any_of(items.begin(), items.end(), [&](const planItem& i) { return i.id == it->first; });
    it = listed ? std::next(it) : failedAt_.erase(it);
  }
  // A pass of its own, not the agent's: the metrics document must not lose its figures to a stop.
  auto [pass, cancel] = base::context::withTimeout(base::context::background(clock_), kPassLimit);
  labelFigures result;
  // The cap counts positions, not successful reads: a resting source still uses up one of the 16
  // places.
  for (size_t i = 0; i < items.size() && i < kSourcesMost; ++i) {
    const planItem& item = items[i];
    const planSource& s = *item.source;
    auto r = sampleReaders().find(s.sample);
    if (r == sampleReaders().end()) continue;
    if (auto f = failedAt_.find(item.id); f != failedAt_.end() && now - f->second < kRest) continue;
    // Ended, or at its deadline a moment before its timer says so.
    if (pass.done() || clock_.now() >= *pass.deadline()) continue;
    std::string label = sampleLabel(r->second.family, item.instance_key);
    sampleFigures figs;
    if (s.sample == "port_stats") {
      figs = readPortStats()(s.port, now).first;
      label = "tcp" + std::to_string(s.port);
    } else {
      sampleFetch page = fetchSample()(pass, pageClient(), s);
      // A fetch error, a reader without a parser and a page that yields nothing all leave figs
      // empty, and so share the failure path below.
      if (page.reason.empty() && r->second.parse) figs = r->second.parse(page.page);
    }
    if (figs.empty()) {
      // The rest is counted from the caller's now, not from the moment the fetch ended.
      failedAt_[item.id] = now;
      continue;
    }
    failedAt_.erase(item.id);
    // The names sort first in the map: the first 24 are kept.
    while (figs.size() > kFiguresMost) figs.erase(std::prev(figs.end()));
    // When two items share a label, the later one in the list replaces the earlier one's figures.
    result[label] = std::move(figs);
  }
  cancel();
  if (result.empty()) return std::nullopt;
  return result;
}

labelFigures sampleState::logSamples(const std::vector<planItem>& items, const rootsCheck& roots) {
  base::mutexLock g(mu_);
  labelFigures out;
  if (items.empty()) {
    // Unlike read, which leaves failedAt_ alone on an empty list, this forgets every tail.
    tails_.clear();
    return out;
  }
  for (auto it = tails_.begin(); it != tails_.end();) {
    bool listed = std::any_of(items.begin(), items.end(), [&](const planItem& i) { return i.id == it->first; });
    it = listed ? std::next(it) : tails_.erase(it);
  }
  for (size_t i = 0; i < items.size() && i < kTailItemsMost; ++i) {
    const planItem& item = items[i];
    std::string dialect = "apache";
    if (auto syn = logSyntaxes().find(item.source->log_syntax);
        syn != logSyntaxes().end() && !syn->second.accessKind.empty()) {
      dialect = syn->second.accessKind;
    }
    // Created on the first pass and kept even when the read fails, so the next pass continues with
    // the same tail.
    logTail& tail = tails_[item.id];
    if (tail.read(dialect, roots, item)) out[sampleLabel(dialect, item.instance_key)] = tail.n;
  }
  return out;
}

size_t sampleState::resting() {
  base::mutexLock g(mu_);
  return failedAt_.size();
}

boost::json::object figuresJSON(const labelFigures& figures) {
  boost::json::object out;
  for (const auto& [label, figs] : figures) {
    boost::json::object m;
    for (const auto& [name, v] : figs) {
      // Whole figures as integers: counts read as counts.
      if (v == std::floor(v) && v < 9.007199254740992e15) {
        // 25.0 becomes 25 and 0.5 stays a double; below this bound whole doubles convert to
        // int64_t exactly.
        m[name] = int64_t(v);
      } else {
        m[name] = v;
      }
    }
    out[label] = std::move(m);
  }
  return out;
}

}  // namespace halvarine::agent
