/*
 * Ties the agent's keys and live settings to one Agent object, mostly through lambdas that hold a
 * reference to it. loadKeys has to come before makeBinding, which signs on the envelope state that
 * loadKeys creates and returns quietly when that state or the device key is missing. liveOf hands
 * the settings code the agent's members together with callbacks, so changing state is asked for at
 * each call and not copied once.
 */
#include "internal/agent/link/livewire.h"

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/settings_cmd.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/message.h"
#include "internal/agent/link/session.h"
#include "internal/httpx/pinned.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

namespace {
// Copies the id out under devMu, so the caller keeps no reference into a record that may be
// replaced. No record and an empty id both read as not enrolled.
std::optional<std::string> enrolledDeviceId(Agent& a) {
  auto& ls = a.link;
  base::mutexLock g(ls.devMu);
  if (!ls.device || ls.device->device_id.empty()) return std::nullopt;
  return ls.device->device_id;
}
}  // namespace

void loadKeys(Agent& a) {
  auto& ch = a.chan;
  ch.env = std::make_unique<envelopeState>(
      a.Log, a.DataDir, [&a] { return enrolledDeviceId(a); }, &a.msk);
  ch.env->loadEnvelopeKey();
  // A text that does not decode puts nothing on the outbox.
  ch.secrets = loadSecrets(a.Log, a.DataDir, a.clock, [&ch](std::string text) {
    if (auto m = decodeMessage(text)) ch.outbox.enqueue(std::move(*m));
  });
  ch.env->loadReuseKey();
}

void makeBinding(Agent& a) {
  auto& ch = a.chan;
  auto key = deviceKeyOf(a);
  if (!ch.env || !key) return;
  // The key is captured by value because the local handle is gone once this returns.
  ch.env->makeBinding([key](std::string_view input) { return key->SignES256(input); });
}

liveSettings liveOf(Agent& a) {
  return liveSettings{
      .log = a.Log,
      .clock = a.clock,
      .dataDir = a.DataDir,
      .book = a.book,
      .inForce = [&a] { return a.currentCfg(); },
      .enrolled = [&a] { return a.enrolled.load(); },
      .cfgWake = a.cfgWake,
      .srvKick = a.srvKick,
      .profMu = a.profMu,
      .event = [&a](eventLevel level, const std::string& text) { a.event(level, text); },
      .restart = [&a](const std::string& why) { a.restart(why); },
      .closeIdle = [] { httpx::CloseIdle(); },
      .dropChannel = [&a] { dropChannel(a); },
      .clearInstallEnroll = [] { clearInstallEnroll(); },
      .applyServerChange = [&a](const base::context& ctx, const std::string& origin,
                                const std::string& pin) { return applyServerChange(a, ctx, origin, pin); },
      .isOtherServer = [](const base::Error& e) { return e.is(errOtherServer()); },
      .baseURL = [&a] { return baseURL(a); },
  };
}

}  // namespace halvarine::agent
