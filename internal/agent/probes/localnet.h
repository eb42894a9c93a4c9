// The connections of the local probes and the status-page fetch: TCP (and Unix-domain) sockets to
// this server's own services, opened, read and written against a deadline and the run's context,
// TLS over them without any certificate check, and a stream that Beast's HTTP reader and writer
// use. Errors keep the socket's errno, so callers can tell refused from timed out.
#pragma once

#include <sys/poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

using ioClock = std::chrono::steady_clock;

// One open connection; TLS once `ssl` is set. Closed when it goes.
class localConn {
 public:
  explicit localConn(int fd) : fd_(fd) {}
  ~localConn();
  localConn(const localConn&) = delete;
  localConn& operator=(const localConn&) = delete;

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  // Takes over the TLS object (freed with the connection).
  void setSSL(SSL* s);

  // Waits until the socket is ready for events, the deadline passes ("i/o timeout", ETIMEDOUT)
  // or the context ends (its error).
  base::Status wait(const base::context& ctx, short events, ioClock::time_point deadline) const;
  // One read or write of up to n bytes, through TLS when set; 0 read bytes is the end of stream.
  base::Result<size_t> readSome(const base::context& ctx, char* p, size_t n, ioClock::time_point deadline);
  base::Status writeAll(const base::context& ctx, std::string_view data, ioClock::time_point deadline);

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};
using localConnPtr = std::unique_ptr<localConn>;

// "end of stream" of a read that found the peer's end.
const base::Error& errEndOfStream();

// The endpoint text: the address, a colon and the port; an IPv6 address in brackets.
std::string endpointText(std::string_view address, int port);

// A TCP connection to an endpoint text with a connection time limit; the error keeps errno
// (ECONNREFUSED, ETIMEDOUT for the limit, ...).
base::Result<localConnPtr> dialTCP(const base::context& ctx, base::duration limit, const std::string& endpoint);
// A Unix-domain socket connection to a host path.
base::Result<localConnPtr> dialUnix(const base::context& ctx, base::duration limit, const std::string& path);

// Every TCP connection of a local probe goes through this one, replaceable function value.
using dialFn = std::function<base::Result<localConnPtr>(const base::context&, base::duration, const std::string&)>;
dialFn& dialLocal();

// A TLS client handshake over the connection without a certificate check; versions are
// TLS1_VERSION..TLS1_3_VERSION, 0 leaving the library's range. A request for a client
// certificate sets *certRequested and is answered with none. The connection keeps the TLS object
// whether or not the handshake succeeded, so its state can be read after a failure.
base::Status tlsHandshake(const base::context& ctx, localConn& c, int minVersion, int maxVersion,
                          const std::string& serverName, ioClock::time_point deadline, bool* certRequested);

// Beast's synchronous stream over a connection: reads and writes against one deadline.
class connStream {
 public:
  connStream(localConn& c, const base::context& ctx, ioClock::time_point deadline)
      : c_(c), ctx_(ctx), deadline_(deadline) {}
  void setDeadline(ioClock::time_point d) { deadline_ = d; }
  // The error of the last failed read or write (its text and errno), for the caller's report.
  const std::optional<base::Error>& lastError() const { return last_; }

  template <class Buffers>
  size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return readInto(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      return writeFrom(static_cast<const char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    boost::system::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  size_t readInto(char* p, size_t n, boost::system::error_code& ec);
  size_t writeFrom(const char* p, size_t n, boost::system::error_code& ec);
  void fail(const base::Error& e, boost::system::error_code& ec);

  localConn& c_;
  const base::context& ctx_;
  ioClock::time_point deadline_;
  std::optional<base::Error> last_;
};

// One HTTP/1.1 request (no body, no keep-alive asked, no compression asked) over an open
// connection and its answer: the header block read by headerDeadline within headerMax bytes, then
// at most bodyMost body bytes by allDeadline (none for HEAD, or when wantBody says no for the
// status). An error with an answer is one of reading the body.
struct httpExchange {
  std::optional<int> status;
  std::optional<uint64_t> contentLength;
  boost::beast::http::fields headers;
  std::string body;
  std::optional<base::Error> err;
};
struct httpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target, host, userAgent;
  ioClock::time_point headerDeadline, allDeadline;
  uint32_t headerMax = 16 * 1024;
  size_t bodyMost = 0;
  std::function<bool(int)> wantBody;  // none: every status
};
httpExchange httpDo(const base::context& ctx, localConn& c, const httpRequest& req);

// The deadline of a step: now plus d, or the context's deadline when that comes first.
ioClock::time_point stepDeadline(const base::context& ctx, base::duration d);

}  // namespace halvarine::agent
