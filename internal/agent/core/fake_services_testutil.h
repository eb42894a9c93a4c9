// Fakes of the subsystem services for the tests of the spine, the channel and the plans: each
// records what it was asked and otherwise answers as the stand-in does.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/agent/osquery/osqueryservices.h"
#include "internal/agent/plan/planservices.h"
#include "internal/agent/spool/obsservices.h"
#include "internal/base/mutex.h"

namespace halvarine::agent::testutil {

// The observation books: the final flushes in order, and the sources asked for in full.
struct recordingObs final : obsServices {
  base::Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  std::vector<std::string> fullFor GUARDED_BY(mu);
  std::vector<base::duration> resyncs GUARDED_BY(mu);
  bool inBuild() const override { return true; }
  void flushConfirms() override { note("confirms"); }
  void writeBooks() override { note("sent"); }
  void flushChanges() override { note("changes"); }
  void needFull(const std::vector<std::string>& keys) override {
    base::mutexLock g(mu);
    fullFor = keys;
  }
  void maybeResync(base::duration interval) override {
    base::mutexLock g(mu);
    resyncs.push_back(interval);
  }
  void reportDrops() override {}
  std::pair<int64_t, int64_t> failing() override { return {0, 0}; }
  int64_t bookWriteFailures() override { return 0; }
  std::vector<base::duration> resyncsSeen() {
    base::mutexLock g(mu);
    return resyncs;
  }
  std::vector<std::string> seen() {
    base::mutexLock g(mu);
    return calls;
  }
  std::vector<std::string> full() {
    base::mutexLock g(mu);
    return fullFor;
  }

 private:
  void note(const char* what) {
    base::mutexLock g(mu);
    calls.emplace_back(what);
  }
};

// A plan service in the build that does nothing: the fakes below change what their tests look at.
struct quietPlans : planServices {
  bool inBuild() const override { return true; }
  void loadCachedCatalog() override {}
  void refreshPlan(const base::context&) override {}
  void expirePlan(base::Time) override {}
  void stopPlan() override {}
  std::string loadGrants(const profileDoc&) override { return ""; }
  void setTaskKeys(const store::SignedProfile&) override {}
  void restoreWatches(const base::context&) override {}
  void onTask(const base::context&, const std::string&) override {}
  void cancelTask(const std::string&) override {}
  std::string planSignature() override { return ""; }
  std::optional<boost::json::object> readGateStats() override { return std::nullopt; }
};

// The plans: counts the refreshes; tasks and grants are ignored.
struct countingPlans final : quietPlans {
  std::atomic<int> refreshes{0};
  void refreshPlan(const base::context&) override { refreshes++; }
};

// An osquery service that is in the build and keeps what the plan hands it.
struct recordingOsquery final : osqueryServices {
  bool inBuild() const override { return true; }
  std::vector<std::string> sensors() const override { return {"osquery"}; }
  void Run(const base::context&) override {}
  void Stop() override {}
  void SetConfig(const std::string&) override {}
  std::string Version() override { return "5.0.0"; }
  bool Running() override { return true; }
  int Pid() override { return 0; }
  std::optional<boost::json::object> Warning() override { return std::nullopt; }
  void setPaused(bool) override {}
  void SetExtraSchedule(const std::map<std::string, osqScheduleEntry>& s) override {
    base::mutexLock g(mu);
    schedules.push_back(s);
  }
  void RunNow(const std::vector<std::string>& names) override {
    base::mutexLock g(mu);
    runNow.push_back(names);
  }
  // Live queries: the time limit each was given, answered by `answer` (no rows when unset).
  base::Result<std::vector<osqRow>> runQuery(const base::context& ctx, const std::string& sql,
                                             base::duration timeout) override {
    {
      base::mutexLock g(mu);
      queryLimits.push_back(timeout);
    }
    if (answer) return answer(ctx, sql, timeout);
    return std::vector<osqRow>{};
  }
  base::duration queryTimeout() override { return limit; }
  std::function<base::Result<std::vector<osqRow>>(const base::context&, const std::string&, base::duration)> answer;
  base::duration limit = std::chrono::seconds(60);
  base::Mutex mu;
  std::vector<base::duration> queryLimits GUARDED_BY(mu);
  std::vector<std::map<std::string, osqScheduleEntry>> schedules GUARDED_BY(mu);
  std::vector<std::vector<std::string>> runNow GUARDED_BY(mu);
};

}  // namespace halvarine::agent::testutil
