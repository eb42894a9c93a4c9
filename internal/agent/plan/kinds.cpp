// The item kinds the plan service does not read through a schedule: osquery items, handed to the
// osquery service; file watches and event-log items, each on a thread of its own for the item's
// life; and journal items, which a Windows host has no journal for.
#include <boost/json.hpp>

#include "internal/agent/core/agent.h"
#include "internal/agent/plan/agentplans.h"
#include "internal/agent/plan/configrun.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/spool/agentobs.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;

std::string osqueryScheduleName(std::string_view itemID) { return "wp:" + sanitizeName(itemID); }

void agentPlans::applyOsqueryItems(const std::vector<planItem>& items) {
  std::map<std::string, osqScheduleEntry> schedule;
  auto byName = std::make_shared<std::map<std::string, planItem>>();
  for (const auto& it : items) {
    if (it.kind != "osquery") continue;
    std::string name = osqueryScheduleName(it.id);
    osqScheduleEntry e;
    e.query = it.source ? std::string(base::trimSpace(it.source->query)) : std::string();
    e.interval = std::chrono::duration_cast<std::chrono::seconds>(it.schedule.interval()).count();
    e.snapshot = true;
    schedule[name] = std::move(e);
    (*byName)[name] = it;
  }
  osqItems.store(std::move(byName));
  if (a_.osq) a_.osq->SetExtraSchedule(schedule);
}

bool agentPlans::ownThread(std::string_view kind) const {
  return kind == "journald" || kind == "file_watch" || kind == "eventlog";
}

void agentPlans::registryTrigger(const base::context& ctx, const planItem& item, const std::function<void()>& signal) {
  a_.files->pollRegistry(ctx, item, signal);
}

void agentPlans::runThread(const base::context& ctx, const planItem& item, const grant::Set& grants,
                           const std::function<void(const std::vector<std::string>&)>& filesChanged) {
  if (item.kind == "file_watch") {
    a_.files->runFileWatch(ctx, item, grants, filesChanged);
    return;
  }
  if (item.kind == "eventlog") {
    a_.events->runEventlog(ctx, item);
    return;
  }
  if (item.kind != "journald") return;
  obsHub* hub = obsHubOf(a_);
  if (!hub) return;
  (void)hub->itemObservation("unsupported", "unsupported_platform", nullptr,
                             bj::value(bj::object{{"error", "journald reads are implemented on Linux only"}}),
                             std::nullopt, toObsItem(item));
}

}  // namespace halvarine::agent
