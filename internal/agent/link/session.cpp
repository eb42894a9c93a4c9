#include "internal/agent/link/session.h"

#include "internal/agent/core/threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <condition_variable>
#include <fmt/format.h>
#include <list>
#include <system_error>
#include <thread>
#if __has_include(<netinet/tcp.h>)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include "internal/agent/core/agent.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/channel.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/readbatch.h"
#include "internal/agent/link/wswriter.h"
#include "internal/agent/spool/window.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/httpx/pinned.h"
#include "internal/httpx/url.h"

namespace halvarine::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using httpx::error_code;
using httpx::ioHandler;

const base::Error& errNormalClose() {
  static const base::Error e("websocket: close 1000 (normal)");
  return e;
}

namespace {

// The words other tools use for close statuses.
std::string closeText(int code) {
  switch (code) {
    case 1000:
      return "(normal)";
    case 1001:
      return "(going away)";
    case 1002:
      return "(protocol error)";
    case 1003:
      return "(unsupported data)";
    case 1005:
      return "(no status)";
    case 1006:
      return "(abnormal closure)";
    case 1007:
      return "(invalid payload data)";
    case 1008:
      return "(policy violation)";
    case 1009:
      return "(message too big)";
    case 1010:
      return "(mandatory extension missing)";
    case 1011:
      return "(internal server error)";
    case 1015:
      return "(TLS handshake error)";
    default:
      return "";
  }
}

base::Error closeError(const websocket::close_reason& r) {
  int code = r.code == websocket::close_code::none ? 1005 : int(r.code);
  std::string text = fmt::format("websocket: close {}", code);
  if (auto w = closeText(code); !w.empty()) text += " " + w;
  if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
  if (code == 1000) return base::Error(text, errNormalClose());
  return base::Error(text);
}

}  // namespace

// The connection runs its I/O on a thread of its own, so that a read and a write may be under way
// at once from different threads; every operation is started there and waited for here.
struct wsConn {
  wsConn(std::unique_ptr<httpx::tlsConn> t, base::clockSource& clock, base::duration writeLimit)
      : tls(std::move(t)),
        s(tls->stream()),
        work(asio::make_work_guard(tls->conn().context())),
        writer(s, clock, writeLimit,
               {[this] { tls->conn().close(); }, [this](bool on) { cork(on); },
                [this](const error_code& ec) { return errorOf(ec); }}) {
    io = std::thread([this] {
      auto& ioc = tls->conn().context();
      ioc.restart();
      ioc.run();
    });
  }
  wsConn(const wsConn&) = delete;
  ~wsConn() {
    writer.stop();
    closeNow();
    work.reset();
    io.join();
  }

  // Starts one operation on the I/O thread and waits for it with ctx and, when given, a limit. On an
  // early end the connection is closed, which ends the operation; the connection is then unusable.
  base::Result<size_t> run(const base::context& ctx, std::optional<base::duration> limit,
                           const std::function<void(ioHandler)>& start) {
    if (auto e = ctx.err()) return std::unexpected(*e);
    struct state {
      base::Mutex mu;
      std::condition_variable cv;
      bool done GUARDED_BY(mu) = false;
      error_code ec GUARDED_BY(mu);
      size_t n GUARDED_BY(mu) = 0;
    };
    auto st = std::make_shared<state>();
    asio::post(tls->conn().context(), [st, &start] {
      start([st](error_code ec, size_t n) {
        {
          base::mutexLock g(st->mu);
          st->done = true;
          st->ec = ec;
          st->n = n;
        }
        st->cv.notify_all();
      });
    });
    base::mutexLock lk(st->mu);
    auto pred = [&]() REQUIRES(st->mu) { return st->done; };
    base::Wait w = limit ? base::waitFor(ctx, st->cv, lk, *limit, pred) : base::waitUntilDone(ctx, st->cv, lk, pred);
    if (w != base::Wait::ready) {
      lk.unlock();
      closeNow();
      lk.lock();
      // Closing the socket completes the operation at once; `start` and its buffers stay alive until then.
      st->cv.wait(lk.native(), pred);
      if (w == base::Wait::timeout) return std::unexpected(httpx::errIOTimeout());
      return std::unexpected(ctx.err().value_or(base::errCanceled()));
    }
    if (st->ec) return std::unexpected(errorOf(st->ec));
    return st->n;
  }

  base::Error errorOf(const error_code& ec) {
    if (ec == websocket::error::closed) return closeError(s.reason());
    // A read under way when this side starts the close handshake ends as aborted: it ends by that close.
    if (ec == asio::error::operation_aborted) {
      base::mutexLock g(mu);
      if (localClose) return closeError(*localClose);
    }
    return httpx::ioError(ec);
  }

  base::Result<std::string> read(const base::context& ctx, std::optional<base::duration> limit = std::nullopt) {
    beast::flat_buffer buf(kMaxWSRead);
    auto r = run(ctx, limit, [&](ioHandler h) { s.async_read(buf, h); });
    if (!r) return std::unexpected(r.error());
    return beast::buffers_to_string(buf.data());
  }

  // The reads after the welcome run on the I/O thread one after the other, with no thread waiting
  // for each: every message goes to `onText` there, which answers `next` to read on at once,
  // `batched` to read on and have `afterBatch` run once every message that has arrived by then
  // was read, or `wait` when another thread handles the message first and calls
  // readOn after it (so that what follows a message is read only once it is handled, as one
  // reading thread would). `afterBatch` answers whether the peer waits on what was read being
  // acknowledged. The first failure goes to `onEnd` and ends the reads.
  enum class afterRead { next, batched, wait };
  struct readHandlers {
    std::function<afterRead(std::string_view)> onText;
    std::function<void(const base::Error&)> onEnd;
    std::function<bool()> afterBatch;
  };
  void startReads(readHandlers h) {
    asio::post(tls->conn().context(), [this, h = std::move(h)]() mutable {
      reads = std::move(h);
      readNext();
    });
  }
  void readOn() {
    asio::post(tls->conn().context(), [this] { readNext(); });
  }
  // Ends the reads for good: a read under way ends by the close of the connection, one that
  // waits for readOn never starts. Returns once no handler of the reads, nor the write failure's,
  // runs or will run.
  void endReads() {
    asio::post(tls->conn().context(), [this] {
      writer.onFailure(nullptr);
      readsStopped = true;
      if (reading)
        tls->conn().close();
      else
        readsEnded();
    });
    base::mutexLock g(mu);
    readsCV.wait(g.native(), [&]() REQUIRES(mu) { return readsOver; });
  }

  // Every write goes through the writer's one queue on the I/O thread (frames queued together
  // leave in one write of the transport). A write not done within the write limit closes the
  // connection. After a failure every frame queued, and every frame queued later, fails with it.
  base::Status write(const base::context& ctx, const std::string& text) {
    auto r = run(ctx, std::nullopt, [&](ioHandler h) { writer.queue(text, std::move(h)); });
    if (!r) return std::unexpected(writer.failure().value_or(r.error()));
    return base::ok();
  }

  // The texts queued in their order without waiting for them, on the I/O thread itself: ok, or
  // the failure of an earlier write (a later one is told to `onFailure`).
  base::Status queueHere(std::vector<std::string> texts) {
    if (auto e = writer.failure()) return std::unexpected(*e);
    writer.queue(std::move(texts));
    return base::ok();
  }
  // Runs fn on the I/O thread, never on the caller's: post hands it over, onIO also waits until it
  // ran (the I/O thread runs every handler handed to it before it ends).
  void post(std::function<void()> fn) { asio::post(tls->conn().context(), std::move(fn)); }
  void onIO(const std::function<void()>& fn) {
    struct state {
      base::Mutex mu;
      std::condition_variable cv;
      bool done GUARDED_BY(mu) = false;
    };
    auto st = std::make_shared<state>();
    asio::post(tls->conn().context(), [st, &fn] {
      fn();
      {
        base::mutexLock g(st->mu);
        st->done = true;
      }
      st->cv.notify_all();
    });
    base::mutexLock g(st->mu);
    st->cv.wait(g.native(), [&]() REQUIRES(st->mu) { return st->done; });
  }
  // Told (on the I/O thread) the first failure of a write that nobody waits for.
  void setWriteFailure(std::function<void(const base::Error&)> f) {
    asio::post(tls->conn().context(), [this, f = std::move(f)]() mutable { writer.onFailure(std::move(f)); });
  }

  // What was read is acknowledged at once rather than after the delayed-ACK timer: a peer that
  // writes small messages one by one (an acknowledgement per observation) holds its next until
  // its last is acknowledged, and the window may have nothing to send that would carry it.
  void quickAck() {
#ifdef TCP_QUICKACK
    int v = 1;
    (void)::setsockopt(tls->conn().socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &v, sizeof v);
#endif
  }

  // Held frames go out when the cork is taken off; without TCP_CORK each goes at once.
  void cork([[maybe_unused]] bool on) {
    if (corked == on) return;
    corked = on;
#ifdef TCP_CORK
    int v = on ? 1 : 0;
    (void)::setsockopt(tls->conn().socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
#endif
  }

  // The close handshake with a status and reason, within the limit.
  base::Status close(base::clockSource& clock, int code, const std::string& reason, base::duration limit) {
    auto [ctx, cancel] = base::context::withTimeout(base::context::background(clock), limit);
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    {
      base::mutexLock g(mu);
      if (!localClose) localClose = cr;
    }
    auto r = run(ctx, std::nullopt, [&](ioHandler h) { s.async_close(cr, [h](error_code ec) { h(ec, 0); }); });
    cancel();
    if (!r) return std::unexpected(r.error());
    return base::ok();
  }

  // On the I/O thread.
  void readNext() {
    if (readsStopped || !reads.onText) {
      readsEnded();
      return;
    }
    reading = true;
    readBuf.clear();
    s.async_read(readBuf, [this](error_code ec, size_t) {
      reading = false;
      if (ec) {
        if (!readsStopped) reads.onEnd(errorOf(ec));
        readsEnded();
        return;
      }
      auto d = readBuf.cdata();
      if (readsStopped) {
        readsEnded();
        return;
      }
      afterRead next = reads.onText(std::string_view(static_cast<const char*>(d.data()), d.size()));
      if (next == afterRead::batched) {
        batch.noteRead();
      } else if (!writer.writing()) {
        // A frame under way carries the acknowledgement of what was read.
        quickAck();
      }
      if (next != afterRead::wait) readNext();
    });
    batch.readStarted();
  }
  // After a batch: a frame under way carries the acknowledgement of what was read (the messages
  // answered at once, as acks are by the window's next observations), and a peer that waits for
  // nothing (the last acknowledgements of the observations in flight) needs it no sooner than the
  // next frame; only the rest need one of their own at once.
  void batchEnded() {
    if (readsStopped) return;
    if (reads.afterBatch() && !writer.writing()) quickAck();
  }
  void readsEnded() {
    readsStopped = true;
    {
      base::mutexLock g(mu);
      readsOver = true;
    }
    readsCV.notify_all();
  }

  // Drops the connection without a close handshake.
  void closeNow() {
    asio::post(tls->conn().context(), [this] { tls->conn().close(); });
  }

  base::Mutex mu;
  std::optional<websocket::close_reason> localClose GUARDED_BY(mu);
  bool readsOver GUARDED_BY(mu) = false;
  std::condition_variable readsCV;
  bool corked = false;  // on the I/O thread only
  // The reads' state, touched on the I/O thread only.
  readHandlers reads;
  beast::flat_buffer readBuf{kMaxWSRead};
  bool reading = false;
  bool readsStopped = false;
  std::unique_ptr<httpx::tlsConn> tls;
  websocket::stream<gatherLayer<httpx::tlsStream&>> s;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  frameWriter<websocket::stream<gatherLayer<httpx::tlsStream&>>> writer;
  // The end of the messages read together (on the I/O thread).
  readBatch<asio::io_context::executor_type> batch{tls->conn().context().get_executor(), [this] { batchEnded(); }};
  std::thread io;
};

namespace {

using namespace std::chrono_literals;

struct dialTarget {
  std::string hostPort;  // what is dialled
  std::string host;      // the Host of the upgrade request
  std::string path;
};

base::Result<dialTarget> wsTarget(const std::string& base) {
  // "wss://" + the base address without "https://" + "/agent/v1/ws".
  auto u = httpx::parseURL(base);
  if (!u) return std::unexpected(u.error());
  if (u->scheme != "https") return base::fail("centre address " + base::goQuote(base) + " is not https");
  dialTarget t;
  t.hostPort = httpx::joinHostPort(u->host, u->port.empty() ? "443" : u->port);
  t.host = u->authority();
  std::string p = u->path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  t.path = p + "/agent/v1/ws";
  return t;
}

base::Error dialTransport(const base::Error& cause) { return base::wrap("dial", httpx::transportError(cause)); }

// The dial and the upgrade: the connection, or the dial's error in the form the channel loop reads.
base::Result<std::shared_ptr<wsConn>> dialWS(Agent& a, const base::context& ctx, const wsTimings& t) {
  auto c = client(a);
  auto target = wsTarget(baseURL(a));
  if (!c) return std::unexpected(dialTransport(base::Error("no centre address in use")));
  if (!target) return std::unexpected(dialTransport(target.error()));
  auto [dctx, cancel] = base::context::withTimeout(ctx, t.dial);
  auto tls = httpx::dialPinned(dctx, *c, target->hostPort);
  if (!tls) {
    cancel();
    return std::unexpected(dialTransport(tls.error()));
  }
  std::shared_ptr<wsConn> conn;
  try {
    conn = std::make_shared<wsConn>(std::move(*tls), a.clock, t.write);
  } catch (const std::system_error& e) {
    cancel();
    return std::unexpected(dialTransport(base::Error(std::string("no thread for the connection: ") + e.what())));
  }
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  pmd.server_enable = false;
  // Context takeover both ways: the compression context is kept across the session's messages.
  pmd.client_no_context_takeover = false;
  pmd.server_no_context_takeover = false;
  pmd.msg_size_threshold = 64;
  // A fast level: observations are JSON of repeated names, which the kept context compresses
  // well already; level 8 (the library's) cost about 60 us of CPU a KiB for little more.
  pmd.compLevel = 3;
  conn->s.set_option(pmd);
  conn->s.read_message_max(kMaxWSRead);
  conn->s.auto_fragment(false);
  conn->s.text(true);
  // Only the headers of the handshake itself: the agent proves who it is through the signed hello.
  conn->s.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::sec_websocket_protocol, kWSSubprotocol);
  }));
  websocket::response_type res;
  res.result(0);  // stays 0 unless an HTTP answer came
  auto up = conn->run(dctx, std::nullopt, [&](ioHandler h) {
    conn->s.async_handshake(res, target->host, target->path, [h](error_code ec) { h(ec, 0); });
  });
  bool overdue = !up && dctx.done() && !ctx.done();
  cancel();
  if (overdue) {
    // An address that takes the connection and never finishes the upgrade is as good as down:
    // the channel loop moves on, and the status says why.
    auto limit = base::goDuration(t.dial);
    return std::unexpected(dialTransport(base::Error(
        fmt::format("the centre did not finish the WebSocket upgrade within {}", limit), httpx::errIOTimeout())));
  }
  if (!up) {
    if (res.result_int() != 0)
      return std::unexpected(
          base::Error(fmt::format("dial: HTTP {}: {}", res.result_int(), up.error().text()), up.error()));
    return std::unexpected(dialTransport(up.error()));
  }
  auto date = res.find(http::field::date);
  a.noteServerTime(date == res.end() ? std::nullopt : std::optional<std::string>(std::string(date->value())));
  return conn;
}

// The idle timer: restarted by every message; when it fires the session is marked idle and the
// connection dropped at once. An acknowledgement (they come by the thousand a second) only notes
// its time, and the timer, when due, waits again for what is left after the last note. Its
// callback holds the shared state, never the timer object, which may be gone.
class idleTimer {
 public:
  idleTimer(base::clockSource& clock, base::duration limit, std::function<void()> fire)
      : s_(std::make_shared<state>(clock, limit, std::move(fire))) {}
  idleTimer(const idleTimer&) = delete;
  idleTimer& operator=(const idleTimer&) = delete;
  ~idleTimer() { stop(); }
  void restart() {
    std::shared_ptr<base::timerHandle> old;
    {
      base::mutexLock g(s_->mu);
      note();
      if (s_->stopped) return;
      old = std::move(s_->t);
      arm(s_, s_->limit);
    }
    if (old) old->stop();
  }
  void note() { s_->last.store(s_->clock.now().time_since_epoch().count(), std::memory_order_relaxed); }
  void stop() {
    std::shared_ptr<base::timerHandle> t;
    {
      base::mutexLock g(s_->mu);
      s_->stopped = true;
      t = std::move(s_->t);
    }
    if (t) t->stop();
  }
  bool fired() const { return s_->fired.load(); }

 private:
  struct state {
    state(base::clockSource& c, base::duration l, std::function<void()> f) : clock(c), limit(l), fire(std::move(f)) {}
    base::Mutex mu;
    base::clockSource& clock;
    base::duration limit;
    std::function<void()> fire;
    std::atomic<base::duration::rep> last{0};
    std::atomic<bool> fired{false};
    std::shared_ptr<base::timerHandle> t GUARDED_BY(mu);
    bool stopped GUARDED_BY(mu) = false;
    uint64_t gen GUARDED_BY(mu) = 0;
  };
  // Each arming replaces the one before: a timer of an earlier arming that fires anyway does nothing.
  static void arm(const std::shared_ptr<state>& s, base::duration d) REQUIRES(s->mu) {
    uint64_t gen = ++s->gen;
    s->t = s->clock.after(d, [w = std::weak_ptr<state>(s), gen] {
      if (auto st = w.lock()) due(st, gen);
    });
  }
  static void due(const std::shared_ptr<state>& s, uint64_t gen) {
    {
      base::mutexLock g(s->mu);
      if (s->stopped || gen != s->gen) return;
      base::Time last{base::duration(s->last.load(std::memory_order_relaxed))};
      base::duration quiet = s->clock.now() - last;
      if (quiet < s->limit) {
        arm(s, s->limit - quiet);
        return;
      }
      s->t.reset();
    }
    s->fired.store(true);
    s->fire();
  }
  std::shared_ptr<state> s_;
};

message stamped(Agent& a, std::string t) {
  message m;
  m.T = std::move(t);
  m.TS = base::unixSeconds(a.clock.now());
  return m;
}

// The send window of one session and what moves it: acknowledgements, segment closes, the spool
// tick and the ack timeout. One thread runs it (in a session the connection's I/O thread, which
// reads the acknowledgements and writes the observations itself); only the ack deadline is read
// from the sender's thread, to know when to hand it the timeout.
class windowDriver {
 public:
  windowDriver(Agent& a, obsWindow::messageSender send)
      : spool_(a.chan.spool.get()),
        win_({&a.Log, spool_, &a.clock, [&a] { a.markSent(); }}, std::move(send)),
        seenCloses_(spool_ ? spool_->closes() : 0) {}

  base::Status fill() {
    if (!spool_ || ended_) return base::ok();
    // Taken before the read: every segment closed before it is there for the fill to read.
    seenCloses_ = spool_->closes();
    auto s = win_.fill();
    publish();
    return s;
  }
  void acked(const message& ack) {
    if (ended_) return;
    win_.onAck(ack);
    publish();
  }
  // Observations sent and not yet acknowledged.
  bool awaitingAcks() const { return !ended_ && win_.inFlightMsgs() > 0; }
  // A segment was closed since the last fill.
  bool closedSince() const { return spool_ && spool_->closes() != seenCloses_; }
  void enforce() {
    if (spool_ && !ended_) spool_->Enforce(&win_.inFlightSet());
  }
  // The rest of the spool tick: sending resumes once nothing is in flight, and the folder is
  // listed again.
  base::Status resume() {
    win_.resumeIfIdle();
    win_.listAgain();
    return fill();
  }
  void expire() {
    if (ended_) return;
    win_.expire();
    publish();
  }
  // The session is over: what is handed to the window later does nothing.
  void end() { ended_ = true; }
  std::optional<base::Time> deadline() const {
    auto d = deadline_.load(std::memory_order_relaxed);
    if (d == kNone) return std::nullopt;
    return base::Time(base::duration(d));
  }
  // Set while a fill handed to the window's thread has not started: closes meanwhile need no other.
  std::atomic<bool> fillHanded{false};

 private:
  static constexpr base::duration::rep kNone = std::numeric_limits<base::duration::rep>::min();
  void publish() {
    auto d = win_.ackDeadline();
    deadline_.store(d ? d->time_since_epoch().count() : kNone, std::memory_order_relaxed);
  }
  Buffer* spool_;
  obsWindow win_;
  uint64_t seenCloses_;
  bool ended_ = false;
  std::atomic<base::duration::rep> deadline_{kNone};
};

// Runs a step of the send window on the window's thread and returns once it ran.
using windowStep = std::function<void(const std::function<void()>&)>;

base::Status senderLoop(Agent& a, const base::context& ctx, const sendFn& send, ackQueue& acks,
                        base::duration metricsEvery, base::duration healthEvery, const wsTimings& t, windowDriver& win,
                        const windowStep* onWindow);

}  // namespace

base::Status sessionOutcome(Agent& a, const base::Error& first, bool idle, base::duration idleLimit) {
  if (first.is(errNodeInvalid())) return std::unexpected(first);
  if (idle) {
    base::Error e(errReadIdle().text() + " " + base::goDuration(idleLimit), errReadIdle());
    setChannel(a, "");
    a.setLastError("KYV-E-AGENT-CHANNEL-IDLE: " + e.text());
    a.Log.warn("websocket peer silent; session closed", {{"code", "KYV-E-AGENT-CHANNEL-IDLE"}, {"idle", idleLimit}});
    return std::unexpected(e);
  }
  if (first.is(errNormalClose())) return base::ok();
  return std::unexpected(first);
}

base::duration metricsInterval(Agent& a) {
  auto p = a.link.profile.load();
  if (p && p->metrics.interval_s >= 5) return base::clampedSeconds(p->metrics.interval_s, 5);
  return 10s;
}

base::duration segmentAge(Agent& a) {
  auto p = a.link.profile.load();
  if (p && p->kyv.flush_interval_s > 0) return base::clampedSeconds(p->kyv.flush_interval_s, 1);
  return 10s;
}

base::Status runWS(Agent& a, const base::context& ctx) { return runWS(a, ctx, wsTimings{}); }

base::Status runWS(Agent& a, const base::context& ctx, const wsTimings& t) {
  auto& ch = a.chan;
  auto& ls = a.link;
  auto dialled = dialWS(a, ctx, t);
  if (!dialled) return std::unexpected(dialled.error());
  std::shared_ptr<wsConn> conn = std::move(*dialled);

  // The session context ends the pinger, the sender and the short threads; the reader's reads end
  // only with the connection, so that the close handshake can still be read on the way out.
  auto [sctx, cancelSession] = base::context::withCancel(ctx);
  auto [readCtx, cancelReads] = base::context::withCancel(base::context::background(a.clock));
  threadSet threads;
  ackQueue acks(t.ackQueue);
  base::Queue<base::Error> errs(3);
  idleTimer idle(a.clock, t.idle, [conn] { conn->closeNow(); });
  bool live = false;
  bool closeCallSet = false;

  sendFn send = [&ch, conn, sctx = sctx](const message& m) -> base::Status {
    base::mutexLock g(ch.wsMu);
    std::string text = encodeMessage(m);
    ch.bytesOut.fetch_add(int64_t(text.size()));
    ch.msgsOut.fetch_add(1);
    return conn->write(sctx, text);
  };
  // The send window runs on the connection's I/O thread: the acknowledgements it reads there and
  // the closes the spool hands there move it, and the observations of one fill are queued there
  // without waiting for their writes. A write that fails later ends the session through errs (the
  // window ends with it, and the lines are sent again by the next session).
  auto win = std::make_shared<windowDriver>(a, [&ch, c = conn.get()](const std::vector<message>& ms) {
    std::vector<std::string> texts;
    texts.reserve(ms.size());
    int64_t n = 0;
    for (const auto& m : ms) {
      texts.push_back(encodeMessage(m));
      n += int64_t(texts.back().size());
    }
    ch.bytesOut.fetch_add(n);
    ch.msgsOut.fetch_add(int64_t(ms.size()));
    return c->queueHere(std::move(texts));
  });
  windowStep onWindow = [c = conn.get()](const std::function<void()>& fn) { c->onIO(fn); };
  conn->setWriteFailure([&errs](const base::Error& e) { errs.tryPush(e); });
  profileReport ack = [send](const std::string& result, const std::string& reason, int64_t version) {
    message m;
    m.T = "profile_ack";
    m.Body = ackBody(version, result, reason);
    (void)send(m);
  };
  // Work a message asks for that finds no thread is put off: the hourly refreshes and the next
  // re-sync do it later.
  auto shortThread = [&a, &threads](std::string_view what, std::function<void()> fn) {
    if (auto s = threads.start(std::move(fn)); !s)
      a.Log.warn("no thread for " + std::string(what), {{"err", s.error()}});
  };
  auto startFetch = [&a, &ack, &shortThread, sctx = sctx](int64_t version) {
    shortThread("the profile fetch", [&a, &ack, sctx, version] { fetchProfile(a, sctx, version, ack); });
  };

  // The centre's messages, read on the connection's I/O thread: acknowledgements go from there
  // straight to the sender; every other message to this thread, the reads waiting meanwhile.
  struct inbound {
    message m;
    std::string text;  // kept only for the messages that are read again whole
  };
  base::Queue<inbound> inbox(1);
  wsConn::readHandlers reads;
  reads.onEnd = [&errs](const base::Error& e) { errs.tryPush(e); };
  // The acknowledgements that arrived together are applied before the window is filled once, so
  // that the observations they make room for leave together. With no observation in flight after
  // it, no acknowledgement follows.
  reads.afterBatch = [&win] {
    // A write failure that this fill meets ends the session through errs already.
    (void)win->fill();
    return win->awaitingAcks();
  };
  reads.onText = [&](std::string_view text) -> wsConn::afterRead {
    // Control frames never get here: only the centre's messages keep the session alive.
    auto m = decodeMessage(text);
    if (m && m->T == "ack") {
      idle.note();
      if (!m->NeedFull.empty()) shortThread("a need-full request", [&a, keys = m->NeedFull] { a.obs->needFull(keys); });
      win->acked(*m);
      return wsConn::afterRead::batched;
    }
    idle.restart();
    if (!m) {
      errs.tryPush(m.error());
      return wsConn::afterRead::wait;
    }
    inbound in{std::move(*m), {}};
    if (in.m.T == "secret" || in.m.T == "reuse_key") in.text = std::string(text);
    (void)inbox.tryPush(std::move(in));
    return wsConn::afterRead::wait;
  };
  auto reader = [&, sctx = sctx, readCtx = readCtx] {
    for (;;) {
      auto in = inbox.pop(readCtx);
      if (!in) return;
      message* m = &in->m;
      if (m->T == "ping") {
        (void)send(stamped(a, "pong"));
      } else if (m->T == "plan") {
        shortThread("the plan notice", [&a, sctx] { a.plans->refreshPlan(sctx); });
      } else if (m->T == "task") {
        if (!m->Task.empty()) a.plans->onTask(sctx, m->Task);
      } else if (m->T == "error") {
        if (m->NodeInvalid) {
          errs.tryPush(errNodeInvalid());
          return;
        }
        a.Log.warn("server error", {{"code", m->Code}, {"message", m->Message}});
      } else if (m->T == "secret" || m->T == "reuse_key") {
        boost::system::error_code ec;
        auto v = boost::json::parse(in->text, ec);
        if (!ec && v.is_object()) {
          if (m->T == "secret")
            onSecretMessage(a, v.as_object());
          else
            onReuseKeyMessage(a, v.as_object());
        }
      } else if (m->T == "profile") {
        startFetch(m->Version);
      } else if (m->T == "task_cancel") {
        a.plans->cancelTask(m->TaskID);
      }
      conn->readOn();
    }
  };
  auto pinger = [&, sctx = sctx] {
    while (base::sleepCtx(sctx, t.ping)) {
      if (auto s = send(stamped(a, "ping")); !s) {
        errs.tryPush(s.error());
        return;
      }
    }
  };

  auto session = [&]() -> base::Status {
    std::string nodeKey;
    {
      base::mutexLock g(a.stateMu);
      nodeKey = a.state.nodeKey;
    }
    std::string deviceID;
    std::shared_ptr<devkey::Key> key;
    {
      base::mutexLock g(ls.devMu);
      if (ls.device) deviceID = ls.device->device_id;
      key = ls.key;
    }
    auto core = signedCore(deviceID, a.serverNow(), devkey::signerOf(key), boost::json::object{{"node_key", nodeKey}});
    if (!core) return std::unexpected(core.error());

    message h;
    h.T = "hello";
    h.Core = core->core;
    h.Signature = core->signature;
    h.Hello = hello(a);
    if (auto s = send(h); !s) return s;

    base::Result<message> welcome = [&]() -> base::Result<message> {
      auto text = conn->read(readCtx, t.welcome);
      if (!text) return std::unexpected(text.error());
      return decodeMessage(*text);
    }();
    if (!welcome) return base::fail("welcome", welcome.error());
    a.obs->maybeResync(10min);
    if (welcome->T == "error") {
      if (welcome->NodeInvalid) return std::unexpected(errNodeInvalid());
      return base::fail(fmt::format("server: {} {}", welcome->Code, welcome->Message));
    }

    setChannel(a, "websocket");
    a.markConnected();
    a.setLastError("");
    addressReached(a);
    {
      base::mutexLock g(ch.wsMu);
      ch.wsLive = conn;
    }
    live = true;
    std::vector<base::Field> f{{"profile_version", welcome->ProfileVersion}};
    for (auto& x : proxyAttr(a)) f.push_back(x);
    a.Log.log(base::Level::info, "websocket connected", f);

    if (welcome->Profile) {
      int64_t have;
      {
        base::mutexLock g(a.stateMu);
        have = a.state.profileVersion;
      }
      if (welcome->Profile->version != have) startFetch(welcome->Profile->version);
    }

    idle.restart();
    base::duration metricsEvery = metricsInterval(a);
    // A session without all three of its threads is no session: it ends, and the channel tries again.
    if (ch.spool) {
      // One fill handed over at a time: the closes that come before it starts are read by it.
      ch.spool->setCloseCall([conn, win] {
        if (!win->fillHanded.exchange(true))
          conn->post([win] {
            win->fillHanded = false;
            (void)win->fill();
          });
      });
      closeCallSet = true;
    }
    base::Status started = threads.start(reader);
    if (started) conn->startReads(reads);
    if (started) started = threads.start(pinger);
    if (started)
      started = threads.start([&, metricsEvery, sctx = sctx] {
        if (auto s = senderLoop(a, sctx, send, acks, metricsEvery, t.health, t, *win, &onWindow); !s)
          errs.tryPush(s.error());
      });
    if (!started) return base::fail("websocket session: no thread", started.error());

    auto first = errs.pop(ctx);
    if (!first) return base::ok();
    return sessionOutcome(a, *first, idle.fired(), t.idle);
  };

  base::Status result = session();
  idle.stop();
  // The window sends nothing more: the close handshake follows the last observation queued, and a
  // fill handed over by a later close finds the window ended.
  conn->onIO([&win] { win->end(); });
  if (live) {
    base::mutexLock g(ch.wsMu);
    if (ch.wsLive == conn) ch.wsLive.reset();
  }
  (void)conn->close(a.clock, 1000, "bye", t.write);
  cancelSession();
  conn->endReads();
  cancelReads();
  threads.joinAll();
  if (closeCallSet) ch.spool->setCloseCall(nullptr);
  return result;
}

void dropChannel(Agent& a) {
  auto& ch = a.chan;
  std::shared_ptr<wsConn> c;
  {
    base::mutexLock g(ch.wsMu);
    c = ch.wsLive;
  }
  if (!c) return;
  (void)c->close(a.clock, 1001, "switching address", wsTimings{}.write);
}

namespace {

// The sender's loop. With onWindow the window runs on another thread (the connection's I/O
// thread, which also hands it the acknowledgements and the closes): this loop only hands it the
// spool tick and the ack timeout. Without, the window runs here, woken by acks and closes.
base::Status senderLoop(Agent& a, const base::context& ctx, const sendFn& send, ackQueue& acks,
                        base::duration metricsEvery, base::duration healthEvery, const wsTimings& t, windowDriver& win,
                        const windowStep* onWindow) {
  auto& ch = a.chan;
  base::clockSource& clock = a.clock;
  auto inWindow = [&](const std::function<void()>& fn) {
    if (onWindow)
      (*onWindow)(fn);
    else
      fn();
  };
  ch.outbox.setWake(acks.wake);
  // A segment closed while the window has room goes out at once, not on the next tick.
  if (ch.spool && !onWindow) ch.spool->setCloseWake(acks.wake);
  struct unhook {
    ackOutbox& o;
    Buffer* spool;
    ~unhook() {
      o.setWake(nullptr);
      if (spool) spool->setCloseWake(nullptr);
    }
  } unhooked{ch.outbox, onWindow ? nullptr : ch.spool.get()};

  base::Time now = clock.now();
  base::Time nextTick = now + t.spoolTick, nextHealth = now + healthEvery, nextMetrics = now + metricsEvery;

  while (!ctx.done()) {
    if (auto m = ch.outbox.tryPop()) {
      if (auto s = send(*m); !s) {
        ch.outbox.enqueue(std::move(*m));
        return s;
      }
      continue;
    }
    if (!onWindow) {
      if (auto ack = acks.q.tryPop()) {
        win.acked(*ack);
        while (auto more = acks.q.tryPop()) win.acked(*more);
        if (auto s = win.fill(); !s) return s;
        continue;
      }
      if (win.closedSince()) {
        if (auto s = win.fill(); !s) return s;
        continue;
      }
    }
    now = clock.now();
    if (now >= nextTick) {
      nextTick = now + t.spoolTick;
      if (ch.spool) {
        ch.spool->Flush(segmentAge(a));
        inWindow([&] { win.enforce(); });
        a.obs->reportDrops();
        base::Status filled = base::ok();
        inWindow([&] { filled = win.resume(); });
        if (!filled) return filled;
      }
      continue;
    }
    if (auto due = win.deadline(); due && now >= *due) {
      inWindow([&] { win.expire(); });
      continue;
    }
    if (now >= nextHealth) {
      nextHealth = now + healthEvery;
      message h = stamped(a, "health");
      h.Body = healthBody(a);
      if (auto s = send(h); !s) return s;
      a.obs->maybeResync(1h);
      if (auto c = ch.cap.capabilitiesMessage(
              clock.now(), [&a] { return currentCapabilities(a); }, a.Log))
        if (auto s = send(*c); !s) return s;
      continue;
    }
    if (now >= nextMetrics) {
      nextMetrics = now + metricsEvery;
      if (auto doc = metricsNow(a)) {
        message m = stamped(a, "metrics");
        m.Body = std::move(*doc);
        if (auto s = send(m); !s) return s;
      }
      continue;
    }
    base::Time next = std::min({nextTick, nextHealth, nextMetrics});
    if (auto due = win.deadline()) next = std::min(next, *due);
    acks.wake->wait(ctx, std::max(next - now, base::duration::zero()));
  }
  return base::ok();
}

}  // namespace

base::Status runSender(Agent& a, const base::context& ctx, const sendFn& send, ackQueue& acks,
                       base::duration metricsEvery, base::duration healthEvery, const wsTimings& t) {
  windowDriver win(a, [&send](const std::vector<message>& ms) -> base::Status {
    for (const auto& m : ms)
      if (auto s = send(m); !s) return s;
    return base::ok();
  });
  return senderLoop(a, ctx, send, acks, metricsEvery, healthEvery, t, win, nullptr);
}

}  // namespace halvarine::agent
