// The WebSocket session's writer: one queue of frames written in their order on the connection's
// I/O thread, the frames queued together gathered into one write of the transport below (one TLS
// write, one send) instead of one each, and the write limit's watch over what is under way.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/httpx/conn.h"

namespace halvarine::agent {

// A write of the transport gathers frames up to this many bytes.
inline constexpr size_t kGatherBytes = 64 * 1024;
// The longest header of a frame this side writes (length in 8 bytes, masking key).
inline constexpr size_t kFrameHead = 14;

// The layer under the WebSocket stream. While held, what the stream writes is kept here and its
// write completes at once; the next write made without holding writes the kept bytes and its own
// in one go. Kept bytes also go before the transport's close, so nothing written is left behind.
template <class Next>
class gatherLayer {
 public:
  using next_layer_type = std::remove_reference_t<Next>;
  using executor_type = typename next_layer_type::executor_type;

  template <class Arg>
  explicit gatherLayer(Arg&& next) : next_(std::forward<Arg>(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  void hold(bool on) { hold_ = on; }
  size_t kept() const { return kept_.size(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(httpx::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) { startWrite(bufs, std::move(handler)); }, token, b);
  }

  // Writes what is kept, then runs fn(handler) (the close below); on I/O thread.
  template <class Handler, class Fn>
  void afterKept(Handler&& h, Fn&& fn) {
    if (kept_.empty()) {
      fn(std::forward<Handler>(h));
      return;
    }
    auto ex = boost::asio::get_associated_executor(h, get_executor());
    boost::asio::async_write(
        next_, boost::asio::buffer(kept_),
        boost::asio::bind_executor(
            ex, [this, h = std::forward<Handler>(h), fn = std::forward<Fn>(fn)](httpx::error_code, size_t) mutable {
              kept_.clear();
              fn(std::move(h));
            }));
  }

 private:
  template <class ConstBuffers, class Handler>
  void startWrite(const ConstBuffers& b, Handler h) {
    size_t n = boost::asio::buffer_size(b);
    if (!hold_ && kept_.empty()) {
      next_.async_write_some(b, std::move(h));
      return;
    }
    size_t at = kept_.size();
    kept_.resize(at + n);
    boost::asio::buffer_copy(boost::asio::buffer(kept_.data() + at, n), b);
    if (hold_) {
      boost::asio::post(get_executor(), boost::asio::append(std::move(h), httpx::error_code{}, n));
      return;
    }
    auto ex = boost::asio::get_associated_executor(h, get_executor());
    boost::asio::async_write(
        next_, boost::asio::buffer(kept_),
        boost::asio::bind_executor(ex, [this, n, h = std::move(h)](httpx::error_code ec, size_t) mutable {
          kept_.clear();
          std::move(h)(ec, ec ? 0 : n);
        }));
  }

  Next next_;
  std::vector<char> kept_;
  bool hold_ = false;
};

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, gatherLayer<Next>& layer, Handler&& h) {
  layer.afterKept(std::forward<Handler>(h), [role, &layer](auto handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, layer.next_layer(), std::move(handler));
  });
}
template <class Next>
void teardown(boost::beast::role_type role, gatherLayer<Next>& layer, httpx::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, layer.next_layer(), ec);
}

// The queue of frames of a WebSocket stream over a gatherLayer. Frames queued at one moment, or
// while another is being written, are gathered: each but the last of a run (within kGatherBytes)
// is only kept by the layer, the last writes them all. A frame's done handler runs once its bytes are written, or with
// the failure that kept them from being written; after a failure every frame queued, and every
// frame queued later, fails with it. A write under way for longer than the limit drops the
// connection and fails as a time-out. Everything but failure() and stop() runs on the I/O thread.
template <class WS>
class frameWriter {
 public:
  struct hooks {
    std::function<void()> drop;                                    // closes the connection at once
    std::function<void(bool)> cork;                                // holds back small segments
    std::function<base::Error(const httpx::error_code&)> errorOf;  // a write's failure as an error
  };
  frameWriter(WS& s, base::clockSource& clock, base::duration limit, hooks h)
      : s_(s), clock_(clock), limit_(limit), hooks_(std::move(h)) {
    base::mutexLock g(watch_->mu);
    watch_->w = this;
  }
  frameWriter(const frameWriter&) = delete;
  frameWriter& operator=(const frameWriter&) = delete;
  ~frameWriter() { stop(); }

  // The watch is disarmed for good; a due check already handed to the I/O thread still runs there.
  void stop() {
    std::shared_ptr<base::timerHandle> t;
    {
      base::mutexLock g(watch_->mu);
      watch_->w = nullptr;
      t = std::move(watch_->timer);
    }
    if (t) t->stop();
  }

  void queue(std::string text, httpx::ioHandler done) {
    if (auto e = failure()) {
      if (done) done(failedCode_, 0);
      return;
    }
    outq_.push_back({std::move(text), std::move(done)});
    start();
  }
  // Frames queued without waiting for them.
  void queue(std::vector<std::string> texts) {
    if (failure()) return;
    for (auto& t : texts) outq_.push_back({std::move(t), {}});
    start();
  }
  std::optional<base::Error> failure() {
    base::mutexLock g(mu_);
    return err_;
  }
  // Told the first failure (on the I/O thread); an empty function tells nobody.
  void onFailure(std::function<void(const base::Error&)> f) { onFailure_ = std::move(f); }
  // A frame is being written or about to be.
  bool writing() const { return writing_ || !outq_.empty(); }

 private:
  struct outFrame {
    std::string text;
    httpx::ioHandler done;  // empty when nobody waits for the frame
  };

  // The frames queued by the handler that runs now start together when it is over, so that
  // what one handler queues (a fill's observations) leaves in one write.
  void start() {
    if (writing_ || startPosted_) return;
    startPosted_ = true;
    boost::asio::post(s_.get_executor(), [this] {
      startPosted_ = false;
      if (!writing_) writeNext();
    });
  }
  void writeNext() {
    auto& layer = s_.next_layer();
    if (outq_.empty()) {
      layer.hold(false);
      hooks_.cork(false);
      return;
    }
    bool more = outq_.size() > 1;
    // Kept only while the frame after it still fits: the write that takes them stays within the
    // bound, unless one frame alone passes it.
    bool hold = more && layer.kept() + outq_[0].text.size() + outq_[1].text.size() + 2 * kFrameHead <= kGatherBytes;
    layer.hold(hold);
    // Frames left after this write follow it at once: they fill the segments it leaves short.
    if (!hold) hooks_.cork(more);
    writing_ = true;
    frameStart_ = clock_.now();
    if (!watchArmed_) {
      watchArmed_ = true;
      armWatch(limit_);
    }
    s_.async_write(boost::asio::buffer(outq_.front().text), [this, hold](httpx::error_code ec, size_t) {
      writing_ = false;
      outFrame f = std::move(outq_.front());
      outq_.pop_front();
      if (ec) {
        failAll(ec, std::move(f));
        return;
      }
      if (hold) {
        if (f.done) gathered_.push_back({f.text.size(), std::move(f.done)});
      } else {
        for (auto& g : gathered_) g.done(ec, g.size);
        gathered_.clear();
        if (f.done) f.done(ec, f.text.size());
      }
      writeNext();
    });
  }

  void failAll(const httpx::error_code& ec, outFrame f) {
    base::Error e = timedOut_ ? httpx::errIOTimeout() : hooks_.errorOf(ec);
    bool first = false;
    {
      base::mutexLock g(mu_);
      if (!err_) {
        err_ = e;
        first = true;
      }
    }
    failedCode_ = ec;
    s_.next_layer().hold(false);
    if (first && onFailure_) onFailure_(e);
    // The frames after it cannot follow on this connection: the reads end too.
    hooks_.drop();
    for (auto& g : gathered_) g.done(ec, 0);
    gathered_.clear();
    if (f.done) f.done(ec, 0);
    while (!outq_.empty()) {
      outFrame rest = std::move(outq_.front());
      outq_.pop_front();
      if (rest.done) rest.done(ec, 0);
    }
    hooks_.cork(false);
  }

  // One timer on the clock, looking at the write under way when it is due and waiting again for
  // what is left of that write's limit.
  void armWatch(base::duration d) {
    auto w = watch_;
    base::mutexLock g(w->mu);
    if (!w->w) return;
    w->timer = clock_.after(d, [w] {
      base::mutexLock g(w->mu);
      if (!w->w) return;
      frameWriter* fw = w->w;
      boost::asio::post(fw->s_.get_executor(), [fw] { fw->watchDue(); });
    });
  }
  void watchDue() {
    if (!writing_) {
      watchArmed_ = false;
      return;
    }
    base::duration took = clock_.now() - frameStart_;
    if (took < limit_) {
      armWatch(limit_ - took);
      return;
    }
    timedOut_ = true;
    hooks_.drop();
  }

  struct watchState {
    base::Mutex mu;
    frameWriter* w GUARDED_BY(mu) = nullptr;  // none once the writer is going
    std::shared_ptr<base::timerHandle> timer GUARDED_BY(mu);
  };
  struct waiting {
    size_t size;
    httpx::ioHandler done;
  };

  WS& s_;
  base::clockSource& clock_;
  base::duration limit_;
  hooks hooks_;
  base::Mutex mu_;
  std::optional<base::Error> err_ GUARDED_BY(mu_);
  std::shared_ptr<watchState> watch_ = std::make_shared<watchState>();
  // Touched on the I/O thread only.
  std::deque<outFrame> outq_;
  std::vector<waiting> gathered_;  // frames kept by the layer, waiting for the write that takes them
  bool writing_ = false;
  bool startPosted_ = false;
  bool watchArmed_ = false;
  bool timedOut_ = false;
  base::Time frameStart_;
  httpx::error_code failedCode_ = boost::asio::error::not_connected;
  std::function<void(const base::Error&)> onFailure_;
};

}  // namespace halvarine::agent
