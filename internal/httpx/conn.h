// One TCP connection towards the centre, direct or through a proxy's tunnel, with the bytes
// the proxy sent after its answer read first. Each connection runs its own I/O context on the
// thread that uses it; every operation waits through wait(), bounded by a Ctx and a deadline.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::httpx {

namespace asio = boost::asio;
using boost::system::error_code;
using ioHandler = std::function<void(error_code, std::size_t)>;

// The text of an I/O error in the words the centre's administrators know from other tools
// ("connection refused", "EOF", "i/o timeout").
std::string ioErrorText(const error_code& ec);
base::Error ioError(const error_code& ec);
// "i/o timeout": a connection's own deadline passed.
const base::Error& errIOTimeout();

class netConn {
 public:
  using executor_type = asio::io_context::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket;

  netConn();
  // A moved-from connection keeps a share of the I/O context: objects moved along with it (the
  // TLS layer's timers) may still refer to that context until they are destroyed.
  // The share is copied on purpose, so both keep the context alive.
  // NOLINTBEGIN(performance-move-constructor-init)
  netConn(netConn&& o) noexcept
      : ioc_(o.ioc_),
        sock_(std::move(o.sock_)),
        prefix_(std::move(o.prefix_)),
        prefixPos_(o.prefixPos_),
        deadline_(o.deadline_) {}
  // NOLINTEND(performance-move-constructor-init)
  netConn& operator=(netConn&& o) noexcept;
  ~netConn();

  executor_type get_executor() { return ioc_->get_executor(); }
  asio::io_context& context() { return *ioc_; }
  asio::ip::tcp::socket& socket() { return *sock_; }
  lowest_layer_type& lowest_layer() { return *sock_; }

  // Bytes that arrived with the proxy's answer: the first ones read from this connection.
  void setPrefix(std::string bytes) {
    prefix_ = std::move(bytes);
    prefixPos_ = 0;
  }
  size_t buffered() const { return prefix_.size() - prefixPos_; }
  // Every later wait() fails with "i/o timeout" once this instant passes; none clears it.
  void setDeadline(std::optional<base::Time> t) { deadline_ = t; }
  std::optional<base::Time> deadline() const { return deadline_; }

  // Runs one asynchronous operation, started by `start` with the handler to call, until it
  // completes, the context ends (its error) or the deadline passes ("i/o timeout"). On an
  // early end `cancel` (the socket's cancel by default) stops the operation, which is then
  // drained. The connection should be closed after such an end.
  base::Result<size_t> wait(const base::context& ctx, const std::function<void(ioHandler)>& start,
                            const std::function<void()>& cancel = {});

  void close();
  std::string localAddr() const;
  std::string remoteAddr() const;

  template <class MB>
  size_t read_some(const MB& b, error_code& ec) {
    if (buffered() > 0) {
      ec = {};
      return takePrefix(b);
    }
    return sock_->read_some(b, ec);
  }
  template <class MB>
  size_t read_some(const MB& b) {
    error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class CB>
  size_t write_some(const CB& b, error_code& ec) {
    return sock_->write_some(b, ec);
  }
  template <class CB>
  size_t write_some(const CB& b) {
    return sock_->write_some(b);
  }
  template <class MB, class Token>
  auto async_read_some(const MB& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MB& buffers) {
          if (buffered() > 0) {
            size_t n = takePrefix(buffers);
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
            return;
          }
          sock_->async_read_some(buffers, std::move(handler));
        },
        token, b);
  }
  template <class CB, class Token>
  auto async_write_some(const CB& b, Token&& token) {
    return sock_->async_write_some(b, std::forward<Token>(token));
  }

 private:
  template <class MB>
  size_t takePrefix(const MB& b) {
    size_t n = asio::buffer_copy(b, asio::buffer(prefix_.data() + prefixPos_, prefix_.size() - prefixPos_));
    prefixPos_ += n;
    return n;
  }
  std::shared_ptr<asio::io_context> ioc_;
  std::unique_ptr<asio::ip::tcp::socket> sock_;
  std::string prefix_;
  size_t prefixPos_ = 0;
  std::optional<base::Time> deadline_;
};

// Beast closes the lowest layer of a stream through this when a WebSocket times out or fails.
inline void beast_close_socket(netConn& c) { c.close(); }

}  // namespace halvarine::httpx
