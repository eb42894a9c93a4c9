/*
 * Carries out one probe as a fixed sequence: check the address, dial once, lend that first
 * connection to the first step that needs one, gather TLS and HTTP findings in a JSON object, then
 * mask and emit it. The steps share a connBudget, which owns the held connection and counts dials,
 * and an errors array they append to. Failures after the first dial become verdicts or error texts
 * and do not stop the run, while a foreign address or a failed first dial ends it early with its
 * own observation.
 */
#include "internal/agent/probes/localprobe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "internal/agent/files/certsummary.h"
#include "internal/agent/probes/localnet.h"
#include "internal/agent/probes/samplesource.h"
#include "internal/base/text.h"
#include "internal/mask/scan.h"

namespace halvarine::agent {

namespace bj = boost::json;
namespace http = boost::beast::http;

namespace {

// An https probe can use all six: the held connection for TLS 1.3, three more for the older
// versions, then a HEAD and the GET after it.
constexpr int kMaxConnections = 6;
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr auto kHeaderLimit = std::chrono::seconds(5);
constexpr auto kExchangeLimit = std::chrono::seconds(10);
constexpr uint32_t kHeaderBlockMax = 64 * 1024;
// A reported body ends at this size. The request reads one byte more, so 65,536 bytes count as
// whole and 65,537 as truncated.
constexpr size_t kBodyMax = 65'536;
constexpr size_t kDiscardMax = 64 * 1024;
constexpr size_t kHeaderValueMax = 512;
constexpr size_t kContentTypeMax = 128;
constexpr std::string_view kUserAgent = "kyv-halvarine-agent/local-probe";
constexpr std::string_view kForeignAddress = "the address is not one of this server's own addresses";

const std::array<std::string_view, 7>& probeHeaderNames() {
  static const std::array<std::string_view, 7> names = {"Server",
                                                        "X-Powered-By",
                                                        "Strict-Transport-Security",
                                                        "Content-Security-Policy",
                                                        "X-Frame-Options",
                                                        "X-Content-Type-Options",
                                                        "Location"};
  return names;
}

// Socket error numbers of a failed connection to unreachable reasons: the Windows socket errors
// and their POSIX forms.
const std::map<int, std::string_view>& dialErrorReasons() {
  static const std::map<int, std::string_view> m = {
      {10061, "refused"},        {10060, "timeout"},     {10051, "no_route"},       {10065, "no_route"},
      {ECONNREFUSED, "refused"}, {ETIMEDOUT, "timeout"}, {ENETUNREACH, "no_route"}, {EHOSTUNREACH, "no_route"},
  };
  return m;
}

bool connReset(const base::Error& err) {
  for (const base::Error* e = &err; e; e = e->cause()) {
    if (e->errnum() == 10054 || e->errnum() == ECONNRESET) return true;
  }
  return false;
}

bool endOfStream(const base::Error& err) { return err.is(errEndOfStream()); }

// The mark comes on top of the cap: 600 bytes with a cap of 512 give 512 bytes plus the ellipsis.
std::string cut(std::string_view v, size_t most) {
  if (v.size() <= most) return std::string(v);
  return std::string(v.substr(0, most)) + "…";
}

std::string headerMember(std::string_view name) {
  std::string m = base::toLower(name);
  for (char& c : m) {
    if (c == '-') c = '_';
  }
  return m;
}

// The connections of one run: the reachability connection held for the first later step, and
// the budget of attempts.
struct connBudget {
  const base::context& ctx;
  std::string endpoint;
  int count = 0;
  localConnPtr held;

  base::Result<localConnPtr> take() {
    // The held connection was counted when it was dialled, so count stays as it is. The move
    // empties held, and the next call dials.
    if (held) return std::move(held);
    if (count >= kMaxConnections) return base::fail("connection budget spent");
    // Counted before dialling, so a failed attempt uses up budget too.
    ++count;
    return dialLocal()(ctx, kConnectLimit, endpoint);
  }
};

struct tlsVersion {
  std::string_view member;
  int version;
};
// Newest first: tlsInventory takes its details from the first accepted version that yields them,
// and the held connection goes to TLS 1.3.
constexpr std::array<tlsVersion, 4> kTLSVersions = {
    {{"tls13", TLS1_3_VERSION}, {"tls12", TLS1_2_VERSION}, {"tls11", TLS1_1_VERSION}, {"tls10", TLS1_VERSION}}};

std::string versionName(int v) {
  switch (v) {
    case TLS1_3_VERSION:
      return "TLS 1.3";
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_1_VERSION:
      return "TLS 1.1";
    case TLS1_VERSION:
      return "TLS 1.0";
    default:
      return fmt::format("0x{:04X}", v);
  }
}

std::string cipherName(const SSL_CIPHER* c) {
  if (!c) return "";
  const char* n = SSL_CIPHER_standard_name(c);
  if (n && *n) return n;
  return fmt::format("0x{:04X}", SSL_CIPHER_get_protocol_id(c));
}

// Offers one version per connection by setting minimum and maximum alike. A version that could not
// be tried, or failed for an unclear cause, is marked error with its text in errors, and the loop
// goes on.
bj::object tlsInventory(connBudget& conns, const std::string& sni, base::Time now, bj::array& errors) {
  bj::object versions;
  bool anyRequested = false;
  std::optional<bj::object> reported;
  for (const auto& v : kTLSVersions) {
    auto conn = conns.take();
    if (!conn) {
      versions[v.member] = "error";
      errors.emplace_back(fmt::format("{}: {}", v.member, conn.error().text()));
      continue;
    }
    bool requested = false;
    auto st = tlsHandshake(conns.ctx, **conn, v.version, v.version, sni, stepDeadline(conns.ctx, kHandshakeLimit),
                           &requested);
    SSL* ssl = (*conn)->ssl();
    anyRequested = anyRequested || requested;
    // A failed handshake can still have settled version and cipher, for example when the server
    // then insists on a client certificate. That counts as accepting the version, so the TLS state
    // is read even after an error.
    bool negotiated = ssl && SSL_version(ssl) == v.version && SSL_get_current_cipher(ssl) != nullptr;
    std::string_view verdict;
    if (st || requested || negotiated) {
      verdict = "accepted";
    } else if (isProtocolRefusal(st.error())) {
      verdict = "refused";
    } else {
      verdict = "error";
      errors.emplace_back(fmt::format("{}: {}", v.member, st.error().text()));
    }
    versions[v.member] = verdict;
    // Borrowed from the TLS object, so it must be read before conn goes at the end of this pass.
    // On the client side element 0 is the server's own certificate.
    STACK_OF(X509)* chain = ssl ? SSL_get_peer_cert_chain(ssl) : nullptr;
    int chainLen = chain ? sk_X509_num(chain) : 0;
    // A failed handshake qualifies only if certificates arrived; otherwise an older version may
    // still supply the details.
    if (!reported && verdict == "accepted" && (st || chainLen > 0)) {
      bj::object r;
      r["version"] = versionName(SSL_version(ssl));
      r["cipher"] = cipherName(SSL_get_current_cipher(ssl));
      if (chainLen > 0) {
        r["cert"] = certFields(sk_X509_value(chain, 0), now);
        r["chain_length"] = chainLen;
      }
      reported = std::move(r);
    }
    // Sends the closing alert without waiting for the peer's. It is skipped after a failed
    // handshake, where OpenSSL does not allow the call.
    if (st) (void)SSL_shutdown(ssl);
  }
  bj::object tls{{"versions", std::move(versions)}, {"client_cert_requested", anyRequested}};
  if (reported) {
    for (auto& [k, val] : *reported) tls[k] = std::move(val);
  }
  return tls;
}

// One HTTP exchange's outcome.
struct exchange {
  std::optional<httpAnswer> answer;
  std::optional<base::Error> err;
  bj::object headers;
  std::string contentType;
  std::string body;  // the bytes read for a reported body
  bool truncated = false, incomplete = false;
};

// One request over a new connection of the budget: HEAD, or GET reading (keepBody) at most
// 65,537 bytes of the body, else discarding at most 64 KiB.
exchange sendRequest(connBudget& conns, bool https, const std::string& host, const std::string& path, http::verb method,
                     bool keepBody) {
  exchange x;
  auto conn = conns.take();
  if (!conn) {
    x.err = conn.error();
    return x;
  }
  // Taken before the handshake, whose time therefore counts against the header limit: a handshake
  // of 2 s leaves 3 s for the headers.
  auto start = ioClock::now();
  auto all = stepDeadline(conns.ctx, kExchangeLimit);
  if (https) {
    bool requested = false;
    if (auto st = tlsHandshake(conns.ctx, **conn, 0, 0, host, all, &requested); !st) {
      x.err = st.error();
      return x;
    }
  }
  httpRequest req;
  req.method = method;
  req.target = path;
  req.host = host;
  req.userAgent = std::string(kUserAgent);
  req.headerDeadline = std::min(all, start + kHeaderLimit);
  req.allDeadline = all;
  req.headerMax = kHeaderBlockMax;
  req.bodyMost = keepBody ? kBodyMax + 1 : kDiscardMax;
  httpExchange r = httpDo(conns.ctx, **conn, req);
  x.err = std::move(r.err);
  if (!r.status) return x;
  x.answer = httpAnswer{*r.status, r.contentLength};
  for (std::string_view name : probeHeaderNames()) {
    auto it = r.headers.find(name);
    if (it == r.headers.end() || it->value().empty()) continue;
    x.headers[headerMember(name)] = cut(it->value(), kHeaderValueMax);
  }
  x.contentType = std::string(r.headers[http::field::content_type]);
  // With a status in hand the error concerns the body alone. For a discarded body it is dropped;
  // for a reported one it stays and reaches errors.
  if (x.err) {
    x.incomplete = true;
    if (!keepBody) x.err.reset();
  }
  if (keepBody) {
    x.truncated = r.body.size() > kBodyMax;
    if (x.truncated) r.body.resize(kBodyMax);
    x.body = std::move(r.body);
  }
  return x;
}

// Sends GET at once when the body is wanted, else HEAD with GET as a fallback. The body text is
// handed back separately, because masking it needs the builder that runLocalProbe opens later. The
// status member is set only with an answer; runLocalProbe tells a partial result by its absence.
bj::object httpStep(connBudget& conns, const planSource& s, const std::string& host, bj::array& errors,
                    std::optional<std::string>& bodyText) {
  bool https = s.protocol == "https";
  std::string path = s.http_path.starts_with("/") ? s.http_path : "/";
  bj::object h{{"path", path}};
  exchange x;
  if (s.body) {
    h["method"] = "GET";
    x = sendRequest(conns, https, host, path, http::verb::get, true);
  } else {
    h["method"] = "HEAD";
    x = sendRequest(conns, https, host, path, http::verb::head, false);
    if (headUnanswered(x.answer, x.err)) {
      exchange g = sendRequest(conns, https, host, path, http::verb::get, false);
      // If the GET gets nothing, an answer to the HEAD, such as 405, is still reported with method
      // HEAD. With neither answered the method reads GET and both errors are recorded, the GET's
      // first.
      if (g.err && !g.answer) {
        errors.emplace_back("http GET: " + g.err->text());
        if (!x.answer) h["method"] = "GET";
      } else {
        x = std::move(g);
        x.err.reset();
        h["method"] = "GET";
      }
    }
  }
  if (x.err) errors.emplace_back("http: " + x.err->text());
  if (x.answer) {
    h["status"] = x.answer->status;
    h["headers"] = std::move(x.headers);
    if (s.body) {
      h["content_type"] = cut(x.contentType, kContentTypeMax);
      h["body_bytes"] = int64_t(x.body.size());
      h["body_truncated"] = x.truncated;
      if (x.incomplete) h["body_incomplete"] = true;
      bodyText = probeBodyText(x.body);
      if (!bodyText) h["body_omitted"] = "not_text";
    }
  }
  return h;
}

}  // namespace

bool ownAddress(std::string_view text) {
  // inet_pton needs a terminated string and parses literals only, so a host name such as localhost
  // is not accepted.
  std::string t(text);
  in_addr v4{};
  in6_addr v6{};
  bool is4 = inet_pton(AF_INET, t.c_str(), &v4) == 1;
  bool is6 = !is4 && inet_pton(AF_INET6, t.c_str(), &v6) == 1;
  if (!is4 && !is6) return false;
  if (is4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  if (is6 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (is6 && IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127) return true;
  ifaddrs* list = nullptr;
  // Without the interface list nothing can be confirmed, so the address counts as foreign.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (is4 && i->ifa_addr->sa_family == AF_INET) {
      found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (is6 && i->ifa_addr->sa_family == AF_INET6) {
      found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

std::string unreachableReason(const base::context& ctx, const base::Error& err) {
  if (ctx.done()) return "";
  for (const base::Error* e = &err; e; e = e->cause()) {
    if (e->text().find("no such host") != std::string::npos) return "dns";
  }
  int n = err.errnum();
  if (auto it = dialErrorReasons().find(n); it != dialErrorReasons().end()) return std::string(it->second);
  if (err.text().find("i/o timeout") != std::string::npos) return "timeout";
  return "";
}

// Checks the error's cause and number first, then searches its text, minding case. A text like
// "tls handshake: i/o timeout" matches nothing, so tlsInventory marks that version error.
bool isProtocolRefusal(const base::Error& err) {
  if (endOfStream(err) || connReset(err)) return true;
  for (std::string_view w : {"protocol version", "handshake failure", "unsupported", "EOF", "connection reset", "alert",
                             "no cipher", "legacy"}) {
    if (err.text().find(w) != std::string::npos) return true;
  }
  return false;
}

bool headUnanswered(const std::optional<httpAnswer>& answer, const std::optional<base::Error>& err) {
  if (err) {
    if (endOfStream(*err) || connReset(*err)) return true;
    for (std::string_view w : {"EOF", "server closed", "malformed HTTP"}) {
      if (err->text().find(w) != std::string::npos) return true;
    }
    return false;
  }
  if (!answer) return false;
  if (answer->status == 405 || answer->status == 501) return true;
  if (answer->status >= 200 && answer->status <= 399) return false;
  // Other statuses stand only with a positive declared length: a 404 with 120 stays, a 404 with 0
  // or none leads to a GET.
  return !(answer->contentLength && *answer->contentLength > 0);
}

std::optional<std::string> probeBodyText(std::string_view bytes) {
  std::string_view b = bytes;
  // A body cut at the size cap may end inside a character, so up to four bytes are dropped from
  // the end until the rest is valid UTF-8. Bad bytes further in survive this and make the body not
  // text.
  for (int i = 0; i < 4 && !b.empty() && !base::validUTF8(b); ++i) b.remove_suffix(1);
  if (!base::validUTF8(b)) return std::nullopt;
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and fail as
  // control characters.
  for (unsigned char c : b) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
  }
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\r' && i + 1 < b.size() && b[i + 1] == '\n') continue;
    out.push_back(b[i]);
  }
  return out;
}

// Names are gathered and sorted first, so the order of masking depends on the names alone and not
// on how the object was filled.
void maskProbeHeaders(obsBuilder& b, bj::object& headers) {
  std::vector<std::string> names;
  for (const auto& kv : headers) names.emplace_back(kv.key());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    bj::value& v = headers[n];
    if (v.is_string()) v = maskCell(b, n, std::string_view(v.get_string()));
  }
}

bool emitItemObs(fileHost& host, const planItem& item, std::string_view status, std::string_view reason,
                 const bj::object* subject, bj::object data) {
  auto b = host.beginObs(item.kind, item);
  if (!b) return false;
  fillSmall(*b, status, reason, subject, bj::value(std::move(data)), std::nullopt);
  host.emit(*b);
  return true;
}

// The order matters: nothing is dialled before the address is accepted, the first connection
// decides reachability, and masking follows all network work.
void runLocalProbe(fileHost& host, const base::context& ctx, const planItem& item) {
  planSource s = item.source ? *item.source : planSource{};
  if (s.protocol == "unix" || s.protocol == "fcgi") {
    runSampleSource(host, ctx, item);
    return;
  }
  if (!s.address.empty() && !ownAddress(s.address)) {
    (void)emitItemObs(host, item, "unsupported", "permission_boundary", nullptr,
                      bj::object{{"error", std::string(kForeignAddress)}});
    return;
  }
  std::string address = s.address.empty() ? "127.0.0.1" : s.address;
  std::string protocol = s.protocol.empty() ? "tcp" : s.protocol;
  std::string endpoint = endpointText(address, int(s.port));
  bj::object subject;
  if (!item.instance_key.empty()) subject["instance_key"] = item.instance_key;
  const bj::object* subj = subject.empty() ? nullptr : &subject;
  bj::object data{{"address", endpoint}, {"protocol", protocol}, {"reachable", false}};

  connBudget conns{ctx, endpoint};
  auto first = conns.take();
  if (!first) {
    std::string why = unreachableReason(ctx, first.error());
    // A known reason makes the failed dial a finding, so the status is ok with reachable false. An
    // empty reason, as after an ended context, becomes an error.
    if (!why.empty()) {
      data["unreachable_reason"] = why;
      data["connections"] = conns.count;
      (void)emitItemObs(host, item, "ok", "", subj, std::move(data));
    } else {
      data["error"] = first.error().text();
      (void)emitItemObs(host, item, "error", "source_unreadable", subj, std::move(data));
    }
    return;
  }
  conns.held = std::move(*first);
  data["reachable"] = true;
  bj::array errors;
  std::string sni = s.sni.empty() ? "localhost" : s.sni;
  if (protocol == "tls" || protocol == "https") data["tls"] = tlsInventory(conns, sni, host.clock().now(), errors);
  std::optional<std::string> bodyText;
  bool web = protocol == "http" || protocol == "https";
  if (web) data["http"] = httpStep(conns, s, sni, errors, bodyText);
  // A plain tcp probe does not use the held connection, so it is closed here; a TLS or HTTP step
  // has already taken it.
  conns.held.reset();
  data["connections"] = conns.count;
  std::string status = "ok", reason;
  // web is tested first, because operator[] would add a null http member to a tcp or tls probe.
  if (web && !data["http"].get_object().contains("status")) {
    status = "partial";
    reason = "source_unreadable";
  }
  if (!errors.empty()) data["errors"] = std::move(errors);

  auto b = host.beginObs(item.kind, item);
  if (!b) return;
  if (web) {
    // h refers into data, so headers and body must be masked and stored before data is moved into
    // fillSmall.
    bj::object& h = data["http"].get_object();
    if (auto* hd = h.if_contains("headers"); hd && hd->is_object()) maskProbeHeaders(*b, hd->get_object());
    if (bodyText) h["body"] = mask::Blob(b->o, *bodyText);
  }
  fillSmall(*b, status, reason, subj, bj::value(std::move(data)), std::nullopt);
  host.emit(*b);
}

}  // namespace halvarine::agent
