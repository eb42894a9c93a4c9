/*
 * Merges the figures of status pages, access-log tails and IIS into one JSON object keyed by
 * label, and turns the database samples into another. Both samplers ask for the plan items on each
 * call; without them, IIS and the database sampler are still asked. No figures at all gives none
 * rather than an empty object.
 */
#include "internal/agent/logs/agentlogs.h"

#include "internal/agent/logs/logreader.h"

namespace halvarine::agent {

void agentLogs::runLogReader(const base::context& ctx, const planItem& item, const grant::Set& grants) {
  agent::runLogReader(*host_, ctx, item, grants);
}

std::optional<boost::json::object> agentLogs::webSamples(base::Time now) {
  auto items = samples_->planItems();
  labelFigures result;
  if (items) {
    if (auto pages = web_.read(sampleSources(*items), now)) result = std::move(*pages);
    auto roots = [this](const std::string& path, const planItem& item) { return samples_->withinRoots(path, item); };
    // A tail's figures join a status page's of the same label.
    for (auto& [label, figs] : web_.logSamples(logSampleItems(*items), roots)) {
      for (auto& [k, v] : figs) result[label][k] = v;
    }
  }
  // Comes last and replaces a label's figures whole, where the tails above join key by key.
  if (auto iis = iis_.iisSamples(now)) {
    for (auto& [label, figs] : *iis) result[label] = std::move(figs);
  }
  if (result.empty()) return std::nullopt;
  return figuresJSON(result);
}

std::optional<boost::json::object> agentLogs::dbSamplesNow(base::Time now) {
  auto items = samples_->planItems();
  auto figs = db_.dbSamplesNow(items ? dbSampleItems(*items) : std::vector<planItem>{}, now);
  if (!figs) return std::nullopt;
  return figuresJSON(*figs);
}

}  // namespace halvarine::agent
