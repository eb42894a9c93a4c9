#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/core/connbook.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/core/settings_cmd.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/platform/registry.h"

namespace halvarine::agent {

namespace bj = boost::json;
using base::json::binder;
constexpr auto kLenient = base::json::parseMode::lenient;

std::optional<std::string> readStateFile(const std::string& path, size_t limit) {
  auto r = base::readBounded(path, static_cast<int64_t>(limit));
  if (!r) return std::nullopt;
  return std::move(*r);
}

// ---- host facts ----

namespace {
std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}
}  // namespace

osFactsRecord osFacts() {
  osFactsRecord f;
  auto& reg = platform::registry::system();
  if (auto k = reg.open(platform::rootHive::HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")) {
    f.osName = platform::regString(*k, "ProductName");
    f.osVersion = "10.0." + platform::regString(*k, "CurrentBuildNumber");
    if (auto ubr = k->dwordValue("UBR"); ubr && *ubr > 0) f.osVersion += "." + std::to_string(*ubr);
  }
  if (auto k = reg.open(platform::rootHive::HKLM, "HARDWARE\\DESCRIPTION\\System\\BIOS")) {
    f.model = platform::regString(*k, "SystemProductName");
    f.manufacturer = platform::regString(*k, "SystemManufacturer");
  }
  return f;
}

std::string smbiosUUID() {
  auto& reg = platform::registry::system();
  if (auto k = reg.open(platform::rootHive::HKLM, "SYSTEM\\HardwareConfig")) {
    std::string v = platform::regString(*k, "LastConfig");
    size_t b = v.find_first_not_of("{}"), e = v.find_last_not_of("{}");
    v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
    if (!v.empty()) return v;
  }
  if (auto k = reg.open(platform::rootHive::HKLM, "SOFTWARE\\Microsoft\\Cryptography"))
    return platform::regString(*k, "MachineGuid");
  return "";
}

std::string domainName() {
  auto& reg = platform::registry::system();
  if (auto k = reg.open(platform::rootHive::HKLM, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"))
    return platform::regString(*k, "Domain");
  return "";
}

std::map<std::string, std::string> hardwareID() {
  return {{"smbios_uuid", smbiosUUID()}, {"hostname", hostName()}, {"domain", domainName()}};
}

enroll::DeviceFacts deviceFacts() {
  auto os = osFacts();
  enroll::DeviceFacts f;
  f.Model = os.model;
  f.Manufacturer = os.manufacturer;
  f.OSName = os.osName;
  f.OSVersion = os.osVersion;
  f.Hostname = hostName();
  f.Kind = "server";
  f.HardwareID = hardwareID();
  return f;
}

// ---- enrolment ----

base::Status enrolledNow(Agent& a, const enroll::Result& r) {
  a.Log.info("enrolled as a server device", {{"device_id", r.DeviceID}, {"security_level", r.SecurityLevel}});
  auto d = store::Store{a.DataDir}.Device();
  if (!d) return std::unexpected(d.error());
  {
    auto& ls = a.link;
    base::mutexLock g(ls.devMu);
    ls.device = *d;
  }
  if (auto c = a.currentCfg()) a.book.setApplied(c->connTarget());
  clearInstallEnroll();
  a.setPhase("enrolled", "");
  a.event("info", "Enrolled with KYV as device " + d->device_id);
  return base::ok();
}

base::Status ensureEnrolled(Agent& a, const base::context& ctx) {
  store::Store s{a.DataDir};
  if (auto d = s.Device(); d && !d->device_id.empty()) {
    auto& ls = a.link;
    {
      base::mutexLock g(ls.devMu);
      ls.device = *d;
    }
    // A finished enrolment whose process ended before it put its pending record away.
    if (auto p = enroll::LoadPending(a.DataDir); p && p->device_id == d->device_id) enroll::ClearPending(a.DataDir);
    a.setPhase("enrolled", "");
    return base::ok();
  }
  // A record that is there but unreadable is this host's identity, damaged: enrolling anew would
  // delete its key and leave the device active at the centre beside a second one.
  if (auto damaged = s.damagedDevices(); !damaged.empty()) return std::unexpected(damaged.front());
  auto cfg = a.currentCfg();
  std::string server = cfg ? cfg->ServerOrigin() : "";
  auto pending = enroll::LoadPending(a.DataDir);
  if (pending && !server.empty()) {
    std::string was = pending->origin;
    if (!was.empty() && was.back() == '/') was.pop_back();
    if (was != server) {
      a.Log.info("agent.conf names another address than the pending enrolment; enrolling anew",
                 {{"was", pending->origin}, {"now", server}});
      enroll::ClearPending(a.DataDir);
      pending.reset();
    }
  }
  if (pending) {
    a.setPhase("pending", "");
    auto r = enroll::Poll(ctx, a.Log, a.DataDir, *pending);
    if (!r) return std::unexpected(r.error());
    return enrolledNow(a, *r);
  }
  enroll::Payload p;
  if (cfg && !cfg->Enroll.empty()) {
    auto parsed = enroll::Parse(cfg->Enroll);
    if (!parsed) return base::fail("enroll link", parsed.error());
    p = *parsed;
  } else {
    if (server.empty()) return std::unexpected(errNoServer());
    a.setPhase("enrolling", "");
    std::string pin(base::trimSpace(cfg->Fingerprint));
    if (pin.empty()) {
      auto [origin, tofu] = a.book.tofu();
      if (origin == server) pin = tofu;
    }
    if (pin.empty()) {
      auto learned = enroll::TOFUPin(ctx, server);
      if (!learned) return base::fail(fmt::format("server {}", server), learned.error());
      pin = *learned;
      a.book.setTOFU(server, pin);
      a.Log.warn("server identity trusted on first contact", {{"server", server}, {"fingerprint", pin}});
      a.event("warn", "Trusting KYV server " + server + " on first contact; certificate fingerprint " + pin);
    }
    auto b = enroll::FetchBootstrap(ctx, server, pin);
    if (!b) return base::fail(fmt::format("server {}", server), b.error());
    if (b->admission == "token" && base::trimSpace(cfg->Token).empty())
      return base::fail("the KYV server requires an enrolment token (admission policy token) and none was given");
    auto made = enroll::AgentPayload(*b, server, cfg->Token, pin);
    if (!made) return base::fail(made.error());
    p = std::move(*made);
  }
  a.setPhase("enrolling", "");
  auto ch = enroll::Start(ctx, p);
  if (!ch) return base::fail("enroll challenge", ch.error());
  auto r = enroll::Confirm(ctx, a.Log, a.DataDir, p, *ch, a.Version, deviceFacts());
  if (!r) {
    if (r.error().is(enroll::errWaitingApproval())) {
      a.setPhase("pending", "");
      a.event("info", "Enrolment sent to " + p.Origin + "; waiting for an administrator to approve this server");
      clearInstallEnroll();
      return std::unexpected(enroll::errWaitingApproval());
    }
    return base::fail("enroll", r.error());
  }
  return enrolledNow(a, *r);
}

// ---- collection profile ----

base::Result<profileDoc> parseProfileDoc(std::string_view doc) {
  profileDoc d;
  auto raw = [](std::string& out) {
    return [&out](const bj::value& v) -> base::Status {
      out = bj::serialize(v);
      return base::ok();
    };
  };
  auto st = binder()
                .str("schema", d.schema)
                .integer("version", d.version)
                .custom("osquery", raw(d.osquery))
                .custom("eventlog", raw(d.eventlog))
                .custom("metrics",
                        [&d](const bj::value& v) {
                          return binder()
                              .integer("interval_s", d.metrics.interval_s)
                              .strings("extra_counters", d.metrics.extra_counters)
                              .decode(v, kLenient);
                        })
                .array("pack_keys",
                       [&d](const bj::value& e, size_t) {
                         profileDoc::packKey k;
                         auto r = binder()
                                      .str("key_id", k.key_id)
                                      .str("publisher", k.publisher)
                                      .str("public_key", k.public_key)
                                      .decode(e, kLenient);
                         d.pack_keys.push_back(k);
                         return r;
                       })
                .array("plan_keys",
                       [&d](const bj::value& e, size_t) {
                         profileDoc::planKey k;
                         auto r = binder().str("key_id", k.key_id).str("public_key", k.public_key).decode(e, kLenient);
                         d.plan_keys.push_back(k);
                         return r;
                       })
                .array("publisher_grants",
                       [&d](const bj::value& e, size_t) -> base::Status {
                         d.publisher_grants.push_back(bj::serialize(e));
                         return base::ok();
                       })
                .custom("kyv",
                        [&d](const bj::value& v) {
                          return binder()
                              .integer("buffer_max_mb", d.kyv.buffer_max_mb)
                              .integer("flush_interval_s", d.kyv.flush_interval_s)
                              .integer("poll_interval_s", d.kyv.poll_interval_s)
                              .str("ext_min_version", d.kyv.ext_min_version)
                              .str("channel", d.kyv.channel)
                              .decode(v, kLenient);
                        })
                .decode(doc, kLenient);
  if (!st) return std::unexpected(st.error());
  return d;
}

std::string explainProfileRefusal(int64_t version, const base::Error& err) {
  std::string head = fmt::format("the collection list KYV offers (version {})", version);
  if (err.is(errSignatureInvalid()))
    return head +
           " is signed with a key this agent does not trust, so it was refused. If this KYV signs with its own key, "
           "write that key on the profile_keys line of agent.conf; otherwise ask whoever runs KYV why the list is not "
           "signed with the product key (" +
           boundText(err.text(), 160) + ")";
  return head + " was refused: " + boundText(err.text(), 200);
}

base::Status applyProfile(Agent& a, std::string_view doc, bool fromFetch) {
  auto& ls = a.link;
  base::mutexLock g(ls.applyMu);
  auto d = parseProfileDoc(doc);
  if (!d) return std::unexpected(d.error());
  if (d->schema != "kyv.collection-profile.v1" || d->version <= 0 || d->osquery.empty())
    return base::fail("not a kyv.collection-profile.v1 document");
  auto sig = verifyProfile(a, doc);
  if (!sig) {
    a.Log.error("PROFILE_REJECTED", {{"version", d->version}, {"err", sig.error()}});
    return std::unexpected(sig.error());
  }
  keepLearned(a, sig->Learn);
  ls.sig.store(std::make_shared<const profileSigResult>(*sig));
  auto next = std::make_shared<const profileDoc>(*d);
  auto old = ls.profile.exchange(next);
  std::string fp = a.plans->loadGrants(*next);
  bool grantsChanged = fp != ls.grantFingerprint;
  ls.grantFingerprint = fp;
  bool keysChanged = !old ? !next->plan_keys.empty() : old->plan_keys != next->plan_keys;
  if ((grantsChanged || keysChanged) && a.runCtx) {
    base::context rc = *a.runCtx;
    // Without a thread the plan is read again with the hourly refresh.
    if (auto s = a.shortThreads.start([&a, rc] { a.plans->refreshPlan(rc); }); !s)
      a.Log.warn("no thread for the plan refresh", {{"err", s.error()}});
  }
  if (next->kyv.buffer_max_mb > 0 && a.chan.spool) a.chan.spool->SetMax(next->kyv.buffer_max_mb);
  a.osq->SetConfig(next->osquery);
  if (a.runCtx) a.events->startEvents(*a.runCtx, next->eventlog);
  if (fromFetch) (void)writeFileAtomic(dataFile(a.DataDir, "profile.json"), doc, 0600);
  {
    base::mutexLock sg(a.stateMu);
    a.state.profileVersion = next->version;
  }
  a.saveState();
  a.Log.info("collection profile applied",
             {{"version", next->version}, {"profile_signature", sig->Status}, {"key_id", sig->KeyID}, {"grants", fp}});
  return base::ok();
}

void fetchProfile(Agent& a, const base::context& ctx, int64_t version, const profileReport& report) {
  auto c = client(a);
  std::string nodeKey;
  {
    base::mutexLock g(a.stateMu);
    nodeKey = a.state.nodeKey;
  }
  httpx::httpRequest req;
  req.url = baseURL(a) + "/agent/v1/profile/" + std::to_string(version);
  req.headers.set("X-KYV-Node", nodeKey);
  base::Result<httpx::httpResponse> resp =
      c ? c->roundTrip(ctx, req, kProfileMax)
        : base::Result<httpx::httpResponse>(base::fail("no centre address in use"));
  if (!resp) {
    a.Log.warn("profile fetch", {{"err", resp.error()}});
    report("rejected", "fetch: " + resp.error().text(), version);
    return;
  }
  if (resp->status != 200) {
    report("rejected", "HTTP " + std::to_string(resp->status), version);
    return;
  }
  auto& ls = a.link;
  if (auto st = applyProfile(a, resp->body, true); !st) {
    a.Log.warn("profile rejected", {{"version", version}, {"err", st.error()}});
    ls.profileRefusal.store(std::make_shared<const std::string>(explainProfileRefusal(version, st.error())));
    report("rejected", st.error().text(), version);
    return;
  }
  ls.profileRefusal.store(nullptr);
  auto cur = ls.profile.load();
  report("applied", "", cur ? cur->version : version);
}

// ---- health and channel ----

std::string healthBody(Agent& a) {
  auto& ls = a.link;
  spoolFigures sp;
  if (a.chan.spool) {
    auto s = a.chan.spool->Stats();
    sp = spoolFigures{s.bytes, s.segments, s.dropped};
  }
  std::string channel;
  {
    base::mutexLock g(ls.chanMu);
    channel = ls.channel;
  }
  int64_t pv;
  {
    base::mutexLock g(a.stateMu);
    pv = a.state.profileVersion;
  }
  bj::object o;
  o.emplace("agent_version", a.Version);
  o.emplace("osquery_version", a.osq->Version());
  o.emplace("profile_version", pv);
  o.emplace("buffer_mb", sp.bytes / 1048576);
  o.emplace("buffer_segments", sp.segments);
  o.emplace("dropped_segments", sp.dropped);
  o.emplace("uptime_s", int64_t(std::chrono::duration_cast<std::chrono::seconds>(a.clock.now() - a.startedAt).count()));
  o.emplace("channel", channel);
  o.emplace("clock_skew_s", a.skew.load());
  if (auto sig = ls.sig.load()) {
    o.emplace("profile_signature", sig->Status);
    if (!sig->KeyID.empty()) o.emplace("profile_key_id", sig->KeyID);
  }
  if (auto ps = a.plans->planSignature(); !ps.empty()) o.emplace("plan_signature", ps);
  if (auto w = a.osq->Warning()) o.emplace("warnings", bj::array{bj::value(std::move(*w))});
  if (auto gate = a.plans->readGateStats()) o.emplace("read_gate", std::move(*gate));
  if (auto [items, longest] = a.obs->failing(); items > 0)
    o.emplace("readers_failing", bj::object{{"items", items}, {"longest_run", longest}});
  return bj::serialize(o);
}

void setChannel(Agent& a, const std::string& mode) {
  auto& ls = a.link;
  base::mutexLock g(ls.chanMu);
  if (mode != ls.channel) {
    std::vector<base::Field> f{{"mode", mode}};
    for (auto& x : proxyAttr(a)) f.push_back(x);
    a.Log.log(base::Level::info, "channel", f);
  }
  ls.channel = mode;
}

// ---- enrolled start-up ----

base::Status openIdentity(Agent& a, const base::context&) {
  store::Store s{a.DataDir};
  auto& ls = a.link;
  std::optional<store::Device> d;
  {
    base::mutexLock g(ls.devMu);
    d = ls.device;
  }
  if (!d) {
    auto r = s.Device();
    if (!r) return base::fail("device record", r.error());
    d = *r;
  }
  auto key = devkey::Open(d->key_ref);
  if (!key) return base::fail("device key", key.error());
  {
    base::mutexLock g(ls.devMu);
    ls.key = *key;
  }
  auto p = s.SignedProfile(d->profile_id);
  if (!p) return base::fail(fmt::format("signed profile missing (profile {})", d->profile_id), p.error());
  // Without a trust record there is nothing to check against. A record that fails the check (or
  // cannot be read) is reported, and the start goes on with the stored profile: the centre's
  // refresh replaces it.
  auto t = s.Trust(d->profile_id);
  base::Status checked = base::ok();
  if (t) {
    checked = store::VerifyProfile(*p, *t);
  } else if (!base::isNotExist(t.error())) {
    checked = base::fail("trust record", t.error());
  }
  if (!checked) {
    a.Log.error("stored device profile failed signature verification; the file was changed outside the agent",
                {{"profile", d->profile_id}, {"err", checked.error()}});
    a.event("error", "Stored KYV profile " + d->profile_id +
                         " failed signature verification (changed outside the agent): " + checked.error().text());
  }
  loadAddresses(a, *p);
  return base::ok();
}

std::string deviceIdOf(Agent& a) {
  base::mutexLock g(a.link.devMu);
  return a.link.device ? a.link.device->device_id : std::string();
}

std::string tenantIdOf(Agent& a) {
  base::mutexLock g(a.link.devMu);
  return a.link.device ? a.link.device->tenant_id : std::string();
}

std::shared_ptr<devkey::Key> deviceKeyOf(Agent& a) {
  base::mutexLock g(a.link.devMu);
  return a.link.key;
}

}  // namespace halvarine::agent
