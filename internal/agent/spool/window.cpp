/*
 * Sends spooled lines as messages and tracks them until they are acknowledged. fill() takes lines
 * from the loaded segments and calls read() when those run out; onAck() settles one message and
 * lets retire() release segments with nothing open. A segment reaches delivered() only after its
 * last line is settled with no storage failure; otherwise it leaves the window undeleted and can
 * be read again. A storage failure or an ack timeout sets stopped, which holds fill() back until
 * resumeIfIdle() finds no messages in flight.
 */
#include "internal/agent/spool/window.h"

#include <unistd.h>

#include <algorithm>

#include "internal/base/text.h"

namespace halvarine::agent {

base::Status obsWindow::fill() {
  if (stopped) return base::ok();
  // The messages of one fill leave in one write of the session; they are recorded as they are
  // built (the byte budget and the next read count them) and taken back when that write fails.
  std::vector<message> batch;
  while (int(msgs.size()) < kWindowMsgs) {
    std::shared_ptr<windowFile> f;
    for (;;) {
      for (auto& cand : files)
        if (cand->next < cand->seg.Lines.size()) {
          f = cand;
          break;
        }
      if (f || !read()) break;
    }
    if (!f) break;
    const std::string& line = f->seg.Lines[f->next];
    int64_t len = int64_t(line.size());
    // A line over the whole budget still goes out when nothing is in flight, or it would block the
    // spool for good. Otherwise 4,000,000 bytes in flight plus a 200,000-byte line exceeds
    // 4,194,304, and the line waits.
    if (!msgs.empty() && bytes + len > kWindowBytes) break;
    message& m = batch.emplace_back();
    m.T = "observation";
    m.ID = newID();
    base::Time now = a.clock->now();
    m.TS = base::unixSeconds(now);
    m.Body = line;
    f->next++;
    f->open++;
    msgs.push_back({m.ID, f, len, now});
    bytes += len;
  }
  if (batch.empty()) return base::ok();
  if (auto s = send(batch); !s) {
    // The batch is exactly the tail of msgs, so popping from the back rewinds each file's next to
    // its first unsent line.
    for (size_t i = 0; i < batch.size(); ++i) {
      inflightMsg& last = msgs.back();
      last.file->next--;
      last.file->open--;
      bytes -= last.size;
      msgs.pop_back();
    }
    return s;
  }
  return base::ok();
}

bool obsWindow::read() {
  int n = kWindowMsgs - int(msgs.size());
  int64_t budget = kWindowBytes - bytes;
  // With 13 messages in flight only 3 slots are free and no read happens; at 12 the 4 free slots
  // allow one.
  if (!msgs.empty() && (n < kWindowRefillSlots || budget <= 0)) return false;
  // Taken before the listing: a segment closed while it runs makes the next read list again.
  uint64_t closes = a.spool->closes();
  if (readAll && closes == readCloses) return false;
  nextResult r = relist ? a.spool->NextN(n, budget, &inFlight) : a.spool->nextKnown(n, budget, &inFlight);
  relist = false;
  readAll = !r.err && !r.left;
  readCloses = closes;
  if (r.err) a.log->warn("spool read failed", {{"err", *r.err}});
  for (auto& seg : r.segs) {
    if (seg.Skipped > 0)
      a.log->warn("spool segment had malformed or oversized lines; skipped",
                  {{"kind", seg.Kind}, {"skipped", seg.Skipped}});
    // Must precede the move below, which may leave seg.Path empty.
    inFlight.insert(seg.Path);
    auto f = std::make_shared<windowFile>();
    f->seg = std::move(seg);
    files.push_back(std::move(f));
  }
  return !r.segs.empty();
}

void obsWindow::onAck(const message& ack) {
  auto it = std::find_if(msgs.begin(), msgs.end(), [&](const inflightMsg& m) { return m.id == ack.ID; });
  // An ack can arrive after expire() has forgotten its message; it changes nothing.
  if (it == msgs.end()) return;
  std::shared_ptr<windowFile> f = it->file;
  bytes -= it->size;
  f->open--;
  msgs.erase(it);
  if (!ack.Error.empty()) {
    if (ack.Error == "invalid") {
      f->rejected++;
      a.log->warn("observation rejected as invalid by the collector; dropped", {{"id", ack.ID}, {"kind", f->seg.Kind}});
    } else {
      // One such line keeps the whole segment, including lines already acknowledged.
      f->failed = true;
      if (!stopped)
        a.log->warn("collector could not store an observation; sending stops, the spool keeps it",
                    {{"error", ack.Error}, {"kind", f->seg.Kind}});
      stopped = true;
    }
  }
  retire();
}

void obsWindow::retire() {
  for (auto it = files.begin(); it != files.end();) {
    windowFile& f = **it;
    if (f.open > 0) {
      ++it;
      continue;
    }
    if (f.next == f.seg.Lines.size() && !f.failed) {
      if (f.rejected > 0)
        a.log->warn("segment dropped: collector rejected messages as invalid",
                    {{"kind", f.seg.Kind}, {"rejected", f.rejected}});
      a.spool->delivered(f.seg);
      if (a.markSent) a.markSent();
    } else if (!f.failed && !stopped) {
      ++it;
      continue;
    } else {
      readAll = false;  // it stays in the spool, to be read again
    }
    inFlight.erase(f.seg.Path);
    it = files.erase(it);
  }
}

void obsWindow::expire() {
  if (msgs.empty() || a.clock->now() < msgs.front().sent + kAckTimeout) return;
  a.log->warn("ack timeout; observations kept in the spool", {{"in_flight", int64_t(msgs.size())}});
  msgs.clear();
  bytes = 0;
  // Dropped without delivered(), so the spool still holds these segments.
  files.clear();
  inFlight = pathSet();
  readAll = false;
  stopped = true;
}

}  // namespace halvarine::agent
