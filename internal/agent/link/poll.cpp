/*
 * Carries the agent's traffic in plain HTTP requests. A poll gathers spooled segments, metrics,
 * health and outbox messages into one body, posts it, then walks the messages in the answer:
 * acknowledgements settle the ids each segment still waits for, and other known kinds go to their
 * handlers. Segments are marked delivered only after that walk, and a waiting profile
 * acknowledgement then goes out in a second request. The goodbye shares the body and request
 * builders, but works from a data directory and tries the addresses one after another.
 */
#include "internal/agent/link/poll.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/cmdline.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/channel.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/plan/taskwire.h"
#include "internal/agent/spool/observation.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/httpx/pinned.h"
#include "internal/store/store.h"

namespace halvarine::agent {

namespace bj = boost::json;
namespace http = boost::beast::http;

std::optional<std::string> answerDate(const httpx::httpResponse& r) {
  auto it = r.headers.find(http::field::date);
  if (it == r.headers.end()) return std::nullopt;
  return std::string(it->value());
}

namespace {

int64_t nowSeconds(Agent& a) { return base::unixSeconds(a.clock.now()); }

// A poll request's body: the greeting (when given) and the messages, in their order.
std::string pollBody(const std::optional<helloInfo>& h, const std::vector<message>& msgs) {
  // Joined as text from parts already encoded, so the result need not pass through a JSON tree.
  // With no messages the list is still written, as an empty array.
  std::string out = "{";
  if (h) out += R"("hello":)" + encodeHello(*h) + ",";
  out += R"("messages":[)";
  for (size_t i = 0; i < msgs.size(); i++) {
    if (i) out += ",";
    out += encodeMessage(msgs[i]);
  }
  return out + "]}";
}

httpx::httpRequest pollRequest(const std::string& base, const std::string& nodeKey, std::string body) {
  httpx::httpRequest req;
  req.method = http::verb::post;
  req.url = base + "/agent/v1/poll";
  req.headers.set(http::field::content_type, "application/json");
  req.headers.set("X-KYV-Node", nodeKey);
  req.body = std::move(body);
  return req;
}

// Returns a copy, so the lock is not held while a request runs.
std::string nodeKeyOf(Agent& a) {
  base::mutexLock g(a.stateMu);
  return a.state.nodeKey;
}

struct polledSegment {
  // Points into the segs vector of the running poll, which must not change size while this is in
  // use.
  Segment* seg;
  std::set<std::string> open;  // ids not yet acknowledged
  bool failed = false;
};

}  // namespace

std::vector<message> segmentMessages(Agent& a, const Segment& seg) {
  std::vector<message> out;
  out.reserve(seg.Lines.size());
  int64_t ts = nowSeconds(a);
  for (const auto& line : seg.Lines) {
    message m;
    m.T = "observation";
    m.ID = newID();
    m.TS = ts;
    m.Body = line;
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<bool> pollOnce(Agent& a, const base::context& ctx) {
  using namespace std::chrono_literals;
  auto& ch = a.chan;
  setChannel(a, "poll");
  // Polling gets no welcome: the version the registration named is fetched here, once.
  if (int64_t want = ch.registeredProfile.exchange(0); want > 0) {
    int64_t have;
    {
      base::mutexLock g(a.stateMu);
      have = a.state.profileVersion;
    }
    if (want > have)
      fetchProfile(a, ctx, want, [&ch](const std::string& result, const std::string& reason, int64_t version) {
        // The result only waits in pendingAck here; the end of this function sends it, once the
        // poll has been answered 200.
        message ack;
        ack.T = "profile_ack";
        ack.Body = ackBody(version, result, reason);
        ch.pendingAck = std::move(ack);
      });
  }
  a.obs->maybeResync(1h);
  if (ch.spool) {
    // Closes even the youngest open segment, so that lines appended just now are there for NextN
    // below.
    ch.spool->Flush(base::duration::zero());
    ch.spool->Enforce(nullptr);
  }
  a.obs->reportDrops();

  // A read failure leaves the segments read so far to send.
  std::vector<Segment> segs;
  if (ch.spool) segs = ch.spool->NextN(kPollSegments, kPollSegmentBytes, nullptr).segs;

  std::vector<message> msgs;
  std::vector<polledSegment> polled;
  polled.reserve(segs.size());
  for (auto& s : segs) {
    polledSegment p{&s, {}, false};
    for (auto& m : segmentMessages(a, s)) {
      // The id is noted before the move, after which m.ID can no longer be relied on.
      p.open.insert(m.ID);
      msgs.push_back(std::move(m));
    }
    polled.push_back(std::move(p));
  }
  if (auto doc = metricsNow(a)) {
    message m;
    m.T = "metrics";
    m.TS = nowSeconds(a);
    m.Body = *doc;
    msgs.push_back(std::move(m));
  }
  auto now = a.clock.now();
  // Strictly more than 300 s: at 300 nothing is due, at 301 it is. lastHealth is set when the
  // message is built, so a failed poll does not make it due sooner.
  if (now - ch.lastHealth > kPollHealthEvery) {
    message m;
    m.T = "health";
    m.TS = nowSeconds(a);
    m.Body = healthBody(a);
    msgs.push_back(std::move(m));
    ch.lastHealth = now;
  }
  std::vector<message> taken;
  while (taken.size() < kPollOutbox) {
    auto m = ch.outbox.tryPop();
    if (!m) break;
    // This copy goes back to the outbox if no answer comes; the original moves into the request.
    taken.push_back(*m);
    msgs.push_back(std::move(*m));
  }

  std::string body = pollBody(hello(a), msgs);
  ch.bytesOut += int64_t(body.size());
  ch.msgsOut += int64_t(msgs.size());
  auto c = client(a);
  if (!c) {
    for (auto& m : taken) ch.outbox.enqueue(std::move(m));
    return base::fail("poll: no centre address in use");
  }
  std::string nk = nodeKeyOf(a);
  auto resp = c->roundTrip(ctx, pollRequest(baseURL(a), nk, std::move(body)), kPollAnswerMax);
  if (!resp) {
    // The centre may have read the request although its answer was lost, so these messages can
    // reach it twice.
    for (auto& m : taken) ch.outbox.enqueue(std::move(m));
    return std::unexpected(httpx::transportError(resp.error()));
  }
  // Any answer, even a refusal, shows that the address was reached and may carry a date, so both
  // are noted before the status is judged.
  addressReached(a);
  a.noteServerTime(answerDate(*resp));
  if (resp->status == 401) return std::unexpected(errNodeInvalid());
  if (resp->status != 200)
    return base::fail(fmt::format("poll: HTTP {} {}", resp->status, httpx::errorBodyText(resp->body)));

  // Set before decoding: a 200 whose body cannot be read still counts.
  ch.pollRecovered = true;
  auto answer = decodeMessage(resp->body);
  if (!answer) return std::unexpected(answer.error());
  // The sealed deliveries are handed on as the centre wrote them; each message is read apart, so
  // that one nested too deep (a task, refused alone) leaves the others whole.
  std::vector<std::string> raw;
  if (auto members = rawMembers(resp->body))
    for (const auto& [name, text] : *members)
      if (name == "messages")
        if (auto elems = rawElements(text)) raw = std::move(*elems);
  // The handlers get an object in every case: an index out of range, a text that does not parse
  // and a value that is not an object all give an empty one.
  auto rawAt = [&](size_t i) -> bj::object {
    if (i >= raw.size()) return {};
    auto v = base::json::parse(raw[i]);
    return v && v->is_object() ? v->as_object() : bj::object{};
  };

  for (size_t i = 0; i < answer->Messages.size(); i++) {
    const message& m = answer->Messages[i];
    if (m.T == "ack") {
      // The request runs on a thread of its own, so the walk goes on. The keys are copied because
      // the answer is gone once this function returns.
      if (!m.NeedFull.empty())
        if (auto s = a.shortThreads.start([&a, keys = m.NeedFull] { a.obs->needFull(keys); }); !s)
          a.Log.warn("no thread for a need-full request", {{"err", s.error()}});
      for (auto& p : polled) {
        // An id this segment does not hold, or one already settled, changes nothing. If two lines
        // are answered with no error and "busy", open ends up empty but failed is set, so the
        // whole segment stays and both lines go out again.
        if (!p.open.erase(m.ID)) continue;
        if (m.Error == "invalid")
          a.Log.warn("message rejected as invalid by the collector; dropped", {{"id", m.ID}});
        else if (!m.Error.empty())
          p.failed = true;
      }
    } else if (m.T == "plan") {
      a.plans->refreshPlan(ctx);
    } else if (m.T == "task") {
      if (!m.Task.empty()) a.plans->onTask(ctx, m.Task);
    } else if (m.T == "secret") {
      onSecretMessage(a, rawAt(i));
    } else if (m.T == "profile") {
      // Unlike the version named by the registration, this one is not compared here with the one
      // applied.
      fetchProfile(a, ctx, m.Version, [&ch](const std::string& result, const std::string& reason, int64_t version) {
        message ack;
        ack.T = "profile_ack";
        ack.Body = ackBody(version, result, reason);
        ch.pendingAck = std::move(ack);
      });
    } else if (m.T == "reuse_key") {
      onReuseKeyMessage(a, rawAt(i));
    } else if (m.T == "task_cancel") {
      a.plans->cancelTask(m.TaskID);
    }
  }

  int deleted = 0;
  for (auto& p : polled) {
    if (!p.open.empty() || p.failed) continue;
    // The spool needs no null check: polled has entries only when there is one.
    ch.spool->delivered(*p.seg);
    a.markSent();
    deleted++;
  }

  if (ch.pendingAck) {
    // A copy, so that pendingAck survives until an answer arrives and a later poll can send it.
    std::vector<message> one{*ch.pendingAck};
    std::string ackBodyText = pollBody(hello(a), one);
    ch.bytesOut += int64_t(ackBodyText.size());
    ch.msgsOut += 1;
    if (auto r = c->roundTrip(ctx, pollRequest(baseURL(a), nk, std::move(ackBodyText)), 0)) ch.pendingAck.reset();
  }

  bool remain = ch.spool && ch.spool->Stats().segments > 0;
  // Waiting segments alone are not enough. If none was deleted, say because an acknowledgement
  // carried an error, the flag stays down, so a caller that repeats on true does not loop over the
  // same lines.
  return remain && deleted > 0;
}

base::Status Goodbye(base::logger& log, const std::string& dataDir, const std::string& reason, base::duration limit) {
  store::Store s{dataDir};
  auto d = s.Device();
  if (!d || d->device_id.empty()) return base::fail("not enrolled: nothing to say goodbye to");
  // Built to hold the saved state: the helpers below take the node key, the device and the
  // addresses from it.
  Agent a(log, dataDir, kAgentVersion, base::clockSource::real());
  a.loadState();
  std::string nk = nodeKeyOf(a);
  if (nk.empty()) return base::fail("not enrolled: nothing to say goodbye to");
  {
    auto& ls = a.link;
    base::mutexLock g(ls.devMu);
    ls.device = *d;
  }
  auto p = s.SignedProfile(d->profile_id);
  if (!p) return base::fail(fmt::format("signed profile missing (profile {})", d->profile_id));
  loadAddresses(a, *p);

  message bye;
  bye.T = "goodbye";
  bye.ID = newUUID();
  bye.TS = nowSeconds(a);
  bj::object b;
  b["reason"] = reason;
  b["version"] = a.Version;
  bye.Body = bj::serialize(b);
  std::string body = pollBody(std::nullopt, {bye});

  auto [outer, cancel] = base::context::withTimeout(base::context::background(a.clock), limit);
  // Stands only if no address got as far as a request; otherwise the latest failure replaces it.
  base::Error last("goodbye: the device profile names no centre address");
  int n = addressCount(a);
  for (int i = 0; i < n; i++) {
    useAddress(a, i);
    auto c = client(a);
    if (!c) continue;
    std::string server = baseURL(a);
    // Each address gets at most 10 s within the overall limit: with 30 s, three silent addresses
    // use it up.
    auto [one, cancelOne] = base::context::withTimeout(outer, kGoodbyePerAddress);
    // body is passed as a copy, since the next address may need it.
    auto resp = c->roundTrip(one, pollRequest(server, nk, body), kGoodbyeAnswerMax);
    cancelOne();
    if (!resp) {
      last = httpx::transportError(resp.error());
      continue;
    }
    if (resp->status == 200) {
      log.info("goodbye sent", {{"server", server}, {"reason", reason}});
      cancel();
      return base::ok();
    }
    last = base::Error(fmt::format("HTTP {} {}", resp->status, httpx::errorBodyText(resp->body)));
  }
  cancel();
  return std::unexpected(last);
}

}  // namespace halvarine::agent
