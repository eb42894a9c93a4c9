/*
 * Keeps the list of server addresses the agent may use, each with its pins, and the HTTP client
 * for the one in use. loadAddresses fills the list from a signed profile, useAddress selects an
 * entry and builds its client, and nextAddress and addressReached move on after failures and reset
 * the count. refreshProfile and applyServerChange fetch a newer profile or try another server, and
 * store a profile only after it verifies against the trust anchor already held. The shared state
 * is guarded by addrMu, which the small helpers take themselves, so callers release it before
 * calling them and before any network request.
 */
#include "internal/agent/link/addresses.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/settings_cmd.h"
#include "internal/agent/link/enrolment.h"
#include "internal/enroll/enroll.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/url.h"

namespace halvarine::agent {

using namespace std::chrono_literals;

// One shared value, wrapped as the cause in applyServerChange's errors, so that a caller can tell
// a different KYV from other failures whatever the message says.
const base::Error& errOtherServer() {
  static const base::Error e("another KYV answers");
  return e;
}

namespace {

addrGroup& group(Agent& a) { return a.link.addr; }

// Brings a bare fingerprint into the same written form as the profile's pins, so that both can
// stand in one pin list.
std::string pinString(std::string_view pin) {
  store::Pin p;
  p.alg = "sha256";
  p.spki = std::string(pin);
  return p.PinString();
}

std::optional<std::string> dateOf(const httpx::httpResponse& r) {
  auto it = r.headers.find(boost::beast::http::field::date);
  if (it == r.headers.end()) return std::nullopt;
  return std::string(it->value());
}

// The stored profile's version; none when there is no stored profile or it no longer verifies,
// so that a forged high version cannot keep a refresh from repairing it.
std::optional<int64_t> storedVersion(const store::Store& s, const std::string& profileID) {
  auto p = s.SignedProfile(profileID);
  if (!p) return std::nullopt;
  auto t = s.Trust(profileID);
  if (!t || !store::VerifyProfile(*p, *t)) return std::nullopt;
  return p->profile_version;
}

// have goes out in the headers as the version the agent holds; refreshProfile passes 0 when no
// stored profile verifies.
httpx::httpRequest profileRequest(Agent& a, const std::string& base, const store::Device& d, int64_t have) {
  httpx::httpRequest req;
  req.method = boost::beast::http::verb::get;
  req.url = base + "/v1/profile/" + d.profile_id;
  httpx::SetProfileHeaders(req.headers, d.device_id, have, "halvarine-agent/" + a.Version + " windows");
  return req;
}

}  // namespace

void loadAddresses(Agent& a, const store::SignedProfile& p) {
  std::vector<address> list;
  for (const auto& ad : p.Addresses()) {
    address x{ad.base_url, {}, ad.label};
    for (const auto& pin : ad.pins) x.pins.push_back(pin.PinString());
    list.push_back(std::move(x));
  }
  // The address a server change applied stays first, as it was put when the change was made,
  // so that a restart or a refresh of the profile does not go back to the profile's first one.
  if (std::string applied = a.book.connApplied(); !applied.empty()) {
    // The applied value is "origin|pin" with the pin optional: without a bar the whole string is
    // the origin, and the profile's own pins stay in force.
    auto bar = applied.find('|');
    std::string origin = applied.substr(0, bar);
    std::string pin = bar == std::string::npos ? "" : std::string(base::trimSpace(applied.substr(bar + 1)));
    auto it = std::find_if(list.begin(), list.end(), [&](const address& x) { return x.base == origin; });
    if (it != list.end()) {
      if (!pin.empty()) it->pins = {pinString(pin)};
      // Brings the entry to the front and keeps the others in order: A, B, C with C applied
      // becomes C, A, B.
      std::rotate(list.begin(), it, it + 1);
    } else if (!pin.empty() && !origin.empty()) {
      list.insert(list.begin(), address{origin, {pinString(pin)}, "set-server"});
    }
  }
  auto& g = group(a);
  int idx;
  {
    base::mutexLock l(g.addrMu);
    // The new list may be ordered differently, so the address in use is remembered by its base and
    // looked up again; when it is gone, the index falls back to 0.
    std::optional<std::string> inUse;
    if (g.addrIdx >= 0 && size_t(g.addrIdx) < g.addrs.size()) inUse = g.addrs[size_t(g.addrIdx)].base;
    g.addrs = std::move(list);
    g.addrIdx = 0;
    for (size_t i = 0; inUse && i < g.addrs.size(); i++)
      if (g.addrs[i].base == *inUse) g.addrIdx = int(i);
    idx = g.addrIdx;
  }
  // Needed even when the index did not move: the pins may have changed, and the client is built
  // from them.
  useAddress(a, idx);
  a.plans->setTaskKeys(p);
  if (a.runCtx) a.plans->restoreWatches(*a.runCtx);
}

// Base and client are replaced under one lock, so they change together. An index out of range
// means the first address; an empty list leaves the current base and client as they are.
void useAddress(Agent& a, int index) {
  auto& g = group(a);
  base::mutexLock l(g.addrMu);
  if (g.addrs.empty()) return;
  if (index < 0 || size_t(index) >= g.addrs.size()) index = 0;
  g.addrIdx = index;
  g.base = g.addrs[size_t(index)].base;
  g.http = std::make_shared<httpx::Client>(httpx::Pinned(60s, g.addrs[size_t(index)].pins));
}

std::string baseURL(Agent& a) {
  auto& g = group(a);
  base::mutexLock l(g.addrMu);
  return g.base;
}

// Hands out a share of the client, so a request under way keeps it alive when useAddress puts a
// new one in its place.
std::shared_ptr<httpx::Client> client(Agent& a) {
  auto& g = group(a);
  base::mutexLock l(g.addrMu);
  return g.http;
}

int addressCount(Agent& a) {
  auto& g = group(a);
  base::mutexLock l(g.addrMu);
  return int(g.addrs.size());
}

bool onFallback(Agent& a) {
  auto& g = group(a);
  base::mutexLock l(g.addrMu);
  return g.addrIdx != 0;
}

std::vector<base::Field> proxyAttr(Agent& a) {
  auto u = httpx::parseURL(baseURL(a));
  if (!u || u->host.empty()) return {};
  // The proxy is looked up by host and port, so a URL that names no port is taken as port 443.
  std::string target = httpx::joinHostPort(u->host, u->port.empty() ? "443" : u->port);
  auto px = httpx::CurrentProxy();
  if (!px) return {};
  auto via = px->For(target);
  if (!via) return {};
  return {base::Field("proxy", px->Used(target))};
}

// Counts the failures since an address last answered. With three addresses, starting at the first,
// two calls move to the second and third and answer true; the third call resets the count, goes
// back to the first and answers false, which tells the caller that the round is over.
bool nextAddress(Agent& a, std::string_view why) {
  auto& g = group(a);
  int next;
  std::string label, base;
  {
    base::mutexLock l(g.addrMu);
    if (g.addrs.size() <= 1) return false;
    g.addrTried++;
    if (size_t(g.addrTried) >= g.addrs.size()) {
      g.addrTried = 0;
      next = -1;
    } else {
      next = int((size_t(g.addrIdx) + 1) % g.addrs.size());
      label = g.addrs[size_t(next)].label;
    }
  }
  if (next < 0) {
    useAddress(a, 0);
    return false;
  }
  useAddress(a, next);
  a.Log.warn("KYV address unreachable; trying the next one", {{"why", why}, {"next", baseURL(a)}, {"label", label}});
  return true;
}

void addressReached(Agent& a) {
  a.book.setConnErr(std::nullopt);
  auto& g = group(a);
  base::mutexLock l(g.addrMu);
  g.addrTried = 0;
}

// Asks the first address with a client of its own, so the address in use is not disturbed. An HTTP
// error status still counts as up, since only the transport has to succeed.
bool primaryUp(Agent& a, const base::context& ctx) {
  address first;
  {
    auto& g = group(a);
    base::mutexLock l(g.addrMu);
    if (g.addrs.empty()) return false;
    first = g.addrs[0];
  }
  auto c = httpx::Pinned(10s, first.pins);
  httpx::httpRequest req;
  req.url = first.base + "/v1/agent/bootstrap";
  return bool(c.roundTrip(ctx, req, 0));
}

base::Status refreshProfile(Agent& a, const base::context& ctx) {
  store::Store s{a.DataDir};
  auto d = s.Device();
  if (!d) return base::ok();
  std::string base = baseURL(a);
  auto c = client(a);
  if (base.empty() || !c) return base::fail("profile: no centre address in use");
  auto have = storedVersion(s, d->profile_id);
  auto resp = c->roundTrip(ctx, profileRequest(a, base, *d, have.value_or(0)), kProfileMax + 1);
  if (!resp) return std::unexpected(httpx::transportError(resp.error()));
  // Noted before the status is checked, so that an answer refused below still gives the server's
  // time.
  a.noteServerTime(dateOf(*resp));
  if (resp->status != 200) return base::fail(fmt::format("profile: HTTP {}", resp->status));
  auto p = store::ParseProfile(resp->body);
  if (!p) return std::unexpected(p.error());
  // The same or an older version is no error and changes nothing: holding 7, a served 7 or 6 ends
  // here. Without a stored profile that verifies, any version goes on to the signature check.
  if (have && *have >= p->profile_version) return base::ok();
  auto t = s.Trust(d->profile_id);
  if (!t) return base::fail("profile trust anchor missing");
  // Must come before the save and loadAddresses, as the profile decides which addresses and pins
  // the agent uses from then on.
  if (auto st = store::VerifyProfile(*p, *t); !st) return st;
  if (auto st = s.SaveSignedProfile(*p); !st) return st;
  loadAddresses(a, *p);
  confirmProfile(a, ctx, p->profile_version);
  int n = addressCount(a);
  std::string cur = baseURL(a);
  a.Log.info("device profile updated", {{"version", p->profile_version}, {"addresses", n}, {"current", cur}});
  a.event("info",
          fmt::format("KYV profile updated to version {} ({} address(es); current {})", p->profile_version, n, cur));
  return base::ok();
}

void refreshProfileAtStart(Agent& a, const base::context& ctx) {
  auto s = refreshProfile(a, ctx);
  if (s) return;
  a.Log.warn("profile refresh at start failed", {{"err", s.error()}});
  // Only a transport failure moves on to the next address; an HTTP error or a bad profile came
  // from a server that was reached, and a context that is done says nothing about the address.
  if (ctx.done() || !s.error().is(httpx::errTransport())) return;
  a.book.setConnErr(s.error());
  (void)nextAddress(a, "profile");
}

// Repeats the profile request with the version now held, so that the server learns of it from the
// headers. The outcome is dropped: the profile is already stored, and a failure here must not undo
// that.
void confirmProfile(Agent& a, const base::context& ctx, int64_t version) {
  store::Store s{a.DataDir};
  auto d = s.Device();
  auto c = client(a);
  if (!d || !c) return;
  (void)c->roundTrip(ctx, profileRequest(a, baseURL(a), *d, version), 0);
}

namespace {

base::Result<store::SignedProfile> fetchProfileAt(const base::context& ctx, httpx::Client& c, const std::string& url,
                                                  unsigned* status) {
  httpx::httpRequest req;
  req.url = url;
  auto resp = c.roundTrip(ctx, req, kProfileMax + 1);
  if (!resp) return std::unexpected(resp.error());
  *status = resp->status;
  if (resp->status != 200) return base::fail(fmt::format("HTTP {}", resp->status));
  return store::ParseProfile(resp->body);
}

}  // namespace

// Answers true only on proof: the server delivered a profile that parses but does not verify
// against the held trust anchor. Any step that fails on the way gives false, so an unreachable
// server is not reported as another KYV.
bool otherKYV(Agent& a, const base::context& ctx, const std::string& server, const std::string& pin) {
  store::Store s{a.DataDir};
  auto d = s.Device();
  if (!d) return false;
  auto t = s.Trust(d->profile_id);
  if (!t) return false;
  auto b = enroll::FetchBootstrap(ctx, server, pin);
  if (!b) return false;
  auto c = httpx::Pinned(20s, {pinString(pin)});
  unsigned status = 0;
  auto p = fetchProfileAt(ctx, c, b->profile_url, &status);
  if (!p) return false;
  return !store::VerifyProfile(*p, *t);
}

// Switches to server only after it has served this device's profile, signed by the key already
// trusted and no older than the stored one. The exception is a listed address given without a pin,
// which is selected at once. Until the checks have passed, the stored profile and the address list
// stay untouched.
base::Status applyServerChange(Agent& a, const base::context& ctx, const std::string& server, const std::string& pin) {
  store::Store s{a.DataDir};
  auto d = s.Device();
  if (server.empty() || !d) return base::ok();
  auto& g = group(a);
  int found = -1;
  {
    base::mutexLock l(g.addrMu);
    for (size_t i = 0; i < g.addrs.size(); i++)
      if (g.addrs[i].base == server) found = int(i);
  }
  std::string usePin = pin;
  // A pin is learned from the server only when neither the caller nor the list has one; the
  // profile's signature is still checked below.
  if (found < 0 && pin.empty()) {
    auto learned = enroll::TOFUPin(ctx, server);
    if (!learned) return base::fail(fmt::format("set-server: {}", server), learned.error());
    a.Log.warn("set-server: trusting the new address on first contact",
               {{"server", server}, {"fingerprint", *learned}});
    usePin = *learned;
  }
  if (found >= 0 && pin.empty()) {
    useAddress(a, found);
    a.Log.info("set-server: address already in the profile list; using it", {{"server", server}});
    return base::ok();
  }
  std::string ps = pinString(usePin);
  auto c = httpx::Pinned(20s, {ps});
  httpx::httpRequest req;
  req.url = server + "/v1/profile/" + d->profile_id;
  auto resp = c.roundTrip(ctx, req, kProfileMax + 1);
  if (!resp) return base::fail(fmt::format("set-server: {}", server), resp.error());
  if (resp->status != 200) {
    if (otherKYV(a, ctx, server, usePin))
      return std::unexpected(
          base::Error(fmt::format("{} at {} (it does not know this server's profile)", errOtherServer().text(), server),
                      errOtherServer()));
    return base::fail(fmt::format(
        "set-server: {} answered HTTP {} for this server's profile: it is not the KYV this server is enrolled with",
        server, resp->status));
  }
  auto p = store::ParseProfile(resp->body);
  if (!p) return base::fail("set-server", p.error());
  auto t = s.Trust(d->profile_id);
  if (!t) return base::fail("set-server: profile trust anchor missing");
  if (auto st = store::VerifyProfile(*p, *t); !st) {
    if (otherKYV(a, ctx, server, usePin))
      return std::unexpected(
          base::Error(fmt::format("{} at {} (its profile is signed by another key)", errOtherServer().text(), server),
                      errOtherServer()));
    return base::fail(fmt::format(
        "set-server: the profile at {} is not signed by the key of the KYV this server is enrolled with ({})", server,
        st.error().text()));
  }
  auto have = storedVersion(s, d->profile_id);
  // Unlike in refreshProfile an equal version is accepted, as the address is what changes here:
  // holding 7, a served 7 goes on and a served 6 is refused.
  if (have && *have > p->profile_version)
    return base::fail(fmt::format(
        "set-server: {} serves profile version {}, older than the version {} this agent holds; not switching", server,
        p->profile_version, *have));
  if (auto st = s.SaveSignedProfile(*p); !st) return st;
  loadAddresses(a, *p);
  int idx = 0;
  {
    // loadAddresses has rebuilt the list and kept the index on the old address, so the server is
    // looked up afresh; the index found earlier may no longer fit.
    base::mutexLock l(g.addrMu);
    int match = -1;
    for (size_t i = 0; i < g.addrs.size(); i++)
      if (g.addrs[i].base == server) {
        match = int(i);
        // A pin given by the caller replaces the profile's pins for this address; a learned one
        // does not, so there the signed profile's pins stand.
        if (!pin.empty()) g.addrs[i].pins = {ps};
      }
    if (match < 0) {
      // The profile need not list the address it was served from. It is then added in front with
      // the one pin that was just used to reach it.
      g.addrs.insert(g.addrs.begin(), address{server, {ps}, "set-server"});
      match = 0;
    }
    g.addrIdx = match;
    idx = match;
  }
  useAddress(a, idx);
  a.Log.info("set-server: address changed; identity kept", {{"server", server},
                                                            {"profile_version", p->profile_version},
                                                            {"pin_from", pin.empty() ? "profile" : "set-server"}});
  a.event("info", "KYV address changed to " + server + " (same KYV, profile version " +
                      std::to_string(p->profile_version) + "); device identity kept");
  return base::ok();
}

}  // namespace halvarine::agent
