/*
 * Keeps an enrolled agent linked to the centre. runChannel is one endless loop: without a node key
 * it registers, then it either polls or runs a WebSocket session, and each outcome decides the
 * wait before the next pass. The node key in a.state, guarded by stateMu, links the steps, because
 * registerNode stores it and the loop reads it afresh on each pass. Waits go through chanSleep,
 * whose false result ends the loop.
 */
#include "internal/agent/link/register.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <condition_variable>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/connbook.h"
#include "internal/agent/core/settings_cmd.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/channel.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/poll.h"
#include "internal/agent/link/session.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/httpx/pinned.h"

namespace halvarine::agent {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Blocks the calling thread until the timer or the end of ctx calls wake, whichever comes first.
// The result is read from ctx and not from which of them fired, so a context that ends just as the
// timer fires still gives false.
bool chanSleep(Agent& a, const base::context& ctx, base::duration d) {
  if (ctx.done()) return false;
  struct waiter {
    base::Mutex mu;
    std::condition_variable cv;
    bool fired GUARDED_BY(mu) = false;
  };
  // Shared ownership lets a wake that runs late, after this function has returned, still find a
  // live mutex and condition variable.
  auto w = std::make_shared<waiter>();
  auto wake = [w] {
    {
      // Setting the flag under the mutex prevents a lost wake-up between the waiter's check and
      // its sleep. If wake runs before the wait begins, the predicate is already true and the wait
      // returns at once.
      base::mutexLock g(w->mu);
      w->fired = true;
    }
    w->cv.notify_all();
  };
  auto timer = a.clock.after(d, wake);
  auto reg = ctx.onDone(wake);
  {
    base::mutexLock lk(w->mu);
    w->cv.wait(lk.native(), [&]() REQUIRES(w->mu) { return w->fired; });
  }
  if (timer) timer->stop();
  return !ctx.done();
}

// A positive profile value wins even when it is too small: a profile with 3 gives 60 s and does
// not fall back to the settings. A profile with 0 and settings of 30 take the 30, and with neither
// source s stays 0, which also gives 60 s.
base::duration pollInterval(Agent& a) {
  int64_t s = 0;
  if (auto p = a.link.profile.load(); p && p->kyv.poll_interval_s > 0) {
    s = p->kyv.poll_interval_s;
  } else if (auto c = a.currentCfg()) {
    s = c->PollIntervalSec;
  }
  if (s < 5) return 60s;
  return base::clampedSeconds(s, 5);
}

namespace {

// The first 8 characters of a node key followed by an ellipsis: enough to match log lines with
// the centre's records without writing the key itself.
std::string keyHint(const std::string& nk) { return nk.substr(0, std::min<size_t>(nk.size(), 8)) + "\u2026"; }

}  // namespace

// Signs the hardware and version fields with the device key, posts them and stores the node key
// from the answer. It makes a single attempt; retries, back-off and address changes are left to
// runChannel, which tells the cases apart by the error returned.
base::Status registerNode(Agent& a, const base::context& ctx) {
  auto& ls = a.link;
  std::string deviceID;
  std::shared_ptr<devkey::Key> key;
  {
    // The id and the shared key pointer are copied under devMu, so signing and the network round
    // trip run without holding the lock.
    base::mutexLock g(ls.devMu);
    if (ls.device) deviceID = ls.device->device_id;
    key = ls.key;
  }
  if (!key) return base::fail("register: the device key is not open");
  bj::object hw;
  for (const auto& [k, v] : hardwareID()) hw[k] = v;
  bj::object fields;
  fields["hardware_id"] = std::move(hw);
  fields["agent_version"] = a.Version;
  fields["osquery_version"] = a.osq->Version();
  fields["platform"] = "windows";
  fields["kind"] = "server";
  auto core = signedCore(deviceID, a.serverNow(), devkey::signerOf(key), fields);
  if (!core) return std::unexpected(core.error());

  auto c = client(a);
  if (!c) return base::fail("register: no centre address in use");
  httpx::httpRequest req;
  req.method = boost::beast::http::verb::post;
  req.url = baseURL(a) + "/agent/v1/register";
  req.headers.set(boost::beast::http::field::content_type, "application/json");
  // The core goes in as the bytes that were signed.
  req.body = R"({"core":)" + core->core + R"(,"signature":)" + bj::serialize(bj::value(core->signature)) + "}";
  auto resp = c->roundTrip(ctx, std::move(req), kRegisterAnswerMax);
  if (!resp) return std::unexpected(httpx::transportError(resp.error()));
  // Any HTTP answer counts as reaching the address, even a refusal, so this comes before the
  // status is examined.
  addressReached(a);
  a.noteServerTime(answerDate(*resp));

  // Only a 403 whose body has this code means blocked; another 403 ends as an ordinary failure
  // below and is retried with the back-off.
  if (resp->status == 403 && resp->body.find("KYV-E-DEVICE-BLOCKED") != std::string::npos)
    return std::unexpected(errDeviceBlocked());
  if (resp->status == 200) {
    std::string nk;
    int64_t pv = 0;
    auto st = base::json::binder()
                  .str("node_key", nk)
                  .integer("profile_version", pv)
                  .decode(resp->body, base::json::parseMode::lenient);
    // An empty key must not be stored as a success, because runChannel reads an empty nodeKey as
    // "not registered".
    if (!st || nk.empty()) return base::fail("register: no node_key in response");
    {
      base::mutexLock g(a.stateMu);
      a.state.nodeKey = nk;
    }
    a.saveState();
    a.chan.registeredProfile = pv;
    a.Log.info("registered on the agent channel", {{"node_key", keyHint(nk)}, {"profile_version", pv}});
    return base::ok();
  }
  return base::fail(fmt::format("register: HTTP {} {}", resp->status, httpx::errorBodyText(resp->body)));
}

// The loop holds two counters: backoff sets the wait after failures, and failures counts WebSocket
// sessions that failed in a row and moves the loop to polling. Both are local, so a new call
// starts from the beginning.
void runChannel(Agent& a, const base::context& ctx) {
  auto& ch = a.chan;
  const auto& seam = ch.seam;
  // A function set in the seam replaces the real step, so the loop's decisions can be driven
  // without a centre.
  auto doRegister = [&] { return seam.registerFn ? seam.registerFn(ctx) : registerNode(a, ctx); };
  auto doSession = [&] { return seam.runWSFn ? seam.runWSFn(ctx) : runWS(a, ctx); };
  auto doPoll = [&] { return seam.pollFn ? seam.pollFn(ctx) : pollOnce(a, ctx); };
  auto jitter = [&] { return seam.jitter ? seam.jitter() : reconnectJitter(); };
  auto isTransport = [](const base::Error& e) { return e.is(httpx::errTransport()); };

  base::duration backoff = kBackoffFirst;
  int failures = 0;
  for (;;) {
    if (ctx.done()) return;
    // Computed before the pass changes backoff, and assigned only after a wait. Repeated failures
    // thus wait 1, 2, 4, 8, 16, 32 and then 60 s, as doubling 32 would exceed the limit.
    base::duration next = std::min(backoff * 2, kBackoffMax);

    bool noKey;
    {
      base::mutexLock g(a.stateMu);
      noKey = a.state.nodeKey.empty();
    }
    if (noKey) {
      auto st = doRegister();
      if (!st && st.error().is(errDeviceBlocked())) {
        // The phase must be tested before setPhase changes it: the event is raised on the move
        // from enrolled to blocked and not again at each 10-minute retry.
        if (a.phaseIs("enrolled"))
          a.event("error",
                  "KYV refuses this server: blocked by the administrator. Collection stops until it is unblocked.");
        a.setPhase("blocked", "refused by the KYV server");
        setChannel(a, "");
        a.osq->setPaused(true);
        a.osq->Stop();
        a.Log.warn("device blocked by the administrator; asking again in 10 min");
        if (!chanSleep(a, ctx, kBlockedWait)) return;
        continue;
      }
      if (!st) {
        const auto& err = st.error();
        a.Log.warn("register failed", {{"err", err}});
        a.book.setConnErr(err);
        // Only a transport error leads to another address, since any other failure may be an
        // answer from a centre that was reached. When nextAddress returns true the new attempt
        // starts without a wait and backoff stays as it was.
        if (isTransport(err) && nextAddress(a, "register")) continue;
        if (!chanSleep(a, ctx, backoff + jitter())) return;
        backoff = next;
        continue;
      }
      // Undoes the pause set when the device was blocked. It must run before setPhase below, which
      // would hide that the agent was blocked.
      if (a.phaseIs("blocked")) {
        a.event("info", "KYV accepts this server again; collection resumes");
        a.osq->setPaused(false);
      }
      a.setPhase("enrolled", "");
    }

    auto cfg = a.currentCfg();
    bool pollSetting = cfg && cfg->Channel == "poll";
    // Settings are read on each pass, so a changed Channel takes effect at the next one. Without
    // that setting, three counted session failures switch to polling.
    if (pollSetting || failures >= kFailuresToPoll) {
      auto r = doPoll();
      if (!r) {
        const auto& err = r.error();
        a.Log.warn("poll failed", {{"err", err}});
        a.book.setConnErr(err);
        if (isTransport(err)) a.markDisconnected();
        // A centre that keeps refusing the node key is asked again only after the back-off.
        if (invalidNode(a, err)) {
          if (!chanSleep(a, ctx, backoff)) return;
          backoff = next;
          continue;
        }
        if (isTransport(err) && nextAddress(a, "poll")) continue;
        if (!chanSleep(a, ctx, pollInterval(a))) return;
        continue;
      }
      // Leaves polling only when failures caused it, not when the settings ask for it. Clearing
      // the count makes the next pass try a WebSocket session, and clearing the flag makes each
      // recovery count once.
      if (failures >= kFailuresToPoll && !pollSetting && ch.pollRecovered) {
        ch.pollRecovered = false;
        failures = 0;
        continue;
      }
      // A true result polls again at once; only a false one waits for the poll interval.
      if (*r) continue;
      if (!chanSleep(a, ctx, pollInterval(a))) return;
      continue;
    }

    auto began = a.clock.now();
    ch.lastWSTry = began;
    auto st = doSession();
    // A session that ended because ctx ended is not a failure, so nothing is logged or counted.
    if (ctx.done()) return;
    if (st) {
      // A clean end starts the back-off again only after a session that lasted; a centre that
      // closes right after the welcome is dialled no faster than the back-off allows.
      failures = 0;
      // With backoff at 4 s, a session of 5 s waits 4 s and leaves 8 s for next time, while one of
      // 60 s or more waits 1 s and leaves 1 s.
      bool lasted = a.clock.now() - began >= kBackoffMax;
      if (lasted) backoff = kBackoffFirst;
      if (!chanSleep(a, ctx, backoff)) return;
      backoff = lasted ? kBackoffFirst : next;
      continue;
    }
    const auto& err = st.error();
    a.Log.warn("websocket session ended", {{"err", err}, {"failures", failures + 1}});
    a.markDisconnected();
    if (isTransport(err)) a.book.setConnErr(err);
    if (invalidNode(a, err)) {
      // This outcome does not count towards the switch to polling, and it also clears earlier
      // failures; the wait still grows.
      failures = 0;
      if (!chanSleep(a, ctx, backoff)) return;
      backoff = next;
      continue;
    }
    // A move to another address skips the increment below, so the attempts that lead to polling
    // are those with no further address to try at once.
    if (isTransport(err) && nextAddress(a, "websocket")) continue;
    if (!chanSleep(a, ctx, backoff + jitter())) return;
    backoff = next;
    failures++;
  }
}

}  // namespace halvarine::agent
