/*
 * Holds the agent's view of its server connection under one mutex and keeps the lasting part of it
 * in conn.json. Setters change the fields and copy the state while locked, then write the file
 * after unlocking. Dial settings are compared with those applied last, and on a change go to the
 * process-wide httpx settings, which later dials use. Connection errors become sentences through
 * an ordered list of rules where the first match wins. An identity reset takes two steps: a
 * request writes a marker, and a later call deletes the files and takes the marker away last, so
 * an interrupted reset runs again.
 */
#include "internal/agent/core/connbook.h"

#include "internal/store/crashpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/ctx.h"
#include "internal/base/files.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/winhttp.h"
#include "internal/platform/registry.h"

namespace halvarine::agent {

namespace fs = std::filesystem;
namespace json = boost::json;
using base::Error;
using base::fail;
using base::Status;

namespace {

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Walks the whole cause chain, so an errno still counts when callers have wrapped it in errors of
// their own, as in register over transport over ECONNREFUSED.
bool hasErrno(const Error& e, std::initializer_list<int> codes) {
  for (const Error* x = &e; x; x = x->cause()) {
    int n = x->errnum();
    for (int c : codes)
      if (n == c) return true;
  }
  return false;
}

// OpenSSL's own texts name the library that failed: "(SSL routines)", "(X509 certificate routines)".
bool openSSLKind(std::string_view lower) {
  return contains(lower, "(ssl routines)") || contains(lower, "certificate routines)") ||
         contains(lower, "certificate verify failed") || contains(lower, "wrong version number");
}

// Covers a passed context deadline, the socket's errno, and errors that carry nothing but text.
// The caller passes the text already lowercased.
bool timedOut(const Error& e, std::string_view lower) {
  return e.is(base::errDeadlineExceeded()) || hasErrno(e, {ETIMEDOUT}) || contains(lower, "timeout") ||
         contains(lower, "timed out");
}

// Removes a path with everything below it; a missing path is no error.
Status removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(hostPath(path), ec);
  if (ec) return fail(Error::sys(ec.value(), "remove " + path + ": " + base::errnoText(ec.value())));
  return base::ok();
}

}  // namespace

void connState::save(const std::string& dataDir) const {
  json::object o;
  if (!Applied.empty()) o["applied"] = Applied;
  if (!TOFUOrigin.empty()) o["tofu_origin"] = TOFUOrigin;
  if (!TOFUPin.empty()) o["tofu_pin"] = TOFUPin;
  std::string path = dataFile(dataDir, "conn.json");
  (void)base::writeDurable(hostPath(path), json::serialize(o), base::writeMode::unflushedMove, 0600, path,
                           base::leftover::replace);
}

connState loadConn(const std::string& dataDir) {
  connState st;
  auto text = base::readBounded(hostPath(dataFile(dataDir, "conn.json")), base::kStateFileMax);
  if (!text) return st;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  // The type check comes before as_object below, which needs an object: valid JSON such as
  // ["applied"] ends here with an empty state.
  if (ec || !v.is_object()) return st;
  // Takes each member on its own, so one of the wrong type stays empty without costing the others:
  // {"applied":5,"tofu_origin":"o"} loads as an empty Applied and TOFUOrigin "o".
  auto member = [&](const char* name, std::string& out) {
    if (auto* m = v.as_object().if_contains(name); m && m->is_string()) out = std::string(m->as_string());
  };
  member("applied", st.Applied);
  member("tofu_origin", st.TOFUOrigin);
  member("tofu_pin", st.TOFUPin);
  return st;
}

void connBook::fill(connState st, std::string prob) {
  base::mutexLock g(mu);
  state = std::move(st);
  problem = std::move(prob);
  proxy.reset();
  source.clear();
}

std::optional<std::string> readWinHTTPSettings() {
  // The 64-bit view is asked for by name, because Windows would otherwise redirect a 32-bit
  // process to a separate copy of the SOFTWARE key.
  auto key = platform::registry::system().open(platform::rootHive::HKLM, kWinHTTPSettingsKey,
                                               platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY);
  if (!key) return std::nullopt;
  auto v = key->value("WinHttpSettings");
  if (!v || v->type != platform::regType::binary) return std::nullopt;
  return std::move(v->data);
}

void installSystemProxyReader() { httpx::setWinHTTPSettingsReader(readWinHTTPSettings); }

bool connBook::applyDialSettings(const Config& cfg) {
  // The marker keeps a missing proxy line apart from an empty one: going from no line to proxy ""
  // is a change, as the first leaves the choice to the environment or system and the second means
  // no proxy.
  std::string proxyText = cfg.Proxy ? *cfg.Proxy : kNoProxyLine;
  {
    base::mutexLock g(mu);
    // While proxy is nullopt this is false whatever cfg holds. The new values are recorded before
    // they are applied, and the httpx calls follow outside the lock.
    bool unchanged = proxy && *proxy == proxyText && source == cfg.SourceIP;
    proxy = proxyText;
    source = cfg.SourceIP;
    if (unchanged) return false;
  }
  httpx::SetProxy(httpx::ResolveProxy(cfg.Proxy, httpx::processEnv, httpx::SystemProxy));
  std::optional<boost::asio::ip::address> ip;
  boost::system::error_code ec;
  // ip stays unset for an empty or unparsable address, and passing that on clears an earlier
  // source address. The log line still shows the text as configured.
  if (auto a = boost::asio::ip::make_address(cfg.SourceIP, ec); !ec && !cfg.SourceIP.empty()) ip = a;
  httpx::SetSourceIP(ip);
  log_->info("connection settings", {{"proxy", httpx::String(httpx::CurrentProxy())}, {"source_ip", cfg.SourceIP}});
  return true;
}

std::string connBook::connApplied() {
  base::mutexLock g(mu);
  return state.Applied;
}

// Drops the first-contact pin in memory and on disk, so a pin for the new target must be recorded
// with setTOFU after this call, not before it.
void connBook::setApplied(const std::string& target) {
  connState copy;
  {
    base::mutexLock g(mu);
    state.Applied = target;
    state.TOFUOrigin.clear();
    state.TOFUPin.clear();
    copy = state;
  }
  copy.save(dataDir_);
}

std::pair<std::string, std::string> connBook::tofu() {
  base::mutexLock g(mu);
  return {state.TOFUOrigin, state.TOFUPin};
}

void connBook::setTOFU(const std::string& o, const std::string& p) {
  connState copy;
  {
    base::mutexLock g(mu);
    state.TOFUOrigin = o;
    state.TOFUPin = p;
    copy = state;
  }
  copy.save(dataDir_);
}

std::pair<std::string, std::string> connBook::want() {
  base::mutexLock g(mu);
  return {origin, pin};
}

void connBook::setWant(const Config& cfg) {
  // Both fields change under one lock, so want() cannot pair a new origin with an old pin. The
  // fingerprint is kept exactly as configured, spaces included.
  base::mutexLock g(mu);
  origin = cfg.ServerOrigin();
  pin = cfg.Fingerprint;
}

void connBook::setConfigProblem(std::string text) {
  base::mutexLock g(mu);
  problem = std::move(text);
}

void connBook::setNotice(std::string text) {
  base::mutexLock g(mu);
  notice = std::move(text);
}

void connBook::setConnErr(const std::optional<base::Error>& err) {
  // Explained before locking, because this calls into httpx and nothing may be taken inside the
  // book's mutex.
  std::string text = explainConnErr(err);
  base::mutexLock g(mu);
  connErr = std::move(text);
}

connBook::snapshot connBook::view() {
  base::mutexLock g(mu);
  return {state, origin, pin, problem, notice, connErr};
}

std::string explainConnErr(const std::optional<base::Error>& err) {
  if (!err) return "";
  auto p = httpx::CurrentProxy();
  return explainConnErr(*err, p && p->URL && !p->err ? p->URL->hostPort : std::string());
}

std::string explainConnErr(const base::Error& err, std::string_view proxyHost) {
  const std::string& text = err.text();
  std::string l = base::asciiLower(text);
  std::optional<std::string> lookupName = httpx::lookupErrorName(err);
  auto dnsKind = [&] { return lookupName || contains(l, "no such host"); };

  // Proxy failures come first: a refused dial to the proxy also carries ECONNREFUSED and would
  // otherwise be blamed on the server's port.
  if (contains(l, "proxyconnect") || contains(l, "cannot reach the proxy")) {
    std::string reason = "it does not answer";
    if (hasErrno(err, {ECONNREFUSED}) || contains(l, "refused"))
      reason = "nothing listens at that address and port";
    else if (dnsKind())
      reason = "its name could not be found (DNS)";
    else if (timedOut(err, l))
      reason = "no answer within the time limit";
    return "the proxy " + (proxyHost.empty() ? std::string("set for this server") : std::string(proxyHost)) +
           " cannot be reached (" + reason +
           "): correct the proxy line in agent.conf, or write proxy = none to connect directly";
  }
  if (auto pe = httpx::asProxyError(err))
    return "the proxy " + pe->Proxy + " could not be used (" + pe->Err.text() + ")";
  if (lookupName || contains(l, "no such host") || contains(l, "server misbehaving") ||
      contains(l, "name resolution")) {
    std::string n = lookupName && !lookupName->empty() ? *lookupName + " " : "";
    return "the server name " + n +
           "could not be found (DNS): check the name and this server's DNS settings, or use the IP address";
  }
  // A pin mismatch also breaks the TLS handshake, so it must be recognised before the general TLS
  // rule. The needle is lowercase because l is.
  if (contains(l, "kyv-e-pin-mismatch"))
    return "the certificate there is not the expected one (fingerprint mismatch): another service answers at this "
           "address, or the KYV certificate changed and the fingerprint in agent.conf is the old one";
  if (hasErrno(err, {EADDRNOTAVAIL}) || contains(l, "cannot assign requested address") ||
      contains(l, "not valid in its context"))
    return "source_ip in agent.conf is not an address of this server";
  if (hasErrno(err, {ECONNREFUSED}) || contains(l, "connection refused") || contains(l, "actively refused"))
    return "the address answers but nothing listens on that port: wrong port, or the KYV service is down";
  if (hasErrno(err, {ENETUNREACH, EHOSTUNREACH}) || contains(l, "no route to host") ||
      contains(l, "network is unreachable") || contains(l, "unreachable network") || contains(l, "unreachable host"))
    return "there is no network path to that address from this server (routing)";
  // Stands before the TLS rule, so "TLS handshake timeout" is explained as a timeout. The second
  // needle is the Windows wording, which contains neither "timeout" nor "timed out".
  if (timedOut(err, l) || contains(l, "did not properly respond"))
    return "no answer within the time limit: a firewall on the way, or a wrong address or port";
  if (contains(l, "tls") || contains(l, "handshake") || contains(l, "first record does not look like") ||
      openSSLKind(l))
    return "the address answers, but not as a KYV centre (the secure connection could not be set up) [" + text + "]";
  return text;
}

Status requestIdentityReset(const std::string& dataDir) {
  if (auto st = ensureDataDir(dataDir); !st) return st;
  std::string marker = dataFile(dataDir, "reenrol.pending");
  return base::writeDurable(hostPath(marker), kReenrolMarker, base::writeMode::inPlace, 0600, marker,
                            base::leftover::replace);
}

// Stops at the first failure. Entries already gone pass as removed, so the call can be repeated
// until it succeeds. Settings, keys and logs are not in the list.
Status ResetIdentity(const std::string& dataDir) {
  for (const char* name : {"devices", "profiles", "selected.json", "pending.json", "node.json", "profile.json"})
    if (auto st = removeAll(dataFile(dataDir, name)); !st) return st;
  return base::ok();
}

resetOutcome applyPendingReset(const std::string& dataDir) {
  std::string marker = dataFile(dataDir, "reenrol.pending");
  struct stat st;
  if (::lstat(hostPath(marker).c_str(), &st) != 0) return {};
  // On failure the marker is still there, so the next call starts over. The same holds for a stop
  // anywhere before the unlink below.
  if (auto r = ResetIdentity(dataDir); !r) return {false, r};
  store::crashPoint("reset.identity-removed");
  for (const char* name : {"spool", "conn.json"})
    if (auto r = removeAll(dataFile(dataDir, name)); !r) return {false, r};
  // Here done is true together with an error: the data is gone, but the marker could not be
  // removed.
  if (::unlink(hostPath(marker).c_str()) != 0) return {true, fail(Error::path("remove", marker, errno))};
  return {true, base::ok()};
}

}  // namespace halvarine::agent
