// The end of the messages a connection's reads brought together: the reads run one after the
// other on the I/O thread, and what follows a batch of them (the send window's fill after its
// acknowledgements) runs once, after the last message that had arrived.
#pragma once

#include <boost/asio/post.hpp>
#include <cstdint>
#include <functional>
#include <utility>

namespace halvarine::agent {

// A read whose message is already there (it came with the one before) completes through the I/O
// context's queue without waiting for the socket. The batch's end is posted after the next read
// is started, so such a read runs first; a batch end overtaken by reads looks again after them,
// and so it runs only once a read waits for the peer. Everything runs on the I/O thread.
template <class Executor>
class readBatch {
 public:
  readBatch(Executor ex, std::function<void()> atEnd) : ex_(std::move(ex)), atEnd_(std::move(atEnd)) {}

  // A message of the batch was read.
  void noteRead() { ++reads_; }
  // The next read was started.
  void readStarted() {
    if (reads_ > 0 && !posted_) post();
  }
  // No batch ends any more (a batch end under way does nothing).
  void stop() { stopped_ = true; }

 private:
  void post() {
    posted_ = true;
    seen_ = reads_;
    boost::asio::post(ex_, [this] {
      posted_ = false;
      if (stopped_) return;
      if (reads_ != seen_) {
        post();
        return;
      }
      reads_ = 0;
      atEnd_();
    });
  }

  Executor ex_;
  std::function<void()> atEnd_;
  uint64_t reads_ = 0;  // messages read since the last batch ended
  uint64_t seen_ = 0;   // ... when its end was posted
  bool posted_ = false;
  bool stopped_ = false;
};

}  // namespace halvarine::agent
