/*
 * Sends HTTPS requests over pooled connections that admit a server by its key pin, and sorts the
 * answers into replies, JSON values and error records. A pin list selects a transport from a
 * process-wide cache under cacheMu; the transport holds the TLS settings, dials, and parks idle
 * connections under its own mu_. Client::roundTrip takes a parked connection or dials one,
 * exchange sends the request and reads the answer on it, and a redirect starts the loop again with
 * a new request. doRequest sits on top and decides by status what the caller gets. The pin check
 * runs inside the handshake and hands its verdict back through a slot on the SSL object, which
 * clientHandshake fills beforehand.
 */
#include "internal/httpx/pinned.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "internal/base/mutex.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/url.h"
#include "internal/base/text.h"
#include "internal/httpx/util.h"

namespace halvarine::httpx {

namespace http = boost::beast::http;
namespace json = boost::json;
namespace ssl = asio::ssl;
using base::Error;

// ---- pins ---------------------------------------------------------------------------------

std::string SPKIPin(X509* cert) {
  // With der null, i2d_X509_PUBKEY allocates the buffer itself, so it has to be released with
  // OPENSSL_free once the digest is taken.
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  // SHA-256 gives 32 bytes, so the pin is 44 characters long including one "=" of padding.
  return base::base64Std(std::string_view(reinterpret_cast<char*>(md), len));
}

base::Result<std::string> spkiPinDER(std::string_view certDER) {
  // d2i_X509 moves the pointer it is given past what it parsed, hence a local copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(certDER.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(certDER.size()));
  if (!x) {
    // The OpenSSL error queue belongs to the thread. An entry left here could be taken for the
    // failure of a later TLS call on the same thread.
    ERR_clear_error();
    return base::fail("not a DER certificate");
  }
  std::string pin = SPKIPin(x);
  X509_free(x);
  return pin;
}

namespace {
constexpr std::string_view kPinPrefix = "pin-sha256:";

// Accepts both spellings of a pin: "pin-sha256:AbC=" and "AbC=" both become "AbC=".
std::string stripPin(std::string_view p) {
  if (p.starts_with(kPinPrefix)) p.remove_prefix(kPinPrefix.size());
  return std::string(p);
}

// The sorting serves two users: verifyPin searches the list by bisection, and pinCacheKey needs
// the same text for the same pins in whatever order they were given. Repeated pins are kept.
std::vector<std::string> pinSet(const std::vector<std::string>& pins) {
  std::vector<std::string> out;
  for (const auto& p : pins) out.push_back(stripPin(p));
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

// {"pin-sha256:B", "A"} and {"A", "B"} both give "A,B" and therefore share one transport and its
// idle connections. An empty list gives an empty key.
std::string pinCacheKey(const std::vector<std::string>& pins) {
  std::string key;
  for (const auto& p : pinSet(pins)) key += (key.empty() ? "" : ",") + p;
  return key;
}

const Error& errTransport() {
  static const Error e("transport");
  return e;
}
// The wrapped error is errTransport, not the cause; of the cause only the text is carried on.
Error transportError(const Error& cause) { return Error("transport: " + cause.text(), errTransport()); }
const Error& errNotModified() {
  static const Error e("not modified (304)");
  return e;
}
const Error& errHandshakeOverdue() {
  static const Error e("tls handshake not finished in time");
  return e;
}

// ---- TLS ----------------------------------------------------------------------------------

namespace {

// The slot number on SSL objects under which clientHandshake leaves the address of
// tlsConn::failure for verifyPin. It is allocated once per process, on first use.
int failureIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

struct pinCheck {
  std::vector<std::string> pins;  // sorted, prefixes removed
};

// Runs in the handshake in place of chain and name verification: only the leaf's key counts.
int verifyPin(X509_STORE_CTX* sctx, void* arg) {
  const auto* check = static_cast<const pinCheck*>(arg);
  // OpenSSL keeps the SSL object of the running handshake in the store context's extra data; it is
  // the way from this callback to the connection being checked.
  SSL* s = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* failure = s ? static_cast<std::string*>(SSL_get_ex_data(s, failureIndex())) : nullptr;
  // Returning 0 ends the handshake under SSL_VERIFY_PEER. OpenSSL reports only a general
  // verification error, so the precise reason travels separately through the failure string.
  auto refuse = [&](std::string why) {
    if (failure) *failure = std::move(why);
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  };
  // A get0 call lends the certificate without adding a reference, so it must not be freed here.
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (!leaf) return refuse("no peer certificate");
  std::string pin = SPKIPin(leaf);
  if (std::binary_search(check->pins.begin(), check->pins.end(), pin)) return 1;
  return refuse("KYV-E-PIN-MISMATCH: server certificate pin " + pin + " not in profile");
}

}  // namespace

tlsConn::tlsConn(netConn c, ssl::context& ctx) : stream_(std::move(c), ctx) {}

X509* tlsConn::peerCertificate() { return SSL_get0_peer_certificate(stream_.native_handle()); }

// No value and an empty list are different cases: without a value the pin check is not installed,
// while an empty list installs it with nothing to match and so refuses the server certificates it
// is shown.
std::shared_ptr<ssl::context> newTLSContext(std::optional<std::vector<std::string>> pins) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* n = ctx->native_handle();
  SSL_CTX_set_min_proto_version(n, TLS1_2_VERSION);
  // Zero sets no upper bound: the highest version the library supports may be negotiated.
  SSL_CTX_set_max_proto_version(n, 0);
  SSL_CTX_set_options(n, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  static const unsigned char alpn[] = "\x08http/1.1";
  // ALPN names are length-prefixed: one byte of value 8, then the 8 bytes of "http/1.1". The array
  // also holds the literal's closing NUL, so sizeof is 10 and 9 bytes are passed.
  SSL_CTX_set_alpn_protos(n, alpn, sizeof alpn - 1);
  if (pins) {
    // The check object lives as long as the context: both are held by the transport.
    auto* check = new pinCheck{pinSet(*pins)};
    std::shared_ptr<pinCheck> owner(check);
    SSL_CTX_set_verify(n, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(n, verifyPin, check);
    // OpenSSL keeps only the raw check pointer. The returned handle's deleter therefore holds both
    // objects and lets go of the context first, then of the check the context points to.
    return std::shared_ptr<ssl::context>(ctx.get(), [ctx, owner](ssl::context*) mutable {
      ctx.reset();
      owner.reset();
    });
  }
  SSL_CTX_set_verify(n, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

base::Result<std::unique_ptr<tlsConn>> clientHandshake(const base::context& ctx, netConn conn, ssl::context& tls,
                                                       std::string_view host) {
  auto t = std::make_unique<tlsConn>(std::move(conn), tls);
  SSL* s = t->stream().native_handle();
  // The tlsConn is on the heap, so the address of its failure string stays the same when the
  // unique_ptr is handed on. The slot must be filled before the handshake starts, as verifyPin
  // reads it during the handshake.
  SSL_set_ex_data(s, failureIndex(), &t->failure);
  if (!host.empty() && !isIPLiteral(host)) SSL_set_tlsext_host_name(s, std::string(host).c_str());
  auto r = t->wait(ctx, [&](ioHandler h) {
    t->stream().async_handshake(ssl::stream_base::client, [h](error_code ec) { h(ec, 0); });
  });
  // The slot is needed for the handshake only; emptying it keeps the SSL object from holding a
  // pointer into the connection afterwards.
  SSL_set_ex_data(s, failureIndex(), nullptr);
  ERR_clear_error();
  // The most telling cause wins: first the pin check's verdict, then a cancelled context or an I/O
  // timeout passed on unchanged so that callers can recognise it, and last other failures marked
  // with "tls: ".
  if (!r) {
    t->conn().close();
    if (!t->failure.empty()) return base::fail(t->failure);
    if (ctx.done() || r.error() == errIOTimeout()) return std::unexpected(r.error());
    return base::fail("tls: " + r.error().text(), r.error());
  }
  return t;
}

// ---- transports ---------------------------------------------------------------------------

class tlsTransport : public std::enable_shared_from_this<tlsTransport> {
 public:
  explicit tlsTransport(const std::vector<std::string>& pins) : tls_(newTLSContext(pins)) {}

  base::Result<std::unique_ptr<tlsConn>> dial(const base::context& parent, std::string_view hostPort) {
    // Taken before the timeout is set, so that the limit named in the error below can be worked
    // out from the deadline that actually applied.
    base::Time began = parent.clock().now();
    auto [ctx, cancel] = base::context::withTimeout(parent, kDialLimit);
    struct cleanupGuard {
      base::cancelFn& c;
      ~cleanupGuard() { c(); }
    } cleanup{cancel};
    auto c = DialTCP(ctx, hostPort);
    if (!c) return std::unexpected(c.error());
    auto t = clientHandshake(ctx, std::move(*c), *tls_, hostOf(hostPort).host);
    // A deadline (this one or a shorter one of the caller's) ended the handshake: the peer took
    // the connection and never finished, which reads as neither a time limit of the whole
    // exchange nor a refusal.
    if (!t && ctx.err() && ctx.err()->is(base::errDeadlineExceeded())) {
      // The deadline was set slightly after began, so the difference is rounded for the message:
      // 20.000003 s becomes 20 s, and a caller's limit of 0.7504 s becomes 750 ms.
      base::duration limit = *ctx.deadline() - began;
      limit = limit >= std::chrono::seconds(1) ? base::duration(std::chrono::round<std::chrono::seconds>(limit))
                                               : base::duration(std::chrono::round<std::chrono::milliseconds>(limit));
      return base::fail(Error("tls: " + std::string(hostPort) + " took the connection but did not finish the " +
                                  "handshake within " + base::goDuration(limit),
                              errHandshakeOverdue()));
    }
    if (!t) return t;
    if (!(*t)->peerCertificate()) return base::fail("no peer certificate");
    (*t)->hostPort = std::string(hostPort);
    return t;
  }

  // The most recently used idle connection to the host, when it still looks open.
  std::unique_ptr<tlsConn> takeIdle(const std::string& hostPort) {
    // Connections are taken from the back, where putIdle adds them. Those that fail stillOpen are
    // destroyed on the way, until one passes or the queue is empty; nullptr tells the caller to
    // dial.
    base::mutexLock g(mu_);
    auto it = idle_.find(hostPort);
    while (it != idle_.end() && !it->second.empty()) {
      Idle e = std::move(it->second.back());
      it->second.pop_back();
      // The timer may already have fired and be waiting for mu_. That does no harm: expire looks
      // for the id, which is no longer in the queue.
      if (e.timer) e.timer->stop();
      if (stillOpen(*e.c)) return std::move(e.c);
    }
    return nullptr;
  }

  // Parks a connection whose last answer was read to its end. A ninth one for the same host is not
  // kept.
  void putIdle(std::unique_ptr<tlsConn> c, base::clockSource& clock) {
    base::mutexLock g(mu_);
    auto& q = idle_[c->hostPort];
    if (q.size() >= kMaxIdlePerHost) return;  // c closes here
    uint64_t id = ++nextID_;
    // The timer holds the transport weakly, so a parked connection does not prolong the
    // transport's life.
    std::weak_ptr<tlsTransport> weak = weak_from_this();
    // Copied before c is moved into the queue, because the timer needs the key later.
    std::string key = c->hostPort;
    auto timer = clock.after(kIdleTimeout, [weak, key, id] {
      if (auto t = weak.lock()) t->expire(key, id);
    });
    q.push_back(Idle{std::move(c), std::move(timer), id});
  }

  void dropIdleConnections() {
    std::map<std::string, std::deque<Idle>> old;
    {
      // The whole map is swapped out under the lock and its connections are closed after the lock
      // is released, so other requests don't wait for the closing. Connections in use are not
      // touched and may be parked again later.
      base::mutexLock g(mu_);
      old.swap(idle_);
    }
    for (auto& [k, q] : old) {
      for (auto& e : q) {
        if (e.timer) e.timer->stop();
      }
    }
  }

  size_t idleCount() {
    base::mutexLock g(mu_);
    size_t n = 0;
    for (auto& [k, q] : idle_) n += q.size();
    return n;
  }

  static constexpr size_t kMaxIdlePerHost = 8;
  static constexpr auto kIdleTimeout = std::chrono::seconds(60);

 private:
  // The id ties an expiry timer to one parking of a connection. The same connection parked again
  // gets a new id, so a late timer from the earlier parking cannot remove it.
  struct Idle {
    std::unique_ptr<tlsConn> c;
    std::shared_ptr<base::timerHandle> timer;
    uint64_t id = 0;
  };

  void expire(const std::string& key, uint64_t id) {
    // Declared before the lock guard and so destroyed after it: the connection closes once mu_ is
    // free.
    std::unique_ptr<tlsConn> gone;
    base::mutexLock g(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return;
    auto& q = it->second;
    for (auto e = q.begin(); e != q.end(); ++e) {
      if (e->id == id) {
        gone = std::move(e->c);
        q.erase(e);
        break;
      }
    }
  }

  // An idle connection that has become readable was closed by the server (or sent something
  // unasked): it is not reused.
  static bool stillOpen(tlsConn& c) {
    // Bytes already taken off the socket, whether decrypted or still buffered, would not show up
    // in poll, so they are checked first.
    if (SSL_pending(c.stream().native_handle()) > 0 || c.conn().buffered() > 0) return false;
    pollfd p{c.conn().socket().native_handle(), POLLIN, 0};
    // A timeout of 0 asks without waiting. Only "no event" passes; readable data, a hang-up and a
    // failed poll all rule the connection out.
    int n = ::poll(&p, 1, 0);
    return n == 0;
  }

  std::shared_ptr<ssl::context> tls_;
  base::Mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 0;
};

namespace {
base::Mutex cacheMu;
// The map is allocated once and never deleted, so no destructor closes it down while other code
// may still run at process exit.
std::map<std::string, std::shared_ptr<tlsTransport>>& cache() REQUIRES(cacheMu) {
  static auto* m = new std::map<std::string, std::shared_ptr<tlsTransport>>();
  return *m;
}
}  // namespace

std::shared_ptr<tlsTransport> pinnedTransport(const std::vector<std::string>& pins) {
  std::string key = pinCacheKey(pins);
  base::mutexLock g(cacheMu);
  // Looking up and creating happen under one lock, so two callers with the same new pins get the
  // same transport.
  auto& t = cache()[key];
  if (!t) t = std::make_shared<tlsTransport>(pins);
  return t;
}

size_t idleConnections(tlsTransport& t) { return t.idleCount(); }

void CloseIdle() {
  // cacheMu is held while each transport takes its own mu_. Keep that order: taking cacheMu while
  // holding mu_ could deadlock with this function. The transports themselves stay in the cache.
  base::mutexLock g(cacheMu);
  for (auto& [k, t] : cache()) t->dropIdleConnections();
}

// Goes straight to dial and past the idle pool, so the caller is the sole owner of the connection.
base::Result<std::unique_ptr<tlsConn>> dialPinned(const base::context& ctx, const std::vector<std::string>& pins,
                                                  std::string_view hostPort) {
  return pinnedTransport(pins)->dial(ctx, hostPort);
}

base::Result<std::unique_ptr<tlsConn>> dialPinned(const base::context& ctx, Client& c, std::string_view hostPort) {
  return c.transport().dial(ctx, hostPort);
}

// Clients made from the same pins share idle connections, while each keeps its own time limit.
Client Pinned(base::duration limit, const std::vector<std::string>& pins) {
  return Client(limit, pinnedTransport(pins));
}

// ---- one exchange -------------------------------------------------------------------------

namespace {

// Writes the method as Go's errors do: "GET" becomes "Get".
std::string opName(http::verb v) {
  std::string m(http::to_string(v));
  for (size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

Error urlError(http::verb v, const std::string& url, const Error& cause) {
  return Error(opName(v) + " " + base::goQuote(url) + ": " + cause.text(), cause);
}

// exchange returns with either res or err set, and roundTrip relies on that when it reads res
// after finding no err.
struct dialAttempt {
  std::optional<httpResponse> res;
  std::optional<Error> err;
  bool retryable = false;  // a reused connection failed before any answer byte came
};

// Owns the connection for one request and answer. It either goes back to the pool at the end or
// closes when this function returns.
dialAttempt exchange(const base::context& ctx, tlsTransport& t, std::unique_ptr<tlsConn> c, bool reused,
                     http::request<http::string_body>& req, size_t maxBody) {
  dialAttempt a;
  auto w = c->wait(ctx, [&](ioHandler h) { http::async_write(c->stream(), req, h); });
  if (!w) {
    a.err = w.error();
    // The server may have closed a parked connection just as it was picked, which says nothing
    // about the server's health. A new connection that fails, or a context that has ended, gives
    // no reason to try again.
    a.retryable = reused && !ctx.done();
    return a;
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.header_limit(1 << 20);
  // The parser's own limit would turn a long body into an error. The loop below cuts the body at
  // maxBody instead.
  p.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length but has no body; without this the parser would
  // wait for one.
  if (req.method() == http::verb::head) p.skip(true);
  auto r = c->wait(ctx, [&](ioHandler h) { http::async_read_header(c->stream(), buf, p, h); });
  if (!r) {
    a.err = r.error();
    // One byte of an answer is enough to rule out a retry, since the server has then begun to
    // respond to this request.
    a.retryable = reused && buf.size() == 0 && !p.got_some() && !ctx.done();
    return a;
  }
  httpResponse res;
  res.status = p.get().result_int();
  res.reason = std::string(p.get().reason());
  res.headers = static_cast<const http::fields&>(p.get());
  bool cut = false, broken = false;
  std::vector<char> chunk(64 * 1024);
  while (!p.is_done()) {
    // The parser writes into this memory and lowers size to the space left, so both fields are set
    // anew on each pass.
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    auto b = c->wait(ctx, [&](ioHandler h) {
      http::async_read(c->stream(), buf, p,
                       [h](error_code ec, size_t n) { h(ec == http::error::need_buffer ? error_code{} : ec, n); });
    });
    // With 25536 of the 65536 bytes left over, got is 40000. need_buffer means only that the chunk
    // is full, so it is mapped to success above.
    size_t got = chunk.size() - p.get().body().size;
    size_t room = maxBody - res.body.size();
    res.body.append(chunk.data(), std::min(got, room));
    // Only bytes beyond maxBody count as a cut. A body of exactly maxBody bytes is complete, and
    // its connection can still be reused.
    if (got > room) {
      cut = true;
      break;
    }
    if (!b) {
      broken = true;
      break;
    }
  }
  // Reuse needs an answer read to its end, a server willing to keep the connection, and no surplus
  // bytes in buf. Otherwise the remains of this answer would be read as the start of the next one.
  if (!cut && !broken && p.keep_alive() && buf.size() == 0 && !ctx.done()) {
    t.putIdle(std::move(c), ctx.clock());
  }
  a.res = std::move(res);
  return a;
}

bool isRedirect(unsigned s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

base::Result<httpResponse> Client::roundTrip(const base::context& parent, httpRequest in, size_t maxBody) {
  base::context ctx = parent;
  base::cancelFn cancel;
  // A limit of zero or less adds no time limit, and cancel then stays empty, which the guard below
  // allows for. One limit covers all redirects and retries together.
  if (limit_ > base::duration::zero()) std::tie(ctx, cancel) = base::context::withTimeout(parent, limit_);
  struct cleanupGuard {
    base::cancelFn& c;
    ~cleanupGuard() {
      if (c) c();
    }
  } cleanup{cancel};
  // The client's own limit reads as Go's client does when it, not the caller, ended it.
  auto fail = [&](http::verb v, const std::string& url, Error cause) -> base::Result<httpResponse> {
    // Only when the parent is still running was it the client's own limit that ended the exchange.
    if (ctx.done() && !parent.done() && cause.is(base::errDeadlineExceeded())) {
      cause = Error(cause.text() + " (Client.Timeout exceeded)", cause);
    }
    return std::unexpected(urlError(v, url, cause));
  };

  http::verb method = in.method;
  std::string url = in.url;
  std::string body = std::move(in.body);
  headerFields headers = std::move(in.headers);
  auto parsed = parseURL(url);
  if (!parsed) return fail(method, url, parsed.error());
  URL cur = std::move(*parsed);
  URL* u = &cur;
  for (int followed = 0;;) {
    if (u->scheme != "https")
      return fail(method, url, Error("unsupported protocol scheme " + base::goQuote(u->scheme)));
    if (u->host.empty()) return fail(method, url, Error("no Host in request URL"));
    std::string hostPort = joinHostPort(u->host, u->port.empty() ? "443" : u->port);

    http::request<http::string_body> req{method, u->requestURI(), 11};
    // set replaces a field of the same name, so of repeated names in headers the last value is
    // sent.
    for (const auto& f : headers) req.set(f.name_string(), f.value());
    // Set after the caller's headers so that Host follows the URL, also after a redirect to
    // another host.
    req.set(http::field::host, u->authority());
    if (req.find(http::field::user_agent) == req.end()) req.set(http::field::user_agent, "halvarine-agent");
    // The body moves into the request (a file upload may be tens of megabytes); a redirect that
    // keeps it takes it back.
    req.body() = std::move(body);
    // Content-Length is derived from the body, so the body must be in place before this call.
    req.prepare_payload();

    dialAttempt a;
    // Only the first pass may use a parked connection. The second dials, and a failure on a
    // dialled connection is not retryable, so a request goes out at most twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<tlsConn> c = attempt == 0 ? t_->takeIdle(hostPort) : nullptr;
      bool reused = c != nullptr;
      if (!c) {
        auto d = t_->dial(ctx, hostPort);
        if (!d) return fail(method, url, d.error());
        c = std::move(*d);
      }
      a = exchange(ctx, *t_, std::move(c), reused, req, maxBody);
      if (!a.err || !a.retryable) break;
    }
    if (a.err) return fail(method, url, *a.err);
    // Taken back only after the attempts are over, because a retry sends the same req again.
    body = std::move(req.body());
    httpResponse& res = *a.res;
    auto loc = res.headers.find(http::field::location);
    // A redirect status without a Location header is returned to the caller as an ordinary answer.
    if (!isRedirect(res.status) || loc == res.headers.end()) return std::move(res);

    auto next = resolveReference(*u, std::string(loc->value()));
    if (!next) return fail(method, url, next.error());
    // With 307 and 308 method and body stay: a POST answered by 307 is posted again, while one
    // answered by 302 becomes a GET without a body.
    if (res.status == 301 || res.status == 302 || res.status == 303) {
      // As browsers do: the body is dropped and anything but GET and HEAD becomes GET.
      if (method != http::verb::get && method != http::verb::head) method = http::verb::get;
      body.clear();
      headers.erase(http::field::content_type);
    }
    // Updated before the checks below, so their errors name the redirect's target.
    url = next->text();
    // Ten redirects are followed, which makes up to eleven requests; the eleventh redirect fails
    // here.
    if (followed == 10) return fail(method, url, Error("stopped after 10 redirects"));
    ++followed;
    // A redirect to plain http would leave TLS and the pin behind.
    if (next->scheme != "https") return fail(method, url, Error("redirect to a non-https address refused"));
    cur = std::move(*next);
  }
}

// ---- JSON exchanges and error answers -----------------------------------------------------

std::string errorBodyText(std::string_view body) { return util::boundText(base::trimSpace(body), kErrorTextMax); }

std::string APIError::Error() const {
  return Code + " (http " + std::to_string(Status) + "): " + util::boundText(Msg, kErrorTextMax);
}
base::Error APIError::asError() const { return base::Error(Error()); }

// The target keeps a reference, so raw must live until the request is done. The same holds for v
// in intoJSON.
answerTarget intoRaw(std::string& raw) {
  return [&raw](std::string_view body) -> base::Status {
    raw.assign(body);
    return base::ok();
  };
}

answerTarget intoJSON(json::value& v) {
  return [&v](std::string_view body) -> base::Status {
    error_code ec;
    // Parsed into a local first, so a malformed answer leaves v as it was.
    json::value parsed = json::parse(json::string_view(body.data(), body.size()), ec);
    if (ec) return base::fail(ec.message());
    v = std::move(parsed);
    return base::ok();
  };
}

namespace {

// A member by name as Go's decoder finds it: the exact name first, else one that differs only
// in case.
const json::value* member(const json::object& o, std::string_view name) {
  if (auto it = o.find(json::string_view(name.data(), name.size())); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (base::asciiEqualFold(std::string_view(kv.key().data(), kv.key().size()), name)) return &kv.value();
  }
  return nullptr;
}

// Binds the members of an error object; false when a known member has the wrong type.
bool bindAPIError(const json::object& o, APIError& e) {
  // A member that is absent or null leaves the field at its default; only a value of another type
  // fails.
  auto text = [&](std::string_view name, std::string& out) {
    const json::value* v = member(o, name);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = std::string(v->as_string());
    return true;
  };
  auto integer = [&](std::string_view name, int64_t& out) {
    const json::value* v = member(o, name);
    if (!v || v->is_null()) return true;
    if (v->is_int64()) {
      out = v->as_int64();
      return true;
    }
    if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->as_uint64());
      return true;
    }
    // A double such as 30.0 is a wrong type too, as is the text "30".
    return false;
  };
  bool okAll = text("code", e.Code) && text("message", e.Msg) && text("user_action", e.Action) &&
               integer("attempts_left", e.AttemptsLeft) && integer("retry_after_sec", e.RetryAfterSec);
  // Binding stops at the first wrong type and may leave e partly filled, so decodeAPIError binds
  // into a new APIError each time.
  if (!okAll) return false;
  if (const json::value* v = member(o, "retry"); v && !v->is_null()) {
    if (!v->is_bool()) return false;
    e.Retry = v->as_bool();
  }
  // Accepted with any type and kept as JSON text for the caller to interpret.
  if (const json::value* v = member(o, "client_update"); v && !v->is_null()) e.ClientUpdate = json::serialize(*v);
  return true;
}

}  // namespace

// Understands {"error": {"code": ...}} and the flat {"code": ...}, the nested form first. Either
// counts only with a non-empty code and known members of the right type. Anything else, such as an
// HTML page from a proxy, gets the fallback code with the trimmed body as its message.
APIError decodeAPIError(unsigned status, std::string_view body, const headerFields& headers) {
  APIError out;
  bool found = false;
  error_code ec;
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  if (!ec && doc.is_object()) {
    const json::object& top = doc.as_object();
    const json::value* inner = member(top, "error");
    if (inner && inner->is_object()) {
      APIError e;
      if (bindAPIError(inner->as_object(), e) && !e.Code.empty()) {
        out = e;
        found = true;
      }
    }
    if (!found) {
      APIError e;
      // An "error" member of another type, such as a string, means the flat form is not tried.
      if ((!inner || inner->is_object() || inner->is_null()) && bindAPIError(top, e) && !e.Code.empty()) {
        out = e;
        found = true;
      }
    }
  }
  if (!found) {
    out = APIError{};
    out.Code = "KYV-E-SERVER-UNAVAILABLE";
    out.Msg = std::string(base::trimSpace(body));
  }
  out.Status = static_cast<int>(status);
  // A positive value in the body wins over the Retry-After header.
  if (out.RetryAfterSec <= 0) {
    auto it = headers.find(http::field::retry_after);
    if (it != headers.end()) {
      std::string_view v = base::trimSpace(std::string_view(it->value().data(), it->value().size()));
      // Eighteen digits stay below the int64 maximum of about 9.2e18, so stoll cannot overflow.
      // The header's date form fails the digit test and is ignored, as is "0".
      bool digits = !v.empty() && v.size() <= 18;
      for (char ch : v) digits = digits && ch >= '0' && ch <= '9';
      if (digits) {
        int64_t n = std::stoll(std::string(v));
        if (n > 0) out.RetryAfterSec = n;
      }
    }
  }
  return out;
}

reply doRequest(const base::context& ctx, Client& c, httpRequest req, const answerTarget& answer) {
  reply out;
  auto res = c.roundTrip(ctx, std::move(req), kMaxAnswer);
  if (!res) {
    out.err = res.error();
    return out;
  }
  // Stored before the status is judged, so the headers also reach the caller with a 304 or an
  // error answer.
  out.headers = res->headers;
  // Must come before the range check below, which would otherwise decode a 304 as an error answer.
  if (res->status == 304) {
    out.err = errNotModified();
    return out;
  }
  if (res->status < 200 || res->status > 299) {
    out.apiError = decodeAPIError(res->status, res->body, res->headers);
    out.err = out.apiError->asError();
    return out;
  }
  // With an empty body the target is not called, so the caller's variable keeps its earlier value
  // and the reply still counts as good.
  if (answer && !res->body.empty()) {
    if (auto s = answer(res->body); !s) out.err = base::wrap("decode reply", s.error());
  }
  return out;
}

reply PostJSON(const base::context& ctx, Client& c, std::string_view url, const json::value& request,
               const answerTarget& answer) {
  httpRequest req;
  req.method = http::verb::post;
  req.url = std::string(url);
  req.body = json::serialize(request);
  req.headers.set(http::field::content_type, "application/json");
  return doRequest(ctx, c, std::move(req), answer);
}

reply GetJSON(const base::context& ctx, Client& c, std::string_view url, const answerTarget& answer) {
  httpRequest req;
  req.method = http::verb::get;
  req.url = std::string(url);
  return doRequest(ctx, c, std::move(req), answer);
}

void SetProfileHeaders(headerFields& h, std::string_view deviceID, int64_t profileHave, std::string_view client) {
  // Without a device id no header is set at all, not even the client one.
  if (deviceID.empty()) return;
  h.set("X-KYV-Device-Id", deviceID);
  h.set("X-KYV-Profile-Have", std::to_string(profileHave));
  if (!client.empty()) h.set("X-KYV-Client", client);
}

}  // namespace halvarine::httpx
