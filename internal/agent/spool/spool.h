// The on-disk spool: every outgoing observation line is first written to a segment file here,
// so nothing read from the host is lost while the channel is down or the agent restarts, and
// the loss ledger remembers what the size bound had to delete.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

inline constexpr std::string_view kKindObs = "obs", kKindTask = "task";
inline constexpr std::string_view kLedgerName = "queue-loss.ledger", kLedgerTmpName = "queue-loss.ledger.tmp";
inline constexpr int64_t kSpoolDefaultMaxMB = 256;
inline constexpr int64_t kSpoolLineMax = 2'097'152;    // content bytes of the longest line kept
inline constexpr int64_t kSpoolKeptBytes = 4'194'304;  // lines of closed segments kept in memory
// Files of delivered segments kept for the next segments, in the folder "spare" of the spool: a new
// file per observation costs the file system far more than reusing one, and writing over a small
// file's old lines far less than emptying it first (which frees its blocks, and allocates them
// again). A larger file is emptied, so the spares hold at most kSpareFiles x kSpareKeptBytes.
inline constexpr std::string_view kSpareFolder = "spare";
inline constexpr size_t kSpareFiles = 64;
inline constexpr int64_t kSpareKeptBytes = 16'384;

// The descriptor of a segment's file, held from the segment's close to its delivery so that the
// file becomes a spare without being opened again; closed with the last copy of its Segment. A
// segment written over a spare keeps the spare's name as well (a second link in the spare folder),
// so that on delivery it becomes a spare again by losing its name in the spool alone; that name
// goes with the last copy too.
class segmentFile {
 public:
  segmentFile(int fd, std::string spare) : fd_(fd), spare_(std::move(spare)) {}
  ~segmentFile();
  segmentFile(const segmentFile&) = delete;
  segmentFile& operator=(const segmentFile&) = delete;
  // The descriptor and the spare's name (empty when there is none), now the caller's; -1 when
  // taken already.
  std::pair<int, std::string> take() { return {std::exchange(fd_, -1), std::exchange(spare_, {})}; }

 private:
  int fd_;
  std::string spare_;
};

// One closed segment as read for sending; the caller owns it.
struct Segment {
  std::string Path;
  std::string Kind;
  std::vector<std::string> Lines;
  int Skipped = 0;
  // The file as this spool closed it, when it still holds it (a segment it closed lately).
  std::shared_ptr<segmentFile> file;
};

// The ledger entry of one spool kind.
struct Drop {
  std::string Kind;
  int64_t Lines = 0;
  int64_t Bytes = 0;
  base::Time From = base::Time::min();
  base::Time To = base::Time::min();
  bool operator==(const Drop&) const = default;
};

struct spoolStats {
  int64_t bytes = 0;
  int segments = 0;
  int64_t dropped = 0;
};

struct nextResult {
  std::vector<Segment> segs;
  std::optional<base::Error> err;
  // Segments were left for want of room (n or the budget): another call may find more.
  bool left = false;
};

using pathSet = std::set<std::string>;

// Seams for the system calls whose failures tests must provoke; empty members use the real ones.
struct spoolFaults {
  std::function<int(int fd)> fsync;
  std::function<int(const char* from, const char* to)> rename;
  std::function<bool()> failWrite;              // true: the next line write fails with EIO
  std::function<int(const char* path)> unlink;  // the removal of a trimmed segment
};

class Buffer {
 public:
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void SetMax(int64_t maxMB);
  int64_t Max();
  int64_t BlockBytes() const { return blockB_; }
  // Writes one line (JSON text without its line end) to the open segment of kind. A confirmed
  // line has reached the kernel, so it survives the process being killed.
  base::Status Append(std::string_view kind, std::string_view line);
  base::Status CloseKind(std::string_view kind);
  // Append and CloseKind in one, with the flush shared: the line goes into the kind's open
  // segment, and the call returns once a close covered it (in a closed segment, flushed), which
  // one caller does for all the lines of that segment while the others wait. line is a JSON
  // text this process made: the sender takes it from memory instead of reading it back.
  base::Status appendClosed(std::string_view kind, std::string_view line);
  void Flush(base::duration age);
  nextResult NextN(int n, int64_t budget, const pathSet* inFlight);
  // NextN over the closed segments this spool knows of, without listing the folder: those the last
  // listing found, with the segments it closed since and less those it deleted. A segment put in
  // the folder from elsewhere is found by the next listing (NextN, Enforce); before any, it lists.
  nextResult nextKnown(int n, int64_t budget, const pathSet* inFlight);
  // Rung after each segment this spool closes, so that a waiting sender takes it at once rather
  // than on its next tick; none: nobody is told.
  void setCloseWake(std::shared_ptr<base::wakeSignal> s) { closeWake_.store(std::move(s)); }
  // Called after each segment this spool closes, with the spool's lock held: it only hands the
  // news on (a post to the thread that sends); none: nobody is called.
  void setCloseCall(std::function<void()> f) {
    closeCall_.store(f ? std::make_shared<const std::function<void()>>(std::move(f)) : nullptr);
  }
  // The segments this spool has closed so far: a reader that saw this number has seen them all.
  uint64_t closes() const { return closes_.load(); }
  void Enforce(const pathSet* inFlight);
  // A closed segment whose lines were all delivered goes: its file, emptied, becomes a spare for a
  // next open segment, or is removed when enough spares are kept.
  void delivered(const std::string& path);
  // The same for a segment as read, through the file it holds when it holds one. A segment read
  // goes this way: while it holds a file written over a spare, that file has two names, and
  // delivered by its path it would be taken for one linked elsewhere and not reused.
  void delivered(Segment& seg);
  // Spare files held, closed segments' files held open, and lines in the open segment of kind (tests).
  size_t spares();
  size_t heldFiles();
  int openLines(std::string_view kind);
  std::vector<Drop> TakeDrops();
  // Puts taken entries back into the ledger (a loss report that could not be stored).
  void putBackDrops(const std::vector<Drop>& drops);
  spoolStats Stats();
  // Names in the spool that looked like segments but were not regular files, removed unread.
  int64_t notSegments();
  // Why the loss ledger found at start was not taken in; empty when it was (or was absent).
  std::string ledgerProblem();

  const std::string& dir() const { return dir_; }
  int64_t segMax();
  void setFaultsForTest(spoolFaults f);

 private:
  // How the close of a segment went, for the callers waiting on it; they wait on its cv, so a
  // close wakes only its own callers (and one caller of the next segment, to close that).
  struct closeState {
    bool done = false;
    std::optional<base::Error> err;
    std::condition_variable cv;
  };
  // Spare files: out of the spool's own listing, so never taken for data; open, holding size
  // bytes of delivered lines that the next segment written there overwrites.
  struct spareFile {
    std::string path;
    int fd = -1;
    int64_t size = 0;
  };
  struct openSegment {
    std::string path;   // where the file is: its ".open" name, or a spare's while the close writes it
    std::string name;   // the closed name it takes
    std::string spare;  // the spare's name the file keeps beside its closed name, once it has that
    // Every line came through appendClosed, so none is confirmed before the close: the lines wait
    // here, without a file, and the close writes them all in one call to a spare (or a new file)
    // that it takes out of the lock.
    bool buffered = false;
    int fd = -1;
    int64_t size = 0;
    int lines = 0;
    base::Time since;
    std::shared_ptr<closeState> closed = std::make_shared<closeState>();
    // The lines as written: all of them while buffered, else those that came through appendClosed
    // while each is what the reader would give back (keep).
    std::vector<std::string> kept;
    bool keep = true;
  };
  friend base::Result<std::unique_ptr<Buffer>> NewBuffer(const std::string& dir, int64_t maxMB,
                                                         base::clockSource& clock);
  Buffer(std::string dir, base::clockSource& clock) : dir_(std::move(dir)), clock_(&clock) {}

  void setMaxLocked(int64_t maxMB) REQUIRES(mu_);
  int64_t newIDLocked() REQUIRES(mu_);
  std::string segmentNameLocked(std::string_view kind) REQUIRES(mu_);
  // Gives s a file at its open name (a spare emptied, or a new one), renaming s when the name is taken.
  base::Status openFileLocked(std::string_view kind, openSegment& s) REQUIRES(mu_);
  // The close of a buffered segment by one of its callers, with mu_ released for the system calls.
  void closeBuffered(std::string_view kind, openSegment& s, base::mutexLock& g) REQUIRES(mu_);
  base::Status closeLocked(std::string_view kind) REQUIRES(mu_);
  base::Status closeSegment(std::string_view kind, openSegment& s) REQUIRES(mu_);
  base::Status appendLocked(std::string_view kind, std::string_view line, bool closing) REQUIRES(mu_);
  // The system calls of a close (the buffered lines written over the file's old content, flush,
  // close, rename), which need no lock, and what follows them.
  // flushDir: the spool folder's handle, flushed after the rename (-1: no flush of it).
  // hold: the file stays open after a close that went well, for closedSegment to keep.
  static std::optional<base::Error> finishSegment(openSegment& s, int64_t onDisk, const spoolFaults& f, int flushDir,
                                                  bool hold = false);
  base::Status closedSegment(std::string_view kind, openSegment& s, std::optional<base::Error> err) REQUIRES(mu_);
  void forgetKeptLocked(const std::string& path) REQUIRES(mu_);
  void recordLostLocked(std::string_view kind, const openSegment& s) REQUIRES(mu_);
  base::Result<std::optional<Segment>> readSegment(const std::string& path);
  // The part of delivered after the file is open (fd, which it closes or keeps as a spare); spare:
  // the file's other name, in the spare folder, when it has one.
  void deliveredFile(const std::string& path, int fd, std::string spare);
  std::vector<Drop> segmentLoss(const std::string& path, std::string_view kind);
  base::Result<std::vector<std::string>> closedSegments();
  // Takes the segments of paths (in their order) for NextN; more() gives further paths when those
  // are used up, none: no more.
  void takeSegments(nextResult& out, int n, int64_t budget, const pathSet* inFlight,
                    const std::function<std::vector<std::string>()>& more);
  void knownClosedLocked(const std::string& path) REQUIRES(mu_);
  void knownGoneLocked(const std::string& path) REQUIRES(mu_);
  int64_t diskBytes();
  void addDropLocked(const Drop& d) REQUIRES(mu_);
  void saveDropsLocked() REQUIRES(mu_);
  void loadDrops();
  void discardNotSegment(const std::string& path);
  base::Time fileTime(const std::string& path);

  std::string dir_;
  base::clockSource* clock_;
  base::Mutex mu_;
  int64_t maxB_ GUARDED_BY(mu_) = 0;
  int64_t blockB_ = 4096;
  int64_t segMax_ GUARDED_BY(mu_) = 0;
  std::map<std::string, openSegment, std::less<>> cur_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> closing_ GUARDED_BY(mu_);  // kinds whose segment a caller closes
  // Closed segments' lines kept from appendClosed, so that a segment just written is sent without
  // being read back and parsed; bounded, and taken out when read or removed.
  std::map<std::string, std::vector<std::string>, std::less<>> recent_ GUARDED_BY(mu_);
  int64_t recentBytes_ GUARDED_BY(mu_) = 0;
  // The files of at most kSpareFiles of those segments, held open from their close.
  std::map<std::string, std::shared_ptr<segmentFile>, std::less<>> held_ GUARDED_BY(mu_);
  // The closed segments this spool knows of, by sort key (nextKnown): what the last listing found,
  // with this spool's closes since added and its deletions taken out. The changes made while a
  // listing runs are kept aside and applied to its result as well.
  std::set<std::pair<std::string, std::string>> known_ GUARDED_BY(mu_);
  bool knownListed_ GUARDED_BY(mu_) = false;
  int listings_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<bool, std::string>> knownDuringListing_ GUARDED_BY(mu_);  // (closed, path)
  int64_t dropped_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Drop, std::less<>> drops_ GUARDED_BY(mu_);
  int64_t lastID_ GUARDED_BY(mu_) = 0;
  std::string spareDir_;  // empty when the folder could not be made
  int dirFd_ = -1;        // the spool folder, for flushing a spare's rename into it
  std::vector<spareFile> spares_ GUARDED_BY(mu_);
  int64_t spareID_ GUARDED_BY(mu_) = 0;
  int64_t notSegments_ GUARDED_BY(mu_) = 0;
  std::string ledgerProblem_ GUARDED_BY(mu_);
  spoolFaults faults_ GUARDED_BY(mu_);
  std::atomic<std::shared_ptr<base::wakeSignal>> closeWake_;
  std::atomic<std::shared_ptr<const std::function<void()>>> closeCall_;
  std::atomic<uint64_t> closes_{0};
};

base::Result<std::unique_ptr<Buffer>> NewBuffer(const std::string& dir, int64_t maxMB,
                                                base::clockSource& clock = base::clockSource::real());

// The ledger file's text (a JSON array sorted by kind) and its reader, exposed for tests.
std::string encodeDrops(const std::vector<Drop>& drops);
std::vector<Drop> decodeDrops(std::string_view text);
// The segment close size for a maximum in bytes.
int64_t segmentCloseSize(int64_t maxB);

}  // namespace halvarine::agent
