#include "internal/agent/link/readbatch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <vector>

namespace halvarine::agent {
namespace {

namespace asio = boost::asio;

// Reads as a connection makes them: a read whose message has arrived completes through the
// context's queue, one that finds none waits until the next message arrives.
struct reader {
  asio::io_context ioc;
  std::deque<int> arrived;
  bool waiting = false;
  std::vector<int> handled;
  std::vector<size_t> batchEnds;  // messages handled when each batch ended
  readBatch<asio::io_context::executor_type> batch{ioc.get_executor(), [this] { batchEnds.push_back(handled.size()); }};

  void readNext() {
    if (arrived.empty()) {
      waiting = true;
    } else {
      complete();
    }
    batch.readStarted();
  }
  void complete() {
    asio::post(ioc, [this] {
      handled.push_back(arrived.front());
      arrived.pop_front();
      batch.noteRead();
      readNext();
    });
  }
  void arrive(int n) {
    for (int i = 0; i < n; ++i) arrived.push_back(int(handled.size() + arrived.size()));
    if (waiting) {
      waiting = false;
      complete();
    }
  }
};

TEST(ReadBatch, EndsOnceAfterTheLastMessageThatArrivedTogether) {
  struct batchCase {
    const char* name;
    std::vector<int> arrivals;  // messages arriving together, each group once the reads wait
    std::vector<size_t> wantEnds;
  };
  const std::vector<batchCase> cases = {
      {"one at a time", {1, 1, 1}, {1, 2, 3}},
      {"sixteen together", {16}, {16}},
      {"groups of several", {3, 1, 5}, {3, 4, 9}},
      {"two together", {2, 2}, {2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader r;
    r.readNext();
    r.ioc.poll();
    EXPECT_TRUE(r.batchEnds.empty()) << "a batch ended before anything was read";
    for (int n : c.arrivals) {
      r.ioc.restart();
      r.arrive(n);
      r.ioc.poll();
      EXPECT_TRUE(r.waiting);
    }
    EXPECT_EQ(r.batchEnds, c.wantEnds);
    ASSERT_EQ(r.handled.size(), c.wantEnds.empty() ? 0 : c.wantEnds.back());
    for (size_t i = 0; i < r.handled.size(); ++i) EXPECT_EQ(r.handled[i], int(i));
  }
}

TEST(ReadBatch, StoppedEndsNothing) {
  reader r;
  r.readNext();
  r.arrive(3);
  r.batch.stop();
  r.ioc.poll();
  EXPECT_EQ(r.handled.size(), 3u);
  EXPECT_TRUE(r.batchEnds.empty());
}

}  // namespace
}  // namespace halvarine::agent
