// What the observation books and the builder ask of the agent that holds them: its identity
// texts, its spool, its masking engine, and the plan runner's side of need-full re-reads and read
// batches. The agent answers it; tests answer it with a fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/spool/observation.h"
#include "internal/agent/spool/spool.h"
#include "internal/mask/engine.h"

namespace halvarine::agent {

struct obsHost {
  virtual ~obsHost() = default;
  // The node key of the node state; empty before registration.
  virtual std::string nodeKey() = 0;
  // The enrolled device record's tenant; empty without one.
  virtual std::string tenantId() = 0;
  // The spool, absent until the agent made it.
  virtual Buffer* spool() = 0;
  // The masking engine in force, absent until one is installed.
  virtual std::shared_ptr<const mask::Engine> engine() = 0;
  // Makes those sources read again now (plan workers, osquery queries). Without a running plan
  // there is nothing to wake.
  virtual void rerunItems(const std::vector<std::string>& keys) = 0;
  // Whether an item's reading differs from its last one (the read digests of read batches).
  virtual bool readChanged(const observationV2&) { return false; }
  // Wakes an item's read partners for the batch of that time.
  virtual void readBatch(const std::vector<std::string>& items, const std::string& batchAt) {
    (void)items;
    (void)batchAt;
  }
};

}  // namespace halvarine::agent
