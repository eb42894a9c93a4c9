#include "internal/httpx/conn.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "internal/httpx/url.h"
#include "internal/base/text.h"
#include "internal/httpx/util.h"

namespace halvarine::httpx {

const base::Error& errIOTimeout() {
  static const base::Error e = base::Error::sys(ETIMEDOUT, "i/o timeout");
  return e;
}

std::string ioErrorText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    return base::errnoText(ec.value());
  }
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

base::Error ioError(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_system_category()) {
    return base::Error::sys(ec.value(), ioErrorText(ec));
  }
  return base::Error(ioErrorText(ec));
}

namespace {
std::string joinAddr(const asio::ip::tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}
}  // namespace

netConn::netConn()
    : ioc_(std::make_shared<asio::io_context>(1)), sock_(std::make_unique<asio::ip::tcp::socket>(*ioc_)) {}

netConn& netConn::operator=(netConn&& o) noexcept {
  if (this == &o) return *this;
  // The old socket must go while its own I/O context still exists.
  if (sock_) close();
  sock_.reset();
  ioc_ = o.ioc_;
  sock_ = std::move(o.sock_);
  prefix_ = std::move(o.prefix_);
  prefixPos_ = o.prefixPos_;
  deadline_ = o.deadline_;
  return *this;
}

netConn::~netConn() {
  if (sock_) close();
  // The socket goes before its I/O context.
  sock_.reset();
}

void netConn::close() {
  if (!sock_) return;
  error_code ec;
  sock_->close(ec);
}

std::string netConn::localAddr() const {
  error_code ec;
  auto ep = sock_->local_endpoint(ec);
  if (ec) return "";
  return joinAddr(ep);
}

std::string netConn::remoteAddr() const {
  error_code ec;
  auto ep = sock_->remote_endpoint(ec);
  if (ec) return "";
  return joinAddr(ep);
}

namespace {
// Why an operation ended early: set from other threads, read on the waiting one.
enum : int { running = 0, byCtx = 1, byDeadline = 2 };
}  // namespace

base::Result<size_t> netConn::wait(const base::context& ctx, const std::function<void(ioHandler)>& start,
                                   const std::function<void()>& cancel) {
  if (auto e = ctx.err()) return std::unexpected(*e);
  base::clockSource& clock = ctx.clock();
  if (deadline_ && clock.now() >= *deadline_) return std::unexpected(errIOTimeout());

  auto why = std::make_shared<std::atomic<int>>(running);
  std::function<void()> doCancel = cancel ? cancel : [this] {
    error_code ec;
    sock_->cancel(ec);
  };
  std::weak_ptr<asio::io_context> weak = ioc_;
  // Runs on a foreign thread: only wakes the waiting thread, which cancels.
  auto trigger = [why, weak](int reason) {
    int expected = running;
    if (!why->compare_exchange_strong(expected, reason)) return;
    if (auto ioc = weak.lock()) asio::post(*ioc, [] {});
  };

  bool done = false;
  error_code result;
  size_t n = 0;
  ioc_->restart();
  start([&](error_code ec, size_t got) {
    done = true;
    result = ec;
    n = got;
  });
  auto reg = ctx.onDone([trigger] { trigger(byCtx); });
  std::shared_ptr<base::timerHandle> timer;
  if (deadline_) {
    timer = clock.after(*deadline_ - clock.now(), [trigger] { trigger(byDeadline); });
  }
  while (!done) {
    // A cancel reaches only the socket operation pending at that moment. A layer above may have
    // a completed read queued (TLS taking a session ticket) and start the next read from its
    // handler, which one cancel would miss: cancel again after every handler until the end.
    if (why->load() != running) doCancel();
    if (ioc_->run_one() == 0) {
      if (done) break;
      ioc_->restart();
    }
  }
  reg.reset();
  if (timer) timer->stop();
  // Handlers posted but not run (a wake-up after the end) are harmless now.
  ioc_->restart();
  ioc_->poll();

  int ended = why->load();
  if (ended == byCtx && result) {
    if (auto e = ctx.err()) return std::unexpected(*e);
  }
  if (ended == byDeadline && result) return std::unexpected(errIOTimeout());
  if (result) return std::unexpected(ioError(result));
  return n;
}

}  // namespace halvarine::httpx
