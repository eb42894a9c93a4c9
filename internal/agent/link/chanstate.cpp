#include "internal/agent/link/chanstate.h"

#include <boost/json.hpp>

#include "internal/agent/core/agent.h"
#include "internal/agent/link/channel.h"
#include "internal/agent/link/enrolment.h"
#include "internal/mask/engine.h"
#include "internal/mask/obs.h"
#include "internal/mask/scan.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

capabilities currentCapabilities(Agent& a) {
  auto& ch = a.chan;
  capSources src;
  src.bufferMaxMB = ch.spool ? ch.spool->Max() : 0;
  src.agentVersion = a.Version;
  if (a.osq->inBuild()) src.osqueryVersion = a.osq->Version();
  for (auto* s : a.services()) {
    // A stand-in may still run tasks of its own (the task runner works without the plan runner).
    for (auto& t : s->taskTypes()) src.taskTypes.insert(t);
    if (!s->inBuild()) continue;
    // The sensors of plan items run only through the plan runner; osquery runs from the profile.
    if (s != a.osq.get() && !a.plans->inBuild()) continue;
    for (auto& x : s->sensors()) src.sensors.insert(x);
  }
  return buildCapabilities(src);
}

helloInfo hello(Agent& a) {
  auto& ch = a.chan;
  helloInfo h;
  {
    base::mutexLock g(a.stateMu);
    h.ProfileVersion = a.state.profileVersion;
  }
  h.AgentVersion = a.Version;
  h.OsqueryVersion = a.osq->Version();
  auto caps = currentCapabilities(a);
  h.Capabilities = encodeCapabilities(caps);
  ch.cap.noteHello(caps.revision, a.clock.now());
  if (ch.env) {
    h.EnvelopeBinding = ch.env->binding();
    h.ReuseKeyVersion = ch.env->reuseKeyVersion();
  }
  if (ch.secrets)
    if (auto v = ch.secrets->versions()) h.Secrets = std::move(*v);
  return h;
}

namespace {
const std::shared_ptr<const mask::Engine>& defaultEngine() {
  static const std::shared_ptr<const mask::Engine> e = mask::New(nullptr, nullptr);
  return e;
}
}  // namespace

std::string ackBody(int64_t version, std::string_view result, std::string_view reason) {
  std::string masked;
  if (!reason.empty()) {
    mask::Obs obs(defaultEngine(), {});
    masked = mask::Blob(obs, reason);
  }
  // Member names in sorted order, as the centre reads the body.
  boost::json::object o;
  o["reason"] = masked;
  o["result"] = std::string(result);
  o["version"] = version;
  return boost::json::serialize(o);
}

bool invalidNode(Agent& a, const base::Error& err) {
  if (!err.is(errNodeInvalid())) return false;
  a.Log.warn("node key no longer valid; re-registering");
  {
    base::mutexLock g(a.stateMu);
    a.state.nodeKey.clear();
  }
  a.saveState();
  return true;
}

void onSecretMessage(Agent& a, const boost::json::object& m) {
  auto& ch = a.chan;
  secretDelivery d{a.Log,
                   a.clock,
                   ch.secrets,
                   ch.env.get(),
                   [&ch](std::string text) {
                     if (auto msg = decodeMessage(text)) ch.outbox.enqueue(std::move(*msg));
                   },
                   [&a] { a.plans->rerunProbes(); }};
  d.onSecret(m);
}

void onReuseKeyMessage(Agent& a, const boost::json::object& m) {
  auto& ch = a.chan;
  if (!ch.env) {
    a.Log.warn("REUSE_KEY_INVALID", {{"reason", "no envelope key is loaded"}});
    return;
  }
  ch.env->onReuseKey(m);
}

}  // namespace halvarine::agent
