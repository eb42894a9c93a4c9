// Fakes of the subsystem services for the tests of the spine and the channel: each records what
// it was asked and otherwise answers as the stand-in does.
#pragma once

#include <atomic>
#include <string>
#include <vector>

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
  void writeSent() override { note("sent"); }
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

}  // namespace halvarine::agent::testutil
