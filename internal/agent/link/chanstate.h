// The channel's group of the Agent's state: the spool it delivers from, the outbox, the live
// WebSocket connection, the poll's carry-overs, the counters of what went out, the keys that
// open the centre's sealed deliveries; and the few pieces the WebSocket session and the poll share
// (the greeting, the profile acknowledgement, the invalid node key).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/core/metrics.h"
#include "internal/agent/link/capabilities.h"
#include "internal/agent/link/envelope.h"
#include "internal/agent/link/message.h"
#include "internal/agent/link/secrets.h"
#include "internal/agent/spool/spool.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

struct Agent;

// The live WebSocket connection of a session; the session defines it.
struct wsConn;

// The channel loop's one test seam: scripted registration, session, poll and random wait in place
// of the real ones (an empty member uses the real one).
struct loopSeam {
  std::function<base::Status(const base::context&)> registerFn;
  std::function<base::Status(const base::context&)> runWSFn;
  std::function<base::Result<bool>(const base::context&)> pollFn;
  std::function<base::duration()> jitter;
};

struct chanState {
  explicit chanState(base::logger& log) : outbox(log) {}

  std::unique_ptr<Buffer> spool;  // made by the enrolled start-up; absent before
  ackOutbox outbox;

  // Only the channel loop's thread touches these.
  base::Time lastWSTry{};
  bool pollRecovered = false;
  base::Time lastHealth{};
  std::optional<message> pendingAck;
  // The collection-profile version the last registration answer named; a poll fetches it when it
  // is newer than the one applied (a session learns it from the welcome instead).
  std::atomic<int64_t> registeredProfile{0};

  base::Mutex wsMu;  // every write to the live connection, and wsLive
  std::shared_ptr<wsConn> wsLive GUARDED_BY(wsMu);

  std::atomic<int64_t> bytesOut{0};
  std::atomic<int64_t> msgsOut{0};

  capState cap;

  loopSeam seam;

  // The metrics document's sampler, primed by the enrolled start-up so that the first document
  // sent has rates; its counters are copied from bytesOut and msgsOut before each sample.
  // The sampler's own locks are taken inside it.
  base::Mutex metricsMu;
  std::unique_ptr<metricsCounters> counters GUARDED_BY(metricsMu);
  std::unique_ptr<metricsSampler> sampler GUARDED_BY(metricsMu);

  // The centre's sealed deliveries: the envelope key, binding and reuse key, and the secret store.
  std::unique_ptr<envelopeState> env;
  std::shared_ptr<secretStore> secrets;
};

// The greeting of this moment; records the capabilities revision it states as sent.
helloInfo hello(Agent& a);

// {"reason":..., "result":..., "version":...}: the reason masked as free text.
std::string ackBody(int64_t version, std::string_view result, std::string_view reason);

// True for errNodeInvalid (through any wrapping): the node key is then emptied and saved.
bool invalidNode(Agent& a, const base::Error& err);

// The capabilities document of this moment.
capabilities currentCapabilities(Agent& a);

// Primes the metrics sampler (its first document is dropped), so the next has rates.
void primeMetrics(Agent& a);
// The metrics document of this moment; nullopt before the sampler is primed.
std::optional<std::string> metricsNow(Agent& a);

// The centre's sealed deliveries ("secret", "reuse_key" messages as decoded JSON), handled in the
// calling thread; the secret's acknowledgement goes through the outbox.
void onSecretMessage(Agent& a, const boost::json::object& m);
void onReuseKeyMessage(Agent& a, const boost::json::object& m);

}  // namespace halvarine::agent
