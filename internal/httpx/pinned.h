// HTTPS to the centre: HTTP/1.1 over TLS 1.2 or later where the server is accepted only when
// the SHA-256 pin of its leaf certificate's public key is one the caller names, over one
// shared transport per pin set; JSON requests and answers, and the centre's error answers.
#pragma once

#include <openssl/x509.h>

#include <boost/asio/post.hpp>
#include <boost/asio/prepend.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/httpx/conn.h"

namespace halvarine::httpx {

using headerFields = boost::beast::http::fields;
using tlsStream = asio::ssl::stream<netConn>;

// Answers are read whole and cut at this size.
inline constexpr size_t kMaxAnswer = 4 * 1024 * 1024;

// Padded standard base64 of SHA-256 over the certificate's DER SubjectPublicKeyInfo.
std::string SPKIPin(X509* cert);
base::Result<std::string> spkiPinDER(std::string_view certDER);

// "transport": carried first by every failure to reach the centre ("%w: %v").
const base::Error& errTransport();
base::Error transportError(const base::Error& cause);
// "not modified (304)".
const base::Error& errNotModified();

// The connection to the centre and its TLS handshake together take at most this long, whatever
// the time limit of the exchange: an address that takes the connection and never finishes the
// handshake is then left for the next one instead of holding the caller for the whole limit.
inline constexpr base::duration kDialLimit = std::chrono::seconds(20);
// Carried by the failure of a handshake that did not finish within the dial limit (or within a
// shorter limit of the caller's).
const base::Error& errHandshakeOverdue();

// A TLS connection with its own I/O context; the stream a WebSocket can run on.
class tlsConn {
 public:
  tlsConn(netConn c, asio::ssl::context& ctx);
  tlsStream& stream() { return stream_; }
  netConn& conn() { return stream_.next_layer(); }
  // One operation on the stream, bounded by the context and the connection's deadline.
  base::Result<size_t> wait(const base::context& ctx, const std::function<void(ioHandler)>& start) {
    return conn().wait(ctx, start);
  }
  // The leaf certificate the server showed (owned by the connection), or nullptr.
  X509* peerCertificate();
  std::string hostPort;
  std::string failure;  // the pin check's verdict during the handshake

 private:
  tlsStream stream_;
};

// The end of a WebSocket over TLS on a Conn: after the TLS close the socket is closed.
template <class Handler>
void async_teardown(boost::beast::role_type, netConn& c, Handler&& h) {
  c.close();
  asio::post(c.get_executor(), asio::prepend(std::forward<Handler>(h), error_code{}));
}
inline void teardown(boost::beast::role_type, netConn& c, error_code& ec) {
  c.close();
  ec = {};
}

// TLS client settings: TLS 1.2 or later, ALPN "http/1.1", no renegotiation. With pins the
// pin check replaces certificate and name verification; without, nothing is verified (the
// connection test looks at whatever answers).
std::shared_ptr<asio::ssl::context> newTLSContext(std::optional<std::vector<std::string>> pins);
// The client handshake over a dialled connection; the server name is sent unless the host is
// an IP literal. A failed handshake closes the connection.
base::Result<std::unique_ptr<tlsConn>> clientHandshake(const base::context& ctx, netConn conn, asio::ssl::context& tls,
                                                       std::string_view host);

class tlsTransport;
// The transport of a pin set, shared by every client of the same pins for the process's life.
std::shared_ptr<tlsTransport> pinnedTransport(const std::vector<std::string>& pins);
// The cache key of a pin list: prefixes removed, sorted, joined with ",".
std::string pinCacheKey(const std::vector<std::string>& pins);
size_t idleConnections(tlsTransport& t);
// Closes the idle connections of every transport (the dial settings changed).
void CloseIdle();
// A new pinned TLS connection through DialTCP, within kDialLimit, for the WebSocket channel.
base::Result<std::unique_ptr<tlsConn>> dialPinned(const base::context& ctx, const std::vector<std::string>& pins,
                                                  std::string_view hostPort);
class Client;
// The same over the transport of a client, so that a WebSocket goes where that client's requests go.
base::Result<std::unique_ptr<tlsConn>> dialPinned(const base::context& ctx, Client& c, std::string_view hostPort);

struct httpRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string url;
  headerFields headers;
  std::string body;
};
struct httpResponse {
  unsigned status = 0;
  std::string reason;
  headerFields headers;
  std::string body;  // at most the limit given to Do
};

class Client {
 public:
  Client(base::duration limit, std::shared_ptr<tlsTransport> t) : limit_(limit), t_(std::move(t)) {}
  // One exchange with its redirects (https only, at most 10), all within the time limit.
  base::Result<httpResponse> roundTrip(const base::context& ctx, httpRequest req, size_t maxBody = kMaxAnswer);
  base::duration limit() const { return limit_; }
  tlsTransport& transport() { return *t_; }

 private:
  base::duration limit_;
  std::shared_ptr<tlsTransport> t_;
};

Client Pinned(base::duration limit, const std::vector<std::string>& pins);

// The longest text of a centre's answer that an error carries (into the log and the status).
inline constexpr size_t kErrorTextMax = 512;
// The body of an error answer as an error shows it: white space trimmed, cut to kErrorTextMax bytes
// at a UTF-8 boundary with "…" appended.
std::string errorBodyText(std::string_view body);

// An error answer of the centre.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Msg;
  bool Retry = false;
  std::string Action;
  int64_t AttemptsLeft = 0;
  int64_t RetryAfterSec = 0;
  std::string ClientUpdate;  // raw JSON, empty when absent
  // "%s (http %d): %s" with the message bounded to 512 bytes.
  std::string Error() const;
  base::Error asError() const;
};

// What a good answer's body goes into; empty: not read.
using answerTarget = std::function<base::Status(std::string_view body)>;
answerTarget intoJSON(boost::json::value& v);
answerTarget intoRaw(std::string& raw);

struct reply {
  headerFields headers;  // empty when no answer came
  std::optional<base::Error> err;
  std::optional<APIError> apiError;  // set when err is the centre's error answer
  explicit operator bool() const { return !err; }
};

reply PostJSON(const base::context& ctx, Client& c, std::string_view url, const boost::json::value& request,
               const answerTarget& answer = {});
reply GetJSON(const base::context& ctx, Client& c, std::string_view url, const answerTarget& answer = {});
// The sending and answer handling shared by PostJSON and GetJSON.
reply doRequest(const base::context& ctx, Client& c, httpRequest req, const answerTarget& answer);
// The centre's error answer of a status outside 200..299.
APIError decodeAPIError(unsigned status, std::string_view body, const headerFields& headers);

void SetProfileHeaders(headerFields& h, std::string_view deviceID, int64_t profileHave, std::string_view client);

}  // namespace halvarine::httpx
