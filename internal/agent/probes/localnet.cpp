/*
 * Connects to IP literals and Unix sockets, optionally puts TLS on the connection, and performs
 * one HTTP/1.1 exchange over it. The sockets are non-blocking: an operation is tried first, and
 * when it would block, localConn::wait polls until the socket is ready, the deadline passes or the
 * context ends. For HTTP, connStream presents the connection to Beast as a synchronous stream and
 * keeps the detailed error that an error_code cannot carry. A TLS handshake has to come after the
 * dial and before httpDo, since reads and writes switch to TLS once the connection holds an SSL
 * object.
 */
#include "internal/agent/probes/localnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>

namespace halvarine::agent {

namespace {

// How often a wait looks at the context.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// The ETIMEDOUT number matters as much as the text: connectFd recognises a timeout by it.
base::Error timeoutError(std::string_view what) {
  return base::Error::sys(ETIMEDOUT, std::string(what) + ": i/o timeout");
}

// The OpenSSL error queue as one text, emptied; the fallback when it holds nothing.
std::string sslErrorText(std::string_view fallback) {
  std::string out;
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, which ends the
  // loop.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

// Splits an endpoint text into its address and port.
bool splitEndpoint(const std::string& endpoint, std::string& host, int& port) {
  // The last colon is the separator, because an IPv6 address has colons of its own: "[::1]:443"
  // gives "[::1]" and "443", and the brackets are then stripped to leave "::1".
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return false;
  host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string p = endpoint.substr(colon + 1);
  // Limiting the port to five digits keeps std::stoi from throwing. "99999" still gets through
  // here and is refused by the range check below.
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  port = std::stoi(p);
  return port >= 0 && port <= 65535;
}

// Starts a non-blocking connect and waits for its outcome, at most for the limit or what is left
// of the context, whichever is shorter.
base::Result<localConnPtr> connectFd(const base::context& ctx, base::duration limit, int family, const sockaddr* sa,
                                     socklen_t len, const std::string& what) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::Error::sys(errno, what + ": socket: " + base::errnoText(errno)));
  // From here the connection owns the descriptor, so the error returns below close it.
  auto conn = std::make_unique<localConn>(fd);
  if (family != AF_UNIX) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd, sa, len) == 0) return conn;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    // Saved first, because building the message may change errno.
    int e = errno;
    return base::fail(base::Error::sys(e, what + ": connect: " + base::errnoText(e)));
  }
  if (auto st = conn->wait(ctx, POLLOUT, stepDeadline(ctx, limit)); !st) {
    // The error from wait names just the wait, so a timeout is replaced by one that names the
    // endpoint. A context error is passed on as it is.
    if (st.error().errnum() == ETIMEDOUT) return base::fail(timeoutError(what));
    return base::fail(st.error());
  }
  // Writability says that the attempt has ended, not that it succeeded. A refused connection also
  // wakes the poll, and its ECONNREFUSED is found in SO_ERROR.
  int soErr = 0;
  socklen_t sl = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0) soErr = errno;
  if (soErr != 0) return base::fail(base::Error::sys(soErr, what + ": connect: " + base::errnoText(soErr)));
  return conn;
}

}  // namespace

// A shared marker for the end of a stream. Other errors carry it as their cause under their own
// text, such as "unexpected EOF", and connStream::fail looks for it with is().
const base::Error& errEndOfStream() {
  static const base::Error e("EOF");
  return e;
}

// The SSL object goes first, while its descriptor is still open. SSL_set_fd does not hand over the
// descriptor, so it is closed here separately.
localConn::~localConn() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

// Takes ownership of s and frees the SSL object held before.
void localConn::setSSL(SSL* s) {
  if (ssl_) SSL_free(ssl_);
  ssl_ = s;
}

// Success means that poll reported something, which includes an error or a hang-up; the caller's
// next I/O call then finds out which. The context and deadline are checked before polling, so a
// deadline already past fails even on a ready socket.
base::Status localConn::wait(const base::context& ctx, short events, ioClock::time_point deadline) const {
  for (;;) {
    if (ctx.done()) return base::fail(*ctx.err());
    auto now = ioClock::now();
    if (now >= deadline) return base::fail(timeoutError("wait"));
    auto slice = std::min<ioClock::duration>(deadline - now, kWaitSlice);
    pollfd p{fd_, events, 0};
    // Rounded up, because a remainder of 0.3 ms would otherwise become a timeout of 0 and the loop
    // would spin until the deadline. With 120 ms left, the polls last at most about 50, 50 and 20
    // ms.
    int ms = int(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) return base::fail(base::Error::sys(errno, "poll: " + base::errnoText(errno)));
    if (n > 0) return {};
  }
}

// Returns as soon as some bytes are there; 0 means the peer ended the stream in order. The context
// and deadline come into play when the read would block, so data already waiting is returned
// without looking at them.
base::Result<size_t> localConn::readSome(const base::context& ctx, char* p, size_t n, ioClock::time_point deadline) {
  for (;;) {
    if (ssl_) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // could be mistaken for a failure of this one.
      ERR_clear_error();
      size_t got = 0;
      int r = SSL_read_ex(ssl_, p, n, &got);
      if (r == 1) return got;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t(0);
      // A TLS read may need to write protocol data first, so the direction to wait for comes from
      // OpenSSL and not from the operation.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto st = wait(ctx, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st)
          return base::fail(st.error());
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && errno != 0 && errno != EAGAIN) {
        return base::fail(base::Error::sys(errno, "read: " + base::errnoText(errno)));
      }
      std::string t = sslErrorText("");
      // With nothing in the queue, this is taken as the peer ending the stream without a TLS
      // close. Unlike the orderly end above, it is an error, with the end-of-stream marker as its
      // cause.
      if (t.empty()) return base::fail(base::Error("unexpected EOF", errEndOfStream()));
      return base::fail(base::Error("read: " + t));
    }
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = wait(ctx, POLLIN, deadline); !st) return base::fail(st.error());
      continue;
    }
    return base::fail(base::Error::sys(errno, "read: " + base::errnoText(errno)));
  }
}

// Sends the whole of data or fails, and a failure does not tell how much had already gone out.
// Empty data succeeds without touching the socket.
base::Status localConn::writeAll(const base::context& ctx, std::string_view data, ioClock::time_point deadline) {
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      size_t put = 0;
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      if (r == 1) {
        data.remove_prefix(put);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto st = wait(ctx, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) return st;
        // The retry passes the same pointer and length, as OpenSSL requires, because data is
        // shortened after a successful write and not here.
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && errno != 0) {
        return base::fail(base::Error::sys(errno, "write: " + base::errnoText(errno)));
      }
      return base::fail(base::Error("write: " + sslErrorText("connection closed")));
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE could
    // end the process.
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r >= 0) {
      data.remove_prefix(size_t(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = wait(ctx, POLLOUT, deadline); !st) return st;
      continue;
    }
    return base::fail(base::Error::sys(errno, "write: " + base::errnoText(errno)));
  }
  return {};
}

std::string endpointText(std::string_view address, int port) {
  std::string a(address);
  if (a.find(':') != std::string::npos) a = "[" + a + "]";
  return a + ":" + std::to_string(port);
}

base::Result<localConnPtr> dialTCP(const base::context& ctx, base::duration limit, const std::string& endpoint) {
  std::string what = "dial tcp " + endpoint;
  std::string host;
  int port = 0;
  if (!splitEndpoint(endpoint, host, port)) return base::fail(what + ": address is not an IP address and port");
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  // inet_pton accepts numeric addresses alone, so it both parses the host and chooses the family.
  // "localhost" fails the two attempts and ends in the lookup error below.
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(uint16_t(port));
    return connectFd(ctx, limit, AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4, what);
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(uint16_t(port));
    return connectFd(ctx, limit, AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6, what);
  }
  // Only literals reach here: a name would be looked up, and nothing here looks names up.
  return base::fail(what + ": lookup " + host + ": no such host");
}

base::Result<localConnPtr> dialUnix(const base::context& ctx, base::duration limit, const std::string& path) {
  std::string what = "dial unix " + path;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because one byte must stay for the closing NUL,
  // which the zeroed structure supplies.
  if (path.size() >= sizeof un.sun_path) return base::fail(base::Error::sys(ENAMETOOLONG, what + ": path too long"));
  std::memcpy(un.sun_path, path.data(), path.size());
  return connectFd(ctx, limit, AF_UNIX, reinterpret_cast<sockaddr*>(&un), sizeof un, what);
}

// Returns a reference, so another dialer can be assigned through it and stays in effect for later
// callers. It starts as dialTCP.
dialFn& dialLocal() {
  static dialFn fn = dialTCP;
  return fn;
}

namespace {

// OpenSSL calls this when the server asks for a client certificate. The flag is set but not
// cleared, so the caller has to start it at false; it may be null when nobody wants to know.
// Returning 0 lets the handshake go on without a certificate.
int noteCertRequest(SSL* ssl, X509**, EVP_PKEY**) {
  if (auto* flag = static_cast<bool*>(SSL_get_app_data(ssl))) *flag = true;
  return 0;  // no certificate to give
}

}  // namespace

// A version of 0 leaves that bound at OpenSSL's default, and equal bounds pin one protocol
// version. The peer's certificate is not verified, so success shows that a handshake is possible,
// not who answered.
base::Status tlsHandshake(const base::context& ctx, localConn& c, int minVersion, int maxVersion,
                          const std::string& serverName, ioClock::time_point deadline, bool* certRequested) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) return base::fail("tls: " + sslErrorText("cannot make a TLS context"));
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  if (minVersion) (void)SSL_CTX_set_min_proto_version(sctx.get(), minVersion);
  if (maxVersion) (void)SSL_CTX_set_max_proto_version(sctx.get(), maxVersion);
  // TLS 1.0 and 1.1 are refused at the default security level; the inventory must still offer them.
  if (maxVersion && maxVersion < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(sctx.get(), 0);
    (void)SSL_CTX_set_cipher_list(sctx.get(), "DEFAULT@SECLEVEL=0");
  }
  SSL_CTX_set_client_cert_cb(sctx.get(), noteCertRequest);
  SSL* ssl = SSL_new(sctx.get());
  if (!ssl) return base::fail("tls: " + sslErrorText("cannot make a TLS connection"));
  // The connection owns the SSL object from here, also when the handshake fails. The context may
  // be freed on return because the SSL object holds its own reference to it.
  c.setSSL(ssl);
  SSL_set_app_data(ssl, certRequested);
  if (!serverName.empty()) (void)SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_set_fd(ssl, c.fd());
  SSL_set_connect_state(ssl);
  for (;;) {
    ERR_clear_error();
    // Cleared so that a nonzero errno after a failed attempt belongs to that attempt. Zero
    // together with an empty error queue is then reported as the peer closing the connection.
    errno = 0;
    int r = SSL_do_handshake(ssl);
    if (r == 1) return {};
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto st = c.wait(ctx, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) {
        return base::fail("tls handshake: " + st.error().text(), st.error());
      }
      continue;
    }
    if (e == SSL_ERROR_SYSCALL) {
      std::string t = sslErrorText("");
      if (!t.empty()) return base::fail("tls handshake: " + t);
      if (errno != 0) return base::fail(base::Error::sys(errno, "tls handshake: " + base::errnoText(errno)));
      return base::fail(base::Error("tls handshake: EOF", errEndOfStream()));
    }
    return base::fail("tls handshake: " + sslErrorText("handshake failure"));
  }
}

// Keeps the full error for beastError and gives Beast the nearest code. The end-of-stream marker
// is tested first, so that Beast sees a plain eof and can judge whether it fell between messages
// or inside one.
void connStream::fail(const base::Error& e, boost::system::error_code& ec) {
  last_ = e;
  if (e.is(errEndOfStream())) {
    ec = boost::asio::error::eof;
  } else if (e.errnum() != 0) {
    ec = boost::system::error_code(e.errnum(), boost::system::system_category());
  } else {
    ec = boost::asio::error::operation_aborted;
  }
}

size_t connStream::readInto(char* p, size_t n, boost::system::error_code& ec) {
  auto r = c_.readSome(ctx_, p, n, deadline_);
  if (!r) {
    fail(r.error(), ec);
    return 0;
  }
  // Zero bytes are a success for readSome, but Beast needs eof to stop reading. No error is
  // recorded in this case.
  if (*r == 0) {
    ec = boost::asio::error::eof;
    return 0;
  }
  ec = {};
  return *r;
}

// On failure 0 is reported even if part of the data was sent.
size_t connStream::writeFrom(const char* p, size_t n, boost::system::error_code& ec) {
  if (auto st = c_.writeAll(ctx_, std::string_view(p, n), deadline_); !st) {
    fail(st.error(), ec);
    return 0;
  }
  ec = {};
  return n;
}

namespace {

namespace http = boost::beast::http;

// Beast's own end-of-message verdicts come first, since they tell a clean end from a cut-off
// message. Next comes the error the stream recorded, which has more detail than the code. An HTTP
// parser code is called a malformed response when neither applies.
base::Error beastError(const boost::system::error_code& ec, const connStream& s) {
  if (ec == http::error::end_of_stream) return base::Error("EOF", errEndOfStream());
  if (ec == http::error::partial_message) return base::Error("unexpected EOF", errEndOfStream());
  if (s.lastError()) return *s.lastError();
  if (ec.category() == boost::beast::http::make_error_code(http::error::end_of_stream).category())
    return base::Error("malformed HTTP response: " + ec.message());
  return base::Error(ec.message());
}

}  // namespace

// The result can be partial: when the body fails midway, err is set and the status, headers and
// bytes received so far are kept.
httpExchange httpDo(const base::context& ctx, localConn& c, const httpRequest& r) {
  httpExchange x;
  // The plan's server name becomes a header line: one that could end the line or the header is
  // refused before anything is sent, as Go's client refuses it.
  if (std::any_of(r.host.begin(), r.host.end(), [](char ch) { return (unsigned char)ch <= 0x20 || ch == 0x7F; })) {
    x.err = base::Error("invalid Host header");
    return x;
  }
  // The header deadline covers both sending the request and reading the response header; the
  // overall deadline replaces it for the body.
  connStream s(c, ctx, r.headerDeadline);
  http::request<http::empty_body> req{r.method, r.target, 11};
  if (!r.host.empty()) req.set(http::field::host, r.host);
  req.set(http::field::user_agent, r.userAgent);
  boost::system::error_code ec;
  http::write(s, req, ec);
  if (ec) {
    x.err = beastError(ec, s);
    return x;
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.header_limit(r.headerMax);
  // Beast's default limit would fail a large response outright. The loop below bounds the body by
  // bodyMost instead.
  p.body_limit(boost::none);
  // A HEAD response may state a Content-Length without sending a body. Without the skip, the
  // parser would wait for bytes that do not come.
  if (r.method == http::verb::head) p.skip(true);
  http::read_header(s, buf, p, ec);
  if (ec) {
    x.err = beastError(ec, s);
    return x;
  }
  s.setDeadline(r.allDeadline);
  x.status = int(p.get().result_int());
  if (auto len = p.content_length()) x.contentLength = *len;
  x.headers = p.get().base();
  // Declining the body is not an error: the exchange returns with its status and headers, and what
  // remains of the body is left unread.
  if (r.wantBody && !r.wantBody(*x.status)) return x;
  std::array<char, 16384> chunk{};
  while (!p.is_done() && x.body.size() < r.bodyMost) {
    // With a bodyMost of 20000 the first pass asks for up to 16384 bytes and the next for 3616.
    // Reaching the cap ends the loop without an error.
    size_t want = std::min(chunk.size(), r.bodyMost - x.body.size());
    p.get().body().data = chunk.data();
    p.get().body().size = want;
    http::read(s, buf, p, ec);
    // Beast lowers size to the room left in the chunk, so the difference is what it wrote: 16384 -
    // 12000 is 4384 bytes. They are appended before the error check, so bytes that arrived ahead
    // of a failure are kept.
    x.body.append(chunk.data(), want - p.get().body().size);
    // The chunk is full, which is the normal way to ask for another pass.
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      x.err = beastError(ec, s);
      break;
    }
  }
  return x;
}

// The context's deadline is measured on the context's clock, so the time left is carried over to
// ioClock, not the time point. With d at 5 s and 2 s left in the context, the result is 2 s from
// now; an expired context gives a point in the past, which makes wait fail at once.
ioClock::time_point stepDeadline(const base::context& ctx, base::duration d) {
  auto at = ioClock::now() + std::chrono::duration_cast<ioClock::duration>(d);
  if (auto dl = ctx.deadline()) {
    auto left = *dl - ctx.clock().now();
    auto ctxAt = ioClock::now() + std::chrono::duration_cast<ioClock::duration>(left);
    if (ctxAt < at) at = ctxAt;
  }
  return at;
}

}  // namespace halvarine::agent
