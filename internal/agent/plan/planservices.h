// What the spine, the collection profile and the channel ask of the plans, grants and tasks.
// `nullPlanServices` stands in while the plan runner is not in this build: it runs no plan and
// answers each plan as one this agent cannot run, so the centre is never left waiting for an
// acknowledgement; tasks go to the task runner, without grants.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/core/service.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/plan/tasks.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/mutex.h"

namespace halvarine::store {
struct SignedProfile;
}

namespace halvarine::agent {

struct Agent;
struct profileDoc;
struct observationV2;

struct planServices : agentService {
  std::string_view title() const override { return "plans and tasks"; }
  // Installs the mask-rules catalog cached in the data folder, when there is a usable one.
  virtual void loadCachedCatalog() = 0;
  // Fetches, verifies, applies and acknowledges the sensor plan; failures are logged.
  virtual void refreshPlan(const base::context& ctx) = 0;
  // Stops collection by plan when the accepted plan's signature has expired.
  virtual void expirePlan(base::Time now) = 0;
  // How long the plan refresher waits before its next refresh: the regular wait, or less when
  // something the plan names is to be tried again sooner.
  virtual base::duration refreshWait(base::duration regular) { return regular; }
  // The agent's stop: cancels the running plan and every running task, and returns once their
  // threads have ended.
  virtual void stopPlan() = 0;
  // Verifies and installs the profile's publisher grants; answers their fingerprint.
  virtual std::string loadGrants(const profileDoc& profile) = 0;
  // The task-signing keys of a signed device profile.
  virtual void setTaskKeys(const store::SignedProfile& profile) = 0;
  // Resumes the stored watch tasks under the agent's run context.
  virtual void restoreWatches(const base::context& ctx) = 0;
  // A signed task from the channel (raw JSON); answered through the outbox.
  virtual void onTask(const base::context& ctx, const std::string& task) = 0;
  virtual void cancelTask(const std::string& taskId) = 0;
  // "signed", "unsigned", "expired", or empty before any plan.
  virtual std::string planSignature() = 0;
  // The read gate's figures for the health document; none without a gate.
  virtual std::optional<boost::json::object> readGateStats() = 0;

  // The sent book's re-read of sources the centre asked for in full: their workers read now.
  // Without a running plan there is nothing to wake.
  virtual void rerunItems(const std::vector<std::string>& keys) { (void)keys; }
  // A monitoring account arrived or went: every probe item reads again at once. Without a
  // running plan there is nothing to wake.
  virtual void rerunProbes() {}
  // Whether an item's reading differs from the last one it gave (the start of a read batch).
  virtual bool readChanged(const observationV2& obs) {
    (void)obs;
    return false;
  }
  // Asks the items to read at once for the batch of that time.
  virtual void readBatch(const std::vector<std::string>& items, const std::string& batchAt) {
    (void)items;
    (void)batchAt;
  }
  // The batch time waiting for an osquery schedule name, once; empty when none.
  virtual std::string takeOsqBatch(const std::string& name) {
    (void)name;
    return "";
  }
  // The plan's osquery item of a schedule name ("wp:..."); none without one.
  virtual std::optional<planItem> osqueryItem(const std::string& name) {
    (void)name;
    return std::nullopt;
  }
  // Copies of the running plan's items that have a worker, sorted by id; none while no plan runs.
  virtual std::optional<std::vector<planItem>> planItems() { return std::nullopt; }
  // Whether the running plan's grant of the item's publisher admits the path; false without a
  // plan or a grant.
  virtual bool withinRoots(const std::string& path, const planItem& item) {
    (void)path;
    (void)item;
    return false;
  }
};

class nullPlanServices final : public planServices {
 public:
  explicit nullPlanServices(Agent& a) : a_(a), tasks_(a, nullptr) {}
  bool inBuild() const override { return false; }
  std::vector<std::string> taskTypes() const override { return tasks_.types(); }
  void loadCachedCatalog() override {}
  // Reads the plan's version and item ids and acknowledges every item as one no runner of this
  // agent can read.
  void refreshPlan(const base::context& ctx) override;
  void expirePlan(base::Time) override {}
  void stopPlan() override { tasks_.stop(); }
  std::string loadGrants(const profileDoc&) override { return ""; }
  void setTaskKeys(const store::SignedProfile& p) override { tasks_.setTaskKeys(p); }
  void restoreWatches(const base::context&) override {}
  void onTask(const base::context& ctx, const std::string& task) override { tasks_.onTask(ctx, task); }
  void cancelTask(const std::string& taskId) override { tasks_.cancelTask(taskId); }
  std::string planSignature() override { return ""; }
  std::optional<boost::json::object> readGateStats() override { return std::nullopt; }

 private:
  Agent& a_;
  base::Mutex fetchMu_;  // one plan fetch at a time
  taskRunner tasks_;     // without grants: only the ungated types run
};

}  // namespace halvarine::agent
