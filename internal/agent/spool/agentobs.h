// The agent's observation service: the books (sent book, revision book, change clock, read health)
// and the builder's shared state, answering the spine and the channel through `obsServices` and
// drawing the node key, tenant, spool and masking engine from the Agent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/spool/builder.h"
#include "internal/agent/spool/obsservices.h"

namespace halvarine::agent {

struct Agent;

class agentObs final : public obsServices, public obsHost {
 public:
  explicit agentObs(Agent& a);

  bool inBuild() const override { return true; }
  void flushConfirms() override { hub_.sent.flushConfirms(); }
  void writeBooks() override {
    hub_.sent.write();
    hub_.revs.write();
  }
  void flushChanges() override { hub_.changes.flush(); }
  void needFull(const std::vector<std::string>& keys) override { hub_.sent.needFull(keys); }
  void maybeResync(base::duration interval) override { hub_.sent.maybeResync(interval); }
  void reportDrops() override { hub_.reportDrops(); }
  std::pair<int64_t, int64_t> failing() override { return hub_.health.failing(); }
  int64_t bookWriteFailures() override { return hub_.writes.failures(); }

  std::string nodeKey() override;
  std::string tenantId() override;
  Buffer* spool() override;
  std::shared_ptr<const mask::Engine> engine() override;
  // The plan service wakes the workers of the running plan; read batches go to it too.
  void rerunItems(const std::vector<std::string>& keys) override;
  bool readChanged(const observationV2& obs) override;
  void readBatch(const std::vector<std::string>& items, const std::string& batchAt) override;

  obsHub& hub() { return hub_; }

 private:
  Agent& a_;
  obsHub hub_;
};

// The builder's side of the agent's observation service, for sensors and tasks; absent when the
// agent runs a stand-in (tests with fakes).
obsHub* obsHubOf(Agent& a);

}  // namespace halvarine::agent
