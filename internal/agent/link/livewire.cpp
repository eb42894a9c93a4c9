#include "internal/agent/link/livewire.h"

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/settings_cmd.h"
#include "internal/agent/core/wiring.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/message.h"
#include "internal/agent/link/session.h"
#include "internal/httpx/pinned.h"

namespace halvarine::agent {

namespace {
std::optional<std::string> enrolledDeviceId(Agent& a) {
  auto& ls = linkOf(a);
  std::lock_guard g(ls.devMu);
  if (!ls.device || ls.device->device_id.empty()) return std::nullopt;
  return ls.device->device_id;
}
}  // namespace

void loadKeys(Agent& a) {
  auto& ch = chanOf(a);
  ch.env = std::make_unique<envelopeState>(
      a.Log, a.DataDir, [&a] { return enrolledDeviceId(a); }, &a.msk);
  ch.env->loadEnvelopeKey();
  ch.secrets = loadSecrets(a.Log, a.DataDir, a.clock, [&ch](std::string text) {
    if (auto m = decodeMessage(text)) ch.outbox.enqueue(std::move(*m));
  });
  ch.env->loadReuseKey();
}

void makeBinding(Agent& a) {
  auto& ch = chanOf(a);
  auto key = linkOf(a).key;
  if (!ch.env || !key) return;
  ch.env->makeBinding([key](std::string_view input) { return key->SignES256(input); });
}

liveSettings liveOf(Agent& a) {
  return liveSettings{
      .log = a.Log,
      .clock = a.clock,
      .dataDir = a.DataDir,
      .book = bookOf(a),
      .inForce = [&a] { return a.cfg(); },
      .enrolled = [&a] { return a.enrolled.load(); },
      .cfgWake = a.cfgWake,
      .srvKick = a.srvKick,
      .profMu = a.profMu,
      .event = [&a](std::string_view level, const std::string& text) { a.event(level, text); },
      .restart = [&a](const std::string& why) { a.restart(why); },
      .closeIdle = [] { httpx::CloseIdle(); },
      .dropChannel = [&a] { dropChannel(a); },
      .clearInstallEnroll = [] { clearInstallEnroll(); },
      .applyServerChange = [&a](const base::Ctx& ctx, const std::string& origin,
                                const std::string& pin) { return applyServerChange(a, ctx, origin, pin); },
      .isOtherServer = [](const base::Error& e) { return e.is(errOtherServer()); },
      .baseURL = [&a] { return baseURL(a); },
  };
}

Status agentStatus(Agent& a) {
  return statusOf(a, [&a](statusInputs& in) {
    auto& ls = linkOf(a);
    {
      std::lock_guard g(ls.chanMu);
      in.channel = ls.channel;
    }
    if (auto refusal = ls.profileRefusal.load()) in.profileProblem = *refusal;
    auto& ch = chanOf(a);
    if (ch.spool) {
      auto s = ch.spool->Stats();
      in.spool = std::pair<int64_t, int64_t>{s.bytes, s.segments};
    }
    if (auto e = a.msk.load()) in.reuseKeyVersion = e->ReuseKeyVersion();
    if (ch.secrets) in.monitoringAccounts = ch.secrets->names();
  });
}

void wireLive(Wiring& w) {
  w.loadKeys = [](Agent& a) { loadKeys(a); };
  // The binding needs the device key, which the identity steps open; a wanted change of centre
  // address is then applied once, before the channel starts.
  w.openIdentity = [open = w.openIdentity](Agent& a, const base::Ctx& ctx) -> base::Status {
    if (!open) return base::fail("device key: the server link is not in this build");
    if (auto st = open(a, ctx); !st) return st;
    makeBinding(a);
    liveOf(a).serverChange(ctx);
    return base::ok();
  };
  w.watchConfig = [](Agent& a, const base::Ctx& ctx) { liveOf(a).watchConfig(ctx); };
  w.serverChangeLoop = [](Agent& a, const base::Ctx& ctx) { liveOf(a).serverChangeLoop(ctx); };
  w.serveStatus = [](Agent& a, const base::Ctx& ctx) { serveStatus(ctx, a.Log, [&a] { return agentStatus(a); }); };
}

}  // namespace halvarine::agent
