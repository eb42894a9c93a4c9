// What the spine and the channel ask of the observation books (the sent book, the revision book,
// the change clock, the read-health book and the loss report); the spool itself is built and
// called directly. `nullObsServices` stands in while the books are not in this build.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/core/service.h"
#include "internal/base/clock.h"

namespace halvarine::agent {

struct obsServices : agentService {
  std::string_view title() const override { return "observations"; }
  // The three final flushes of a run, in this order.
  virtual void flushConfirms() = 0;
  virtual void writeBooks() = 0;
  virtual void flushChanges() = 0;
  // The centre asked for these sources in full.
  virtual void needFull(const std::vector<std::string>& keys) = 0;
  // Re-states the sent book's digests when the last time is at least `interval` ago.
  virtual void maybeResync(base::duration interval) = 0;
  // Turns the loss ledger's entries into "queue_loss" observations (at most once a minute).
  virtual void reportDrops() = 0;
  // Items whose latest reads failed, and the longest such run; (0, 0) when none.
  virtual std::pair<int64_t, int64_t> failing() = 0;
  // The writes of the books' files that failed since start.
  virtual int64_t bookWriteFailures() = 0;
};

struct nullObsServices final : obsServices {
  bool inBuild() const override { return false; }
  void flushConfirms() override {}
  void writeBooks() override {}
  void flushChanges() override {}
  void needFull(const std::vector<std::string>&) override {}
  void maybeResync(base::duration) override {}
  void reportDrops() override {}
  std::pair<int64_t, int64_t> failing() override { return {0, 0}; }
  int64_t bookWriteFailures() override { return 0; }
};

}  // namespace halvarine::agent
