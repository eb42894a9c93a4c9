// The send window of one WebSocket session: how many spooled lines go out ahead of their
// acknowledgements, what an acknowledgement with an error does, and when a segment has been
// delivered and may be deleted. One thread (the session's sender) owns it; it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/link/message.h"
#include "internal/agent/spool/spool.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace halvarine::agent {

inline constexpr int kWindowMsgs = 16;
inline constexpr int64_t kWindowBytes = 4'194'304;
inline constexpr int kWindowRefillSlots = 4;
inline constexpr base::duration kAckTimeout = std::chrono::seconds(30);
inline constexpr base::duration kSpoolTick = std::chrono::seconds(2);

// What the window needs of the agent: its logger, spool, clock and last-sent mark.
struct windowHost {
  base::logger* log;
  Buffer* spool;
  base::clockSource* clock;
  std::function<void()> markSent;
};

class obsWindow {
 public:
  // Writes the messages given, in their order, on the session: all of them or a failure.
  using messageSender = std::function<base::Status(const std::vector<message>&)>;
  obsWindow(windowHost a, messageSender send) : a(std::move(a)), send(std::move(send)) {}

  base::Status fill();
  bool read();
  void onAck(const message& ack);
  void retire();
  void expire();

  // The sender's spool tick: resumes sending once nothing is in flight.
  void resumeIfIdle() {
    if (stopped && msgs.empty()) stopped = false;
  }
  // Also on the tick: the next read lists the folder even when the spool closed nothing since the
  // last, so that a segment put there from elsewhere is found. Between ticks a read takes the
  // segments the spool knows of (those it listed and those it closed since) without listing.
  void listAgain() {
    readAll = false;
    relist = true;
  }
  // When the acknowledgement timer is due: the oldest message's send time plus 30 s.
  std::optional<base::Time> ackDeadline() const {
    if (msgs.empty()) return std::nullopt;
    return msgs.front().sent + kAckTimeout;
  }
  const pathSet& inFlightSet() const { return inFlight; }
  size_t inFlightMsgs() const { return msgs.size(); }
  int64_t inFlightBytes() const { return bytes; }
  bool isStopped() const { return stopped; }

 private:
  struct windowFile {
    Segment seg;
    size_t next = 0;
    int open = 0;
    int rejected = 0;
    bool failed = false;
  };
  struct inflightMsg {
    std::string id;
    std::shared_ptr<windowFile> file;
    int64_t size = 0;
    base::Time sent;
  };

  windowHost a;
  messageSender send;
  std::list<std::shared_ptr<windowFile>> files;
  pathSet inFlight;
  std::list<inflightMsg> msgs;
  int64_t bytes = 0;
  bool stopped = false;
  // The last read took every segment the spool held outside the window, and the spool had closed
  // readCloses segments by then; while both hold and no segment left the window undeleted, a
  // read would find nothing, and the folder is not listed.
  bool readAll = false;
  uint64_t readCloses = 0;
  bool relist = true;
};

}  // namespace halvarine::agent
