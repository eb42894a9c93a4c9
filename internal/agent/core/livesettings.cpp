/*
 * Follows agent.conf while the agent runs and carries a change to the part that can take it. Two
 * loops share the connection book: watchConfig() calls configChanged() once the file has settled,
 * which may record the wanted address and notify srvKick, and serverChangeLoop() waits on that
 * signal between its calls of serverChange(). Dial settings take effect at once, other keys
 * restart an enrolled agent, and a new address counts as applied only after applyServerChange has
 * succeeded.
 */
#include "internal/agent/core/livesettings.h"

#include "internal/store/crashpoint.h"

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace halvarine::agent {

using namespace std::chrono_literals;

// Compares copies with the connection keys emptied. A key not emptied here makes configChanged()
// restart an enrolled agent when it changes.
bool sameBesidesConnection(const Config& a, const Config& b) {
  auto strip = [](Config c) {
    c.Enroll.clear();
    c.Server.clear();
    c.Port = 0;
    c.Token.clear();
    c.Fingerprint.clear();
    c.Proxy.reset();
    c.SourceIP.clear();
    return c;
  };
  return strip(a) == strip(b);
}

void liveSettings::watchConfig(const base::context& ctx) {
  std::string path = configPath(dataDir);
  std::string last = configStamp(path);
  // The settling sleeps do not watch the agent's context.
  base::context settle = base::context::background(clock);
  while (base::sleepCtx(ctx, 2s)) {
    std::string now = configStamp(path);
    if (now == last) continue;
    // Waits for two equal stamps 250 ms apart so that a file still being written is not loaded
    // half done. After 8 rounds, about 2 s, it is loaded even if it keeps changing.
    for (int i = 0; i < 8; ++i) {
      base::sleepCtx(settle, 250ms);
      std::string again = configStamp(path);
      bool still = again == now;
      now = again;
      if (still) break;
    }
    configChanged();
    // This stamp was taken before the load, so a write that came after it shows as a new stamp at
    // the next look.
    last = now;
  }
}

void liveSettings::configChanged() {
  auto loaded = Load(dataDir);
  if (!loaded) {
    book.setConfigProblem(loaded.error().text() + "; the settings in use are unchanged");
    log.warn("agent.conf changed but cannot be used; keeping the settings in force", {{"err", loaded.error()}});
    if (event) event("error", "agent.conf was changed but cannot be used: " + loaded.error().text());
    return;
  }
  const Config& cfg = *loaded;
  book.setConfigProblem("");
  keepAccepted(dataDir);
  log.info("agent.conf changed", {{"server", cfg.ServerOrigin()}, {"source_ip", cfg.SourceIP}});
  if (book.applyDialSettings(cfg)) {
    if (closeIdle) closeIdle();
    if (dropChannel) dropChannel();
  }
  if (!enrolled || !enrolled()) {
    cfgWake.notify();
    return;
  }
  auto cur = inForce ? inForce() : nullptr;
  if (!cur || !sameBesidesConnection(*cur, cfg)) {
    if (restart) restart("agent.conf changed");
    return;
  }
  book.setWant(cfg);
  srvKick.notify();
}

void liveSettings::serverChangeLoop(const base::context& ctx) {
  while (!ctx.done()) {
    bool done = serverChange(ctx);
    // With nothing left to do the loop sleeps until it is notified; after a failure it tries again
    // in 60 s, or sooner when notified.
    if (done)
      srvKick.wait(ctx);
    else
      srvKick.wait(ctx, 60s);
  }
}

bool liveSettings::serverChange(const base::context& ctx) {
  auto [origin, pin] = book.want();
  std::string target = origin.empty() ? "" : origin + "|" + std::string(base::trimSpace(pin));
  if (target.empty() || target == book.connApplied()) {
    book.setNotice("");
    return true;
  }
  base::Status st;
  {
    base::mutexLock lk(profMu);
    st = applyServerChange ? applyServerChange(ctx, origin, pin) : base::fail("server change not available");
  }
  if (st) {
    store::crashPoint("server-change.applied");
    // Recorded only after the move: a stop before this line leaves connApplied() at the old
    // target, so the move is still seen as due.
    book.setApplied(target);
    if (clearInstallEnroll) clearInstallEnroll();
    book.setNotice("");
    if (dropChannel) dropChannel();
    return true;
  }
  const base::Error& err = st.error();
  if (isOtherServer && isOtherServer(err)) {
    log.warn("agent.conf names another KYV; enrolling there", {{"server", origin}});
    if (event)
      event("warn", "agent.conf now names another KYV (" + origin +
                        "): this server enrols there again; data queued for the old KYV is dropped");
    if (auto r = requestIdentityReset(dataDir); r) {
      if (restart) restart("agent.conf names another KYV");
      return true;
    } else {
      book.setNotice("another KYV answers at " + origin +
                     ", but the old enrolment could not be put aside: " + r.error().text());
      return false;
    }
  }
  std::string why = explainConnErr(std::optional<base::Error>(err));
  std::string inUse = baseURL ? baseURL() : "";
  // Read before setNotice() replaces it. A notice already standing means the trouble is known, so
  // the retries each minute are logged but raise no further event.
  bool standing = !book.view().notice.empty();
  book.setNotice("agent.conf asks for " + origin + ", which is not in use yet: " + why + ". Still talking to " + inUse +
                 "; trying again every minute");
  log.warn("server address change failed; keeping the address in use",
           {{"wanted", origin}, {"in_use", inUse}, {"err", err}});
  if (!standing && event) event("error", "KYV address change to " + origin + " failed: " + why);
  return false;
}

}  // namespace halvarine::agent
