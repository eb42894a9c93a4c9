/*
 * Enrols this device with a server and stores the profile it is given. Parse, or FetchBootstrap
 * followed by AgentPayload, yields a Payload; Start trades its code for a challenge; Confirm signs
 * that challenge with the device key and posts it. An accepted answer goes through finish, which
 * verifies the profile before saving anything. The answer is also kept in pending.json, from which
 * Poll completes an enrolment that awaits approval or was cut short. Apart from TOFUPin, which
 * learns the pin, the requests here use a client pinned to the server's key.
 */
#include "internal/enroll/enroll.h"

#include "internal/base/files.h"
#include "internal/store/crashpoint.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <mutex>

#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/devkey/devkey.h"
#include "internal/httpx/pinned.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/url.h"

namespace halvarine::enroll {

namespace bj = boost::json;
using base::json::binder;
using namespace std::chrono_literals;
constexpr auto kLenient = base::json::parseMode::lenient;
// Applies to each pinned client, and in TOFUPin to the dial and the handshake together.
constexpr base::duration kRequestLimit = 15s;

namespace {
base::Mutex hostMu;
// A static inside a function is built on first use, so code running during static initialisation
// can already call it. The reference may be used only while hostMu is held.
std::string& storedLinkHost() REQUIRES(hostMu) {
  static std::string h = "get.kyvorb.com";
  return h;
}
}  // namespace

// Returns a copy, which stays valid after the lock is released and another thread sets a new host.
std::string linkHost() {
  base::mutexLock g(hostMu);
  return storedLinkHost();
}
void setLinkHost(std::string host) {
  base::mutexLock g(hostMu);
  storedLinkHost() = std::move(host);
}

// An expected outcome rather than a breakdown: Confirm returns it for a "pending" answer and Poll
// for HTTP 202, and in both cases pending.json stays for the next Poll.
const base::Error& errWaitingApproval() {
  static const base::Error e("waiting for administrator approval");
  return e;
}
// Poll returns this for HTTP 404 and leaves pending.json in place; dropping the record is up to
// the caller.
const base::Error& errRecordGone() {
  static const base::Error e("enrolment record no longer exists on the server");
  return e;
}

namespace {
// Marks the error node whose text holds the refusal as JSON. asError attaches it as the innermost
// cause and asRejected searches for it.
const base::Error& rejectedTag() {
  static const base::Error e("rejected");
  return e;
}
}  // namespace

// State "blocked" with reason "quota" reads "enrolment blocked: quota"; without a reason the colon
// is left out too.
std::string RejectedError::Error() const {
  std::string s = "enrolment " + State;
  if (!Reason.empty()) s += ": " + Reason;
  return s;
}

// A positive RetryAfter, in seconds, wins: 90 gives a minute and a half. Zero or less falls back
// to a day for "rejected" and an hour for any other state.
base::duration RejectedError::Wait() const {
  if (RetryAfter > 0) return std::chrono::seconds(RetryAfter);
  return State == "rejected" ? base::duration(24h) : base::duration(1h);
}

// The refusal's fields travel in a hidden cause so that the error keeps its own text.
base::Error RejectedError::asError() const {
  // The chain has three links: the readable text, this JSON as its cause, and the tag as the cause
  // of the JSON. The member names must match those asRejected decodes.
  bj::object o;
  o.emplace("state", State);
  o.emplace("reason", Reason);
  o.emplace("retry_after", RetryAfter);
  return base::Error(Error(), base::Error(bj::serialize(o), rejectedTag()));
}

// Walks the whole cause chain, so a refusal is still found after callers have wrapped it in
// further errors. A node counts only if its direct cause is the tag and its text decodes;
// otherwise the walk goes on.
std::optional<RejectedError> asRejected(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->cause()) {
    const base::Error* c = e->cause();
    if (!c || !(*c == rejectedTag())) continue;
    RejectedError r;
    if (binder()
            .str("state", r.State)
            .str("reason", r.Reason)
            .integer("retry_after", r.RetryAfter)
            .decode(std::string_view(e->text()), base::json::parseMode::strict))
      return r;
  }
  return std::nullopt;
}

// An empty suffix addresses the enrolment itself, "/challenge" the step before it. Agent chooses
// between the two route families.
std::string Payload::path(std::string_view suffix) const {
  return Origin + (Agent ? "/v1/agent/enroll" : "/v1/enroll") + std::string(suffix);
}

// ---- links ----

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes, and '+' as a space only where plusSpace asks for it, since in a path a
// plus is an ordinary character.
std::optional<std::string> unescape(std::string_view s, bool plusSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and gives 'A', while "%4" fails
      // because 0 + 2 reaches its size of 2.
      if (i + 2 >= s.size()) return std::nullopt;
      int a = hexval(s[i + 1]), b = hexval(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += char(a * 16 + b);
      i += 2;
    } else if (plusSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of each name, as a form decodes it; nullopt for a malformed query.
std::optional<std::map<std::string, std::string>> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // The check sees the text before decoding, so a raw semicolon rejects the whole query while an
    // escaped %3B passes as data.
    if (part.find(';') != std::string_view::npos) return std::nullopt;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = unescape(part.substr(0, eq), true);
    // A name without '=' gets an empty value, so "u=x&c" yields u = "x" and c = "".
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!k || !v) return std::nullopt;
    // emplace leaves an existing entry alone, which is what makes the first of two equal names
    // win.
    out.emplace(*k, *v);
  }
  return out;
}

// path and fragment are held decoded, query still escaped for parseQuery. host keeps a port if
// there was one, but no user information.
struct linkURL {
  std::string scheme, host, path, query, fragment;
  bool hasFragment = false;
};

std::optional<linkURL> splitLink(std::string_view s) {
  linkURL u;
  // The fragment has to come off first: a '?', ':' or '/' after the '#' belongs to it and must not
  // steer the splitting below.
  if (auto h = s.find('#'); h != std::string_view::npos) {
    auto f = unescape(s.substr(h + 1), false);
    if (!f) return std::nullopt;
    u.fragment = *f;
    u.hasFragment = true;
    s = s.substr(0, h);
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  u.scheme = base::asciiLower(s.substr(0, colon));
  // The cast matters, as std::isalnum is undefined for negative char values, which bytes above 127
  // can have.
  for (char c : u.scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  s = s.substr(colon + 1);
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    auto slash = s.find('/');
    u.host = std::string(s.substr(0, slash));
    // Cuts at the last '@', so that only what follows the user information is compared with the
    // expected host.
    if (auto at = u.host.rfind('@'); at != std::string::npos) u.host = u.host.substr(at + 1);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  auto p = unescape(s, false);
  if (!p) return std::nullopt;
  u.path = *p;
  return u;
}

}  // namespace

// Accepts a JSON object or one of two link forms. All of them reduce to the same four values, so
// the checks after the branches cover every form.
base::Result<Payload> Parse(std::string_view link) {
  std::string_view text = base::trimSpace(link);
  std::string u, c, f, t;
  if (text.starts_with("{")) {
    int64_t v = 0;
    if (auto st = binder().integer("v", v).str("u", u).str("c", c).str("f", f).str("t", t).decode(text, kLenient); !st)
      return std::unexpected(st.error());
  } else {
    // Read once, so that the comparison and the error messages agree even if setLinkHost runs
    // meanwhile.
    std::string host = linkHost();
    auto notLink = [&] {
      return base::fail(
          fmt::format("enroll link: neither a kyvorb://enroll URI nor a web link https://{}/e#...", host));
    };
    auto url = splitLink(text);
    if (!url) return notLink();
    std::optional<std::map<std::string, std::string>> q;
    if (url->scheme == "kyvorb" && url->host == "enroll") {
      q = parseQuery(url->query);
      if (!q) return base::fail("enroll link: the query of the kyvorb://enroll URI is malformed");
    } else if (url->scheme == "https" && base::asciiEqualFold(url->host, host) && url->path == "/e" &&
               !url->fragment.empty()) {
      q = parseQuery(url->fragment);
      if (!q)
        return base::fail(fmt::format("enroll link: the fragment of the web link https://{}/e is malformed", host));
    } else {
      return notLink();
    }
    auto get = [&](const char* k) { return q->contains(k) ? q->at(k) : std::string(); };
    u = get("u"), c = get("c"), f = get("f"), t = get("t");
  }
  // t, the tenant, may be missing. A name absent from the link has become an empty string by now
  // and fails here like an empty value.
  if (u.empty() || c.empty() || f.empty()) return base::fail("enroll payload: u, c and f are required");
  auto pu = httpx::parseURL(u);
  if (!pu || pu->scheme != "https" || pu->host.empty()) return base::fail("enroll payload: u must be an https URL");
  Payload p;
  p.ProfileURL = u;
  p.Code = c;
  p.Pin = f;
  p.Tenant = t;
  // Takes only the authority of u and drops its path, because Payload::path appends the route
  // itself.
  p.Origin = "https://" + pu->authority();
  // Such a link still parses; Start is the one to refuse it.
  p.Authenticator = pu->path == "/v1/authn/enroll";
  return p;
}

// ---- first contact and bootstrap ----

base::Result<std::string> TOFUPin(const base::context& ctx, std::string_view origin) {
  auto u = httpx::parseURL(origin);
  if (!u) return std::unexpected(u.error());
  std::string target = u->authority();
  // The dial needs an explicit port, so "vpn.example" becomes "vpn.example:443".
  if (target.find(':') == std::string::npos) target += ":443";
  // One deadline spans dial and handshake, so a slow dial leaves less time for the handshake. Each
  // way out after this point calls cancel.
  auto [dctx, cancel] = base::context::withTimeout(ctx, kRequestLimit);
  auto conn = httpx::DialTCP(dctx, target);
  if (!conn) {
    cancel();
    return std::unexpected(conn.error());
  }
  auto tls = httpx::newTLSContext(std::nullopt);
  auto tc = httpx::clientHandshake(dctx, std::move(*conn), *tls, u->host);
  cancel();
  if (!tc) return std::unexpected(tc.error());
  X509* leaf = (*tc)->peerCertificate();
  if (!leaf) return base::fail("server presented no certificate");
  // Changes only the spelling of the pin, from standard Base64 to the unpadded URL alphabet: the
  // bytes FB FF go from "+/8=" to "-_8".
  auto raw = base::decodeBase64Std(httpx::SPKIPin(leaf));
  if (!raw) return base::fail("server presented no certificate");
  return base::base64RawURL(*raw);
}

namespace {

// Removes one trailing slash at most, so that a path beginning with '/' can be appended without
// doubling it.
std::string cutSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Goes through store::Pin so that the pin reaches the client in the form PinString produces.
httpx::Client pinnedTo(std::string_view pin) {
  store::Pin p;
  p.spki = std::string(pin);
  return httpx::Pinned(kRequestLimit, {p.PinString()});
}

base::Status decodeBootstrap(const bj::value& v, Bootstrap& b) {
  return binder()
      .str("tenant_id", b.tenant_id)
      .str("org_name", b.org_name)
      .str("profile_id", b.profile_id)
      .str("profile_url", b.profile_url)
      .str("admission", b.admission)
      .custom("pins", [&b](const bj::value& x) { return store::decodePins(x, b.pins); })
      .decode(v, kLenient);
}

}  // namespace

base::Result<Bootstrap> FetchBootstrap(const base::context& ctx, std::string_view origin, std::string_view pin) {
  auto c = pinnedTo(pin);
  bj::value v;
  auto r = httpx::GetJSON(ctx, c, cutSlash(origin) + "/v1/agent/bootstrap", httpx::intoJSON(v));
  if (!r) return std::unexpected(*r.err);
  Bootstrap b;
  if (auto st = decodeBootstrap(v, b); !st) return std::unexpected(st.error());
  // AgentPayload copies this URL into the payload, so an answer without one ends here.
  if (b.profile_url.empty()) return base::fail("bootstrap: no agent profile on the server");
  return b;
}

base::Result<Payload> AgentPayload(const Bootstrap& b, std::string_view origin, std::string_view token,
                                   std::string_view pin) {
  // A token of nothing but white space counts as missing and leads to a random code.
  std::string code(base::trimSpace(token));
  if (code.empty()) {
    // The code stands for this one enrolment: a predictable one is worse than none.
    unsigned char buf[16];
    // RAND_bytes reports success with 1 alone. On anything else buf cannot be relied on, so no
    // payload is made.
    if (RAND_bytes(buf, sizeof buf) != 1) return base::fail("enrolment code: the random source failed");
    // 16 bytes become 22 characters without padding.
    code = base::base64RawURL(std::string_view(reinterpret_cast<char*>(buf), sizeof buf));
  }
  Payload p;
  p.ProfileURL = b.profile_url;
  p.Code = code;
  p.Pin = std::string(pin);
  p.Tenant = b.tenant_id;
  p.Origin = cutSlash(origin);
  p.Agent = true;
  return p;
}

base::Result<Challenge> Start(const base::context& ctx, const Payload& p) {
  // Refused before any request is sent, so the code in the link is not presented to the server.
  if (p.Authenticator) return base::fail("this link adds an organisation account (authenticator), not a VPN profile");
  auto c = pinnedTo(p.Pin);
  bj::object req;
  req.emplace("enroll_code", p.Code);
  req.emplace("platform", "windows");
  bj::value v;
  auto r = httpx::PostJSON(ctx, c, p.path("/challenge"), req, httpx::intoJSON(v));
  if (!r) return std::unexpected(*r.err);
  Challenge ch;
  auto st =
      binder()
          .str("challenge", ch.challenge)
          .str("expires_at", ch.expires_at)
          .str("server_time", ch.server_time)
          .str("tenant_id", ch.tenant_id)
          .str("user", ch.user)
          .str("profile_id", ch.profile_id)
          .object("key_requirements",
                  [&ch](const bj::object& o) {
                    // The nested object is decoded by a binder of its own, straight into the flat
                    // Challenge.
                    return binder().boolean("hardware_preferred", ch.hardware_preferred).decode(bj::value(o), kLenient);
                  })
          .decode(v, kLenient);
  if (!st) return std::unexpected(st.error());
  return ch;
}

// ---- the enrolment ----

std::string buildCore(const Payload& p, const Challenge& ch, std::string_view keyType, bool hw, std::string_view spki,
                      const std::string& version, const DeviceFacts& f, base::Time now) {
  // Boost.JSON writes members in the order they were inserted, here alphabetical at each level
  // written out below. Confirm derives the signature input from this text, so put a new member in
  // its alphabetical place.
  bj::object core;
  bj::object app;
  app.emplace("build", "0");
  app.emplace("version", version);
  core.emplace("app", std::move(app));
  bj::object att;
  att.emplace("type", "none");
  core.emplace("attestation", std::move(att));
  core.emplace("challenge", ch.challenge);
  // Cuts the time to whole seconds before it is formatted.
  core.emplace("client_time", base::rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(now)));
  bj::object dev;
  dev.emplace("hostname", f.Hostname);
  dev.emplace("manufacturer", f.Manufacturer);
  dev.emplace("model", f.Model);
  dev.emplace("os_name", f.OSName);
  dev.emplace("os_version", f.OSVersion);
  dev.emplace("tpm_present", f.TPMPresent);
  core.emplace("device", std::move(dev));
  core.emplace("enroll_code", p.Code);
  // An empty hardware_id is left out rather than sent as an empty object, and kind below is
  // treated the same way.
  if (!f.HardwareID.empty()) {
    bj::object hid;
    for (const auto& [k, v] : f.HardwareID) hid.emplace(k, v);
    core.emplace("hardware_id", std::move(hid));
  }
  core.emplace("hw_key", hw);
  core.emplace("key_type", keyType);
  if (!f.Kind.empty()) core.emplace("kind", f.Kind);
  core.emplace("platform", "windows");
  core.emplace("pubkey", base::base64Std(spki));
  core.emplace("schema", 1);
  return bj::serialize(core);
}

namespace {

// Serves both Confirm's answer and Poll's HTTP 200. Only Confirm looks at status; Poll goes by the
// HTTP code.
struct enrollResp {
  std::string status, device_id, tenant_id, user, key_id;
  bool attested = false;
  std::string security_level, profile_url;
  int64_t profile_version = 0;
  store::KeyRef profile_pub;
  std::string posture_api_url, server_time;
};

base::Status decodeResp(const bj::value& v, enrollResp& r) {
  return binder()
      .str("status", r.status)
      .str("device_id", r.device_id)
      .str("tenant_id", r.tenant_id)
      .str("user", r.user)
      .str("key_id", r.key_id)
      .boolean("attested", r.attested)
      .str("security_level", r.security_level)
      .str("profile_url", r.profile_url)
      .integer("profile_version", r.profile_version)
      .object("profile_pub",
              [&r](const bj::object& o) {
                return binder()
                    .str("key_id", r.profile_pub.key_id)
                    .str("pub", r.profile_pub.pub)
                    .decode(bj::value(o), kLenient);
              })
      .str("posture_api_url", r.posture_api_url)
      .str("server_time", r.server_time)
      .decode(v, kLenient);
}

std::string nowText(const base::context& ctx) { return base::rfc3339(ctx.clock().now()); }

// A key file inside the data directory is remembered relative to it.
std::string storedRef(const std::string& dataDir, const std::string& ref) {
  namespace fs = std::filesystem;
  // Anything but an absolute path is passed through untouched.
  if (ref.empty() || ref[0] != '/') return ref;
  auto rel = fs::path(ref).lexically_relative(fs::path(store::Store{dataDir}.hostDir()));
  // With the host folder /d/host, /d/host/keys/device.key is kept as keys/device.key. For /x/k the
  // relative form would climb out through "..", so the absolute path stays.
  if (rel.empty() || rel.native().starts_with("..")) return ref;
  return rel.string();
}

base::Result<Result> finish(const base::context& ctx, base::logger& log, const std::string& dataDir, const Payload&,
                            httpx::Client& client, devkey::Key& key, const std::string& keyRef,
                            const enrollResp& resp) {
  std::string local = c05::KeyID(key.SPKI());
  // The server must have recorded the very key held here. Otherwise the device record would name a
  // key that this device cannot use.
  if (resp.key_id != local)
    return base::fail(fmt::format("SVC-KEYID-MISMATCH: server key_id {}, local {}", resp.key_id, local));
  auto pu = httpx::parseURL(resp.profile_url);
  if (!pu || pu->scheme != "https")
    return base::fail(
        fmt::format("profile download: profile_url {} is not an https URL", base::goQuote(resp.profile_url)));
  std::string raw;
  auto r = httpx::GetJSON(ctx, client, resp.profile_url, httpx::intoRaw(raw));
  if (!r) return base::fail("profile download", *r.err);
  auto prof = store::ParseProfile(raw);
  if (!prof) return std::unexpected(prof.error());
  // Checked before the first save, because the id comes from the download and has to serve as a
  // file name.
  if (!store::safeFileName(prof->profile_id))
    return base::fail(fmt::format("profile: profile_id {} is not a safe file name", base::goQuote(prof->profile_id)));
  // The trust record takes its key from the enrolment answer, not from the profile, and the
  // profile must verify against it before either is written.
  store::Trust trust{prof->profile_id, resp.profile_pub.key_id, resp.profile_pub.pub, "enroll", nowText(ctx)};
  if (auto st = store::VerifyProfile(*prof, trust); !st) return std::unexpected(st.error());
  store::Store s{dataDir};
  // Trust goes first, then the profile, and the device record last. A crash in between therefore
  // leaves no device record that points to a profile not yet saved.
  if (auto st = s.SaveTrust(trust); !st) return std::unexpected(st.error());
  if (auto st = s.SaveSignedProfile(*prof); !st) return std::unexpected(st.error());
  store::crashPoint("enrol.profile-saved");
  store::Device d;
  d.schema = 1;
  d.device_id = resp.device_id;
  d.tenant_id = resp.tenant_id;
  d.user = resp.user;
  // Comes from the verified profile rather than from the challenge.
  d.profile_id = prof->profile_id;
  d.key_type = key.Type();
  d.hw_key = key.HW();
  d.key_id = resp.key_id;
  d.key_ref = keyRef;
  d.posture_api_url = resp.posture_api_url;
  d.profile_url = resp.profile_url;
  d.enrolled_at = nowText(ctx);
  d.security_level = resp.security_level;
  d.attested = resp.attested;
  if (auto st = s.SaveDevice(d); !st) return std::unexpected(st.error());
  store::crashPoint("enrol.device-saved");
  log.info("enrolled", {{"device_id", d.device_id},
                        {"user", d.user},
                        {"profile", d.profile_id},
                        {"version", prof->profile_version},
                        {"key", key.Type()}});
  return Result{d.device_id, d.key_id, d.attested, d.security_level, prof->profile_id, prof->profile_version};
}

}  // namespace

// Runs after Start, with the challenge it returned. The order is: settle which key may be
// replaced, make the key, sign, post, save the pending state, then finish.
base::Result<Result> Confirm(const base::context& ctx, base::logger& log, const std::string& dataDir, const Payload& p,
                             const Challenge& ch, const std::string& version, const DeviceFacts& facts) {
  store::Store s{dataDir};
  // Which keys other profiles use is known only from a whole listing: without one, a key that
  // another profile shares could be deleted below.
  auto devs = s.Devices();
  if (!devs) return base::fail("device records", devs.error());
  std::vector<store::Device> records = std::move(*devs);
  // A damaged record may hold the key of another profile: the key in use then stays.
  bool fresh = s.damagedDevices().empty() && std::all_of(records.begin(), records.end(), [&](const store::Device& d) {
                 // all_of is true for an empty list, so a first enrolment is fresh as well. One
                 // record of another profile is enough to make it false.
                 return d.profile_id == ch.profile_id;
               });
  if (fresh) {
    // No other profile needs the old key here, so both places it may be in are cleared before New
    // runs. The result of unlink is ignored because the file may not exist.
    devkey::DeleteCNG();
    (void)::unlink((store::Store{dataDir}.hostDir() + "/keys/device.key").c_str());
  }
  auto made = devkey::New(dataDir, true);
  if (!made) return base::fail("key generation", made.error());
  // key and ref are references into made, which has to live until the end of the function.
  auto& [key, ref] = *made;
  std::string keyID = c05::KeyID(key->SPKI());
  // Counted for the log only: a key id that another profile also uses means New handed back a
  // shared key.
  int sharing = 0;
  for (const auto& d : records)
    if (d.profile_id != ch.profile_id && d.key_id == keyID) sharing++;
  log.info("enrolment device key", {{"key", sharing == 0 ? "created" : "reused"},
                                    {"key_kind", key->Type()},
                                    {"attestation_chain", 0},
                                    {"other_networks_sharing", sharing},
                                    {"profile", ch.profile_id}});
  // The shortened form is for the device record. The pending state below keeps ref as New returned
  // it, since Poll passes it to devkey::Open and shortens it only afterwards.
  std::string keyRef = storedRef(dataDir, ref);
  std::string core = buildCore(p, ch, key->Type(), key->HW(), key->SPKI(), version, facts, ctx.clock().now());
  auto input = c05::EnrollInput(core, ch.challenge);
  if (!input) return std::unexpected(input.error());
  auto sig = key->SignES256(*input);
  if (!sig) return std::unexpected(sig.error());
  bj::object req;
  // The same text that was signed is parsed back into the request, so that proof and core cannot
  // drift apart.
  req.emplace("core", bj::parse(core));
  bj::object proof;
  proof.emplace("alg", "ES256");
  proof.emplace("value", base::base64Std(*sig));
  req.emplace("proof", std::move(proof));
  auto client = pinnedTo(p.Pin);
  bj::value v;
  auto r = httpx::PostJSON(ctx, client, p.path(""), req, httpx::intoJSON(v));
  if (!r) {
    // Only a fresh key may be removed after a failed request; any other may belong to another
    // profile.
    if (fresh) devkey::DeleteCNG();
    return std::unexpected(*r.err);
  }
  enrollResp resp;
  if (auto st = decodeResp(v, resp); !st) return std::unexpected(st.error());
  PendingState ps{resp.device_id, resp.key_id, ref,          key->Type(), key->HW(),
                  p.Origin,       p.Pin,       p.ProfileURL, nowText(ctx)};
  // Only this exact word means waiting; any other status goes on to finish. The key is kept, as
  // Poll needs it once approval comes.
  if (resp.status == "pending") {
    if (auto st = savePending(dataDir, ps); !st) return std::unexpected(st.error());
    log.info("enrolment pending administrator approval", {{"device_id", resp.device_id}});
    return std::unexpected(errWaitingApproval());
  }
  // The centre now holds an active device for this key. Until the device record is stored, the
  // answer is kept as a pending enrolment, so that an attempt after a crash or a failed profile
  // download finishes this same device instead of enrolling a second one.
  if (auto st = savePending(dataDir, ps); !st) return std::unexpected(st.error());
  store::crashPoint("enrol.answered");
  auto res = finish(ctx, log, dataDir, p, client, *key, keyRef, resp);
  // Cleared only when the device record is stored. After a failure the file stays, and Poll can
  // resume from it.
  if (res) ClearPending(dataDir);
  return res;
}

// ---- the pending enrolment ----

namespace {
std::string pendingPath(const std::string& dataDir) { return store::Store{dataDir}.hostDir() + "/pending.json"; }
}  // namespace

std::optional<PendingState> LoadPending(const std::string& dataDir) {
  // The read is bounded at 1 << 20, that is 1,048,576 bytes. A missing, unreadable or malformed
  // file gives nullopt alike, so callers see just "nothing pending".
  auto read = base::readBounded(pendingPath(dataDir), 1 << 20);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  PendingState s;
  auto st = binder()
                .str("device_id", s.device_id)
                .str("key_id", s.key_id)
                .str("key_ref", s.key_ref)
                .str("key_type", s.key_type)
                .boolean("hw_key", s.hw_key)
                .str("origin", s.origin)
                .str("pin", s.pin)
                .str("profile_url", s.profile_url)
                .str("since", s.since)
                .decode(std::string_view(text), kLenient);
  // Without a device id Poll would have nothing to ask the server about, so such a record counts
  // as none.
  if (!st || s.device_id.empty()) return std::nullopt;
  return s;
}

// Member names must stay in step with LoadPending. The file is replaced atomically, so a crash
// does not leave half a record, and mode 0600 limits it to its owner.
base::Status savePending(const std::string& dataDir, const PendingState& s) {
  bj::object o;
  o.emplace("device_id", s.device_id);
  o.emplace("key_id", s.key_id);
  o.emplace("key_ref", s.key_ref);
  o.emplace("key_type", s.key_type);
  o.emplace("hw_key", s.hw_key);
  o.emplace("origin", s.origin);
  o.emplace("pin", s.pin);
  o.emplace("profile_url", s.profile_url);
  o.emplace("since", s.since);
  return store::writeAtomic(pendingPath(dataDir), store::indentJSON(o), 0600, true);
}

// A file that is already gone is no error, so this may be called more than once.
void ClearPending(const std::string& dataDir) { (void)::unlink(pendingPath(dataDir).c_str()); }

namespace {
std::string queryEscape(std::string_view s) {
  std::string out;
  // Reading bytes as unsigned keeps those above 127 at two hex digits: "a b/é" in UTF-8 becomes
  // "a+b%2F%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}
}  // namespace

// Asks once and does not wait or loop; repeating it is up to the caller. Only a completed
// enrolment removes pending.json.
base::Result<Result> Poll(const base::context& ctx, base::logger& log, const std::string& dataDir,
                          const PendingState& st) {
  auto client = pinnedTo(st.pin);
  httpx::httpRequest req;
  req.method = boost::beast::http::verb::get;
  req.url = st.origin + "/v1/agent/enroll/status?device_id=" + queryEscape(st.device_id) +
            "&key_id=" + queryEscape(st.key_id);
  auto resp = client.roundTrip(ctx, req, 1 << 20);
  if (!resp) return std::unexpected(resp.error());
  switch (resp->status) {
    case 200: {
      auto v = base::json::parse(resp->body);
      if (!v) return std::unexpected(v.error());
      enrollResp er;
      if (auto s = decodeResp(*v, er); !s) return std::unexpected(s.error());
      // The key made by Confirm must still exist; finish compares its id with the server's.
      auto key = devkey::Open(st.key_ref);
      if (!key) return base::fail("device key", key.error());
      // Filled in for the call alone: finish leaves its Payload parameter unnamed and does not
      // read it.
      Payload p;
      p.ProfileURL = st.profile_url;
      p.Pin = st.pin;
      p.Origin = st.origin;
      p.Agent = true;
      auto res = finish(ctx, log, dataDir, p, client, **key, storedRef(dataDir, st.key_ref), er);
      if (res) ClearPending(dataDir);
      return res;
    }
    case 202:
      return std::unexpected(errWaitingApproval());
    case 403: {
      RejectedError r;
      (void)binder()
          .str("status", r.State)
          .str("reason", r.Reason)
          .integer("retry_after", r.RetryAfter)
          .decode(std::string_view(resp->body), kLenient);
      if (r.State.empty()) r.State = "blocked";
      return std::unexpected(r.asError());
    }
    case 404:
      return std::unexpected(errRecordGone());
    default:
      // Other codes, such as 500, become a plain error that asRejected does not match, and the
      // pending record remains for another attempt.
      return base::fail(fmt::format("enrol status: HTTP {} {}", resp->status, httpx::errorBodyText(resp->body)));
  }
}

}  // namespace halvarine::enroll
