// The agent's plan service: fetches the centre's sensor plan, checks its detached signature
// against the collection profile's plan keys (or runs unsigned when the profile names none),
// decodes and admits it, hands the admitted items to the plan runner and acknowledges the plan
// through the outbox; stops collection by plan when the accepted signature expires. It holds the
// plan layer's state of the Agent: the grant set, the quota book, the read gate and the runner.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/plan/grants.h"
#include "internal/agent/plan/maskrules.h"
#include "internal/agent/plan/planservices.h"
#include "internal/agent/plan/runner.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

class envelopeState;

// How far a plan signature's signing time may lie ahead of the centre's time as the agent knows it.
inline constexpr int64_t kPlanSignedAheadS = 600;
// The waits before a catalog that failed to install is fetched again.
inline constexpr base::duration kCatalogRetryFirst = std::chrono::minutes(1);
inline constexpr base::duration kCatalogRetryMost = std::chrono::hours(1);

struct planSig {
  std::string KeyID;
  int64_t SignedAt = 0;
  int64_t ExpiresAt = 0;
};

// "plan signature: expired", returned with the planSig of a signature that verified.
const base::Error& errPlanSigExpired();

// Parses and verifies the plan signature header over the body for this node; the keys map key id
// to the raw 32-byte public key.
std::pair<std::optional<planSig>, std::optional<base::Error>> verifyPlanSig(
    std::string_view header, std::string_view nodeKey, std::string_view body,
    const std::map<std::string, std::string>& keys, base::Time now);

// The profile's usable plan keys: key id to raw key, only where the id is the key's own.
std::map<std::string, std::string> planKeysOf(const profileDoc& p);

// The osquery schedule name of a plan item: "wp:" and the id with every character but an ASCII
// letter, digit, "-", "_" or ":" turned into "_".
std::string osqueryScheduleName(std::string_view itemID);

// The "kyv.plan-ack.v2" document; the details of the rejections are masked.
std::string planAckBody(std::string_view nodeKey, int64_t version, std::string_view status, std::string_view reason,
                        const std::vector<planRejection>& rejected);

class agentPlans final : public planServices, private itemRunners {
 public:
  explicit agentPlans(Agent& a);
  ~agentPlans() override;

  bool inBuild() const override { return true; }
  std::vector<std::string> sensors() const override;
  void loadCachedCatalog() override;
  void refreshPlan(const base::context& ctx) override;
  void expirePlan(base::Time now) override;
  void stopPlan() override;
  std::string loadGrants(const profileDoc& profile) override;
  std::vector<std::string> taskTypes() const override { return tasks_.types(); }
  void setTaskKeys(const store::SignedProfile& p) override { tasks_.setTaskKeys(p); }
  void restoreWatches(const base::context& ctx) override { tasks_.restoreWatches(ctx); }
  void onTask(const base::context& ctx, const std::string& task) override;
  void cancelTask(const std::string& taskId) override { tasks_.cancelTask(taskId); }
  std::string planSignature() override;
  base::duration refreshWait(base::duration regular) override;
  std::optional<boost::json::object> readGateStats() override { return grants.gate.stats(); }
  void rerunItems(const std::vector<std::string>& keys) override;
  void rerunProbes() override;
  bool readChanged(const observationV2& obs) override { return reads.changed(obs); }
  void readBatch(const std::vector<std::string>& items, const std::string& batchAt) override;
  std::string takeOsqBatch(const std::string& name) override { return osqBatch.take(name); }
  std::optional<planItem> osqueryItem(const std::string& name) override;
  std::optional<std::vector<planItem>> planItems() override;
  bool withinRoots(const std::string& path, const planItem& item) override;

  // Checks the plan's signature; a reason code and detail, both empty when the plan may go on.
  std::pair<std::string, std::string> checkPlanSig(std::string_view header, std::string_view body);
  void applyPlan(const base::context& ctx, std::string_view body);
  // One run of a config item: one observation of the masked files.
  void runConfig(const planItem& item, const grant::Set& grants);

  // The running plan's runner; none without a plan.
  std::shared_ptr<planRunner> running();

  // Installs the catalog the plan names unless it is the one installed; the engine in force
  // stays when it fails. keys are the profile's pack keys.
  base::Status applyCatalog(const base::context& ctx, const maskRulesRef& ref, const grant::keyLookup& keys);
  // The signed catalog of that digest from the centre.
  base::Result<catalogWire> fetchCatalog(const base::context& ctx, const std::string& sha);
  // The ids of the running plan's items, in plan order; none without a plan.
  std::vector<std::string> planItemIDs();

  // Hands the admitted osquery items to the osquery service: the plan's part of its schedule,
  // and the items by schedule name for its results. With no osquery item the part is cleared.
  void applyOsqueryItems(const std::vector<planItem>& items);

  grantState grants;
  std::atomic<int64_t> workersAbandoned{0};
  readDigests reads;      // the last reading of each item, for read batches
  osqBatchBook osqBatch;  // batch times waiting for the next result of an osquery query
  // The plan's osquery items by schedule name ("wp:" and the sanitized id), replaced whole.
  std::atomic<std::shared_ptr<const std::map<std::string, planItem>>> osqItems;

 private:
  void runItemKind(const base::context& ctx, const planItem& item, const grant::Set& grants) override;
  bool periodic(std::string_view kind) const override;
  bool ownThread(std::string_view kind) const override;
  void runThread(const base::context& ctx, const planItem& item, const grant::Set& grants,
                 const std::function<void(const std::vector<std::string>&)>& filesChanged) override;
  void registryTrigger(const base::context& ctx, const planItem& item, const std::function<void()>& signal) override;
  void acknowledge(int64_t version, std::string_view status, std::string_view reason,
                   const std::vector<planRejection>& rejected);
  std::string nodeKey();
  void setMode(const std::string& mode);
  // Builds the engine from the catalog, records what is installed and keeps the record on disk;
  // the caller holds the catalog lock.
  void installCatalog(envelopeState& env, std::shared_ptr<const mask::Catalog> cat, const maskRulesRef& ref,
                      const catalogWire& w);
  // Cancels the running plan alone and returns once its workers have stopped or were given up.
  void stopRunner();
  // Ends collection by plan (a 404, an expiry): the runner and the plan's osquery queries.
  void withdrawPlan();
  // Installs the catalog the plan names; "mask_rules_invalid" when it fails, which sets the
  // wait before the next try.
  std::string installPlanCatalog(const base::context& ctx, const sensorPlan& plan);
  bool catalogRetryDue();

  Agent& a_;
  taskRunner tasks_;         // the centre's one-off tasks, gated by the grants above
  base::Mutex planFetchMu_;  // one refresh at a time, from the request to the acknowledgement
  base::Mutex modeMu_;
  std::string planSigMode_ GUARDED_BY(modeMu_);
  std::atomic<int64_t> planExpires_{0};
  base::Mutex planMu_;
  std::shared_ptr<planRunner> planRun_ GUARDED_BY(planMu_);
  // Runners that gave up a worker: kept until the service goes, so every thread is joined.
  std::vector<std::shared_ptr<planRunner>> retired_ GUARDED_BY(planMu_);
  // A catalog the plan in force names that could not be installed: when to try it again and the
  // wait that led there (from kCatalogRetryFirst, doubling up to kCatalogRetryMost).
  struct catalogRetry {
    base::Time at;
    base::duration wait;
  };
  base::Mutex catRetryMu_;
  std::optional<catalogRetry> catRetry_ GUARDED_BY(catRetryMu_);
};

}  // namespace halvarine::agent
