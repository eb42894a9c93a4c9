// The agent's side of publisher grants and collection throttles: the verified grant set built from
// a collection profile, the global read gate that every periodic read and read task holds, and the
// probe-slot wait of an item.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/json.hpp>

#include "internal/agent/link/enrolment.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/ctx.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/grant/grant.h"
#include "internal/grant/quota.h"
#include "internal/platform/memory.h"

namespace halvarine::agent {

// The pack keys of a profile as the grant module takes them.
grant::keyLookup keyChain(const profileDoc& p);
// The verified grants of a profile; each grant that does not verify is logged ("GRANT_INVALID")
// and skipped.
grant::Set loadGrants(const profileDoc& p, base::logger& log);

// A small number of slots that bound the concurrent reads of the whole agent.
class readGate {
 public:
  // idle runs when the last read of a burst gives its slot back: by default it hands the burst's
  // freed memory and the code it ran back to the system (platform::releaseFreeMemory).
  explicit readGate(int slots, std::function<void()> idle = platform::releaseFreeMemory);
  // Half the logical processors, at least 2 and at most 4.
  static int slotsFor(unsigned processors);

  struct entry {
    std::function<void()> release;  // takes effect once, however often it is called
    base::duration waited{0};
    bool ok = false;
  };
  // A slot, waiting for one while the context lives; without one when the context ended first.
  entry enter(const base::context& ctx);
  // slots, busy, peak, reads, waited_reads, waited_ms, longest_wait_ms.
  boost::json::object stats();

 private:
  struct state {
    base::Mutex mu;
    std::condition_variable cv;
    int slots = 0;
    int busy GUARDED_BY(mu) = 0;  // slots held now
    int peak GUARDED_BY(mu) = 0;
    std::function<void()> idle;
  };
  std::shared_ptr<state> st_;
  std::atomic<int64_t> reads_{0}, waiters_{0}, waitedMS_{0}, longest_{0};
};

// The plan layer's grant state of the Agent: the verified grant set, replaced whole and read
// without a lock, the quota book, which keeps its counts across plans, and the read gate.
struct grantState {
  explicit grantState(int gateSlots) : gate(gateSlots) {}
  std::atomic<std::shared_ptr<const grant::Set>> grants;
  grant::quotaBook quotas;
  readGate gate;

  // The set in force; an empty one before any was installed.
  std::shared_ptr<const grant::Set> current() const;
  // The grant step of applying a collection profile: builds the profile's verified set, installs
  // it and answers its fingerprint.
  std::string install(const profileDoc& p, base::logger& log);
};

// No gate: a read is let through at once with a release that does nothing.
readGate::entry enterGate(readGate* gate, const base::context& ctx);

// How long a probe item's command waits for a probe slot: its interval, but at least 60 s.
base::duration probeSlotWait(const planItem& item);

}  // namespace halvarine::agent
