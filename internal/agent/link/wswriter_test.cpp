#include "internal/agent/link/wswriter.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace halvarine::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using httpx::error_code;

// The transport under the writer: a beast test stream whose writes are counted, one of which may
// fail, and which may hold a write until it is closed or let go.
class faultLayer {
 public:
  using executor_type = beast::test::stream::executor_type;
  explicit faultLayer(beast::test::stream& next) : next_(next) {}
  executor_type get_executor() { return next_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto h, const ConstBuffers& bufs) {
          ++writes;
          written.push_back(asio::buffer_size(bufs));
          if (writes == failAt) {
            asio::post(get_executor(), asio::append(std::move(h), error_code(asio::error::broken_pipe), size_t{0}));
            return;
          }
          if (stall) {
            stalled = [this, bufs, h = std::move(h)](error_code ec) mutable {
              if (ec) {
                asio::post(get_executor(), asio::append(std::move(h), ec, size_t{0}));
                return;
              }
              next_.async_write_some(bufs, std::move(h));
            };
            return;
          }
          next_.async_write_some(bufs, std::move(h));
        },
        token, b);
  }
  void letGo() {
    stall = false;
    if (auto s = std::move(stalled)) s(error_code{});
  }
  void close() {
    next_.close();
    if (auto s = std::move(stalled)) s(asio::error::operation_aborted);
  }
  friend void beast_close_socket(faultLayer& l) { l.close(); }

  int writes = 0;
  int failAt = 0;  // 1-based; 0: none fails
  bool stall = false;
  std::vector<size_t> written;  // bytes handed to each write

 private:
  beast::test::stream& next_;
  std::move_only_function<void(error_code)> stalled;
};

template <class Handler>
void async_teardown(beast::role_type, faultLayer& l, Handler&& h) {
  l.close();
  asio::post(l.get_executor(), asio::append(std::forward<Handler>(h), error_code{}));
}
inline void teardown(beast::role_type, faultLayer& l, error_code& ec) {
  l.close();
  ec = {};
}

using clientWS = websocket::stream<gatherLayer<faultLayer&>>;

// A client WebSocket over the fault layer with its writer, and the peer's end that reads.
struct rig {
  explicit rig(bool deflate) {
    near.connect(far);
    if (deflate) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      pmd.server_enable = true;
      pmd.msg_size_threshold = 64;
      ws.set_option(pmd);
      peer.set_option(pmd);
    }
    ws.auto_fragment(false);
    peer.read_message_max(1 << 22);
    error_code hs, acc;
    ws.async_handshake("centre", "/agent/v1/ws", [&](error_code ec) { hs = ec; });
    peer.async_accept([&](error_code ec) { acc = ec; });
    ioc.run();
    ioc.restart();
    EXPECT_FALSE(hs) << hs.message();
    EXPECT_FALSE(acc) << acc.message();
    layer.writes = 0;
    layer.written.clear();
  }
  ~rig() {
    writer.stop();
    ioc.poll();
  }
  void settle() {
    ioc.poll();
    ioc.restart();
  }
  // What the peer reads, message by message, until nothing more is there.
  std::vector<std::string> peerReads() {
    std::vector<std::string> out;
    for (;;) {
      beast::flat_buffer b;
      bool done = false;
      error_code got;
      peer.async_read(b, [&](error_code ec, size_t) {
        done = true;
        got = ec;
      });
      settle();
      if (!done) {
        far.close();  // ends the read left waiting
        settle();
        return out;
      }
      if (got) return out;
      out.push_back(beast::buffers_to_string(b.data()));
    }
  }

  asio::io_context ioc;
  beast::test::stream near{ioc}, far{ioc};
  faultLayer layer{near};
  clientWS ws{layer};
  websocket::stream<beast::test::stream&> peer{far};
  base::fakeClock clock{base::Time(std::chrono::seconds(1'700'000'000))};
  std::vector<bool> corks;
  int drops = 0;
  frameWriter<clientWS> writer{
      ws,
      clock,
      15s,
      {[this] {
         ++drops;
         layer.close();
       },
       [this](bool on) { corks.push_back(on); }, [](const error_code& ec) { return httpx::ioError(ec); }}};
};

std::string frameText(size_t frame, size_t size) {
  std::string t = "{\"t\":\"observation\",\"id\":\"" + std::to_string(frame) + "\",\"body\":\"";
  t.resize(std::max(size, t.size() + 2) - 2, char('a' + frame % 26));
  return t + "\"}";
}

struct writerCase {
  const char* name;
  bool deflate;
  // Runs of frames (their sizes); a run is queued at one moment, after the run before it was
  // written, or while it is being written when `during` is set.
  struct run {
    std::vector<size_t> sizes;
    bool during = false;
  };
  std::vector<run> runs;
  int failAt;                     // the transport write that fails (1-based), 0 none
  int wantWrites;                 // transport writes made
  std::vector<bool> wantWritten;  // per frame: its done handler saw it written
  size_t wantRead;                // frames the peer reads (the first ones, in order)
};

TEST(FrameWriter, FramesQueuedTogetherLeaveInOneWriteAndEachHandlerHearsItsOwnOutcome) {
  const std::vector<writerCase> cases = {
      {"a run of three goes in one write", false, {{{900, 1024, 700}}}, 0, 1, {true, true, true}, 3},
      {"the same with deflate", true, {{{900, 1024, 700}}}, 0, 1, {true, true, true}, 3},
      {"runs one after the other go one write each",
       false,
       {{{1024}}, {{1024}}, {{1024, 1024}}},
       0,
       3,
       {true, true, true, true},
       4},
      {"frames queued during a write go together in the next",
       false,
       {{{1024}}, {{1024, 1024}, true}, {{1024}, true}},
       0,
       2,
       {true, true, true, true},
       4},
      {"a run past the bound is cut at it",
       false,
       {{std::vector<size_t>(20, 4000)}},
       0,
       2,
       std::vector<bool>(20, true),
       20},
      {"a failed write fails every frame it held and every one after",
       false,
       {{{1024, 1024, 1024}}},
       1,
       1,
       {false, false, false},
       0},
      {"a failure after a written run leaves that run written",
       false,
       {{{1024, 1024}}, {{1024, 1024}}, {{1024}}},
       2,
       2,
       {true, true, false, false, false},
       2},
      {"a failure midway through a run past the bound",
       false,
       {{std::vector<size_t>(20, 4000)}},
       2,
       2,
       [] {
         std::vector<bool> w(20, true);
         std::fill(w.begin() + 16, w.end(), false);
         return w;
       }(),
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r(c.deflate);
    r.layer.failAt = c.failAt;
    std::vector<std::string> texts;
    std::vector<std::optional<bool>> outcome;
    int failures = 0;
    r.writer.onFailure([&](const base::Error&) { ++failures; });
    size_t largest = 0;
    for (size_t k = 0; k < c.runs.size(); ++k) {
      // A run is queued from one handler of the I/O thread, as a fill queues its observations.
      for (size_t size : c.runs[k].sizes) {
        size_t i = texts.size();
        texts.push_back(frameText(i, size));
        largest = std::max(largest, size);
        outcome.emplace_back();
        r.writer.queue(texts.back(), [&outcome, i](error_code ec, size_t) { outcome[i] = !ec; });
      }
      // The next run comes while this one's write is under way: the transport holds it meanwhile.
      bool nextDuring = k + 1 < c.runs.size() && c.runs[k + 1].during;
      if (nextDuring)
        r.layer.stall = true;
      else
        r.layer.letGo();
      r.settle();
    }
    EXPECT_EQ(r.layer.writes, c.wantWrites);
    ASSERT_EQ(outcome.size(), c.wantWritten.size());
    for (size_t i = 0; i < outcome.size(); ++i) {
      ASSERT_TRUE(outcome[i].has_value()) << "frame " << i << " never heard of";
      EXPECT_EQ(*outcome[i], c.wantWritten[i]) << "frame " << i;
    }
    bool failed = c.failAt > 0;
    EXPECT_EQ(failures, failed ? 1 : 0);
    EXPECT_EQ(r.writer.failure().has_value(), failed);
    if (failed) {
      // After the failure a frame fails at once and is never written.
      std::optional<bool> late;
      int writes = r.layer.writes;
      r.writer.queue("{}", [&](error_code ec, size_t) { late = !ec; });
      r.writer.queue(std::vector<std::string>{"{}"});
      r.settle();
      EXPECT_EQ(late, std::optional<bool>(false));
      EXPECT_EQ(r.layer.writes, writes);
    }
    // No write passes the bound unless one frame alone does.
    for (size_t w : r.layer.written) EXPECT_LE(w, std::max(kGatherBytes, largest + kFrameHead));
    auto got = r.peerReads();
    ASSERT_EQ(got.size(), c.wantRead);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], texts[i]) << "frame " << i;
    // The socket is never left corked.
    if (!r.corks.empty()) {
      EXPECT_FALSE(r.corks.back());
    }
  }
}

// A write that stalls: within the limit it is only waited for; past it the connection is dropped
// and every frame waiting fails with the time-out.
TEST(FrameWriter, AWriteStalledPastItsLimitDropsTheConnection) {
  struct stallCase {
    const char* name;
    std::vector<base::duration> steps;  // the clock moves by each while the write stalls
    bool timesOut;
  };
  const std::vector<stallCase> cases = {
      {"let go within the limit", {5s, 9s}, false},
      {"past the limit at once", {16s}, true},
      {"past the limit in steps", {10s, 4s, 2s}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig r(false);
    r.layer.stall = true;
    std::vector<std::optional<base::Error>> errs(3);
    std::vector<bool> heard(3);
    for (size_t i = 0; i < 3; ++i)
      r.writer.queue(frameText(i, 512), [&, i](error_code ec, size_t) {
        heard[i] = true;
        if (ec) errs[i] = base::Error(ec.message());
      });
    r.settle();
    for (auto d : c.steps) {
      r.clock.advance(d);
      r.settle();
    }
    EXPECT_EQ(r.drops > 0, c.timesOut);
    if (!c.timesOut) {
      for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(heard[i]) << "frame " << i << " told before its write ended";
      r.layer.letGo();
      r.settle();
    }
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(heard[i]) << "frame " << i;
      EXPECT_EQ(errs[i].has_value(), c.timesOut) << "frame " << i;
    }
    auto f = r.writer.failure();
    EXPECT_EQ(f.has_value(), c.timesOut);
    if (f) {
      EXPECT_TRUE(f->is(httpx::errIOTimeout())) << f->text();
    }
    EXPECT_EQ(r.peerReads().size(), c.timesOut ? 0u : 3u);
  }
}

}  // namespace
}  // namespace halvarine::agent
