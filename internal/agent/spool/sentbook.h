// The sent book: per source the sequence number, digest and time of the last full observation,
// so that a reading equal to what the centre holds goes out as a short confirmation
// ("kyv.confirm.v1") instead; with the daily full re-send, the centre's full requests and the
// re-statement of every digest (re-sync). Kept in sent.json, and each sequence number handed out
// is first covered by a line of the journal sent.journal (one line holds a source's next
// kSeqAhead numbers), so that a kill before the next save never hands the same number out again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/spool/bookfile.h"
#include "internal/agent/spool/obshost.h"
#include "internal/agent/spool/observation.h"
#include "internal/agent/spool/revisions.h"
#include "internal/agent/spool/spool.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

inline constexpr std::string_view kConfirmSchema = "kyv.confirm.v1";
inline constexpr size_t kConfirmBatch = 500;
inline constexpr base::duration kConfirmWait = std::chrono::seconds(5);
inline constexpr base::duration kSentSaveWait = std::chrono::seconds(5);
inline constexpr size_t kSentKeys = 16'384;
inline constexpr base::duration kNeedFullDamping = std::chrono::minutes(5);
// How many sequence numbers of a source one journal line holds: the line records the highest of
// them, so a source's numbers cost one flush per this many (as a database sequence logs ahead),
// and a kill makes its next number jump past the ones not used.
inline constexpr int64_t kSeqAhead = 64;

struct confirmEntry {
  std::string item;
  int64_t seq = 0;
  std::string digest;
  std::string at;
  std::string readBatchAt;
};

// One "kyv.confirm.v1" record as a JSON line.
std::string encodeConfirm(const std::string& nodeKey, const std::string& tenantId, const std::string& sentAt,
                          bool resync, const std::vector<confirmEntry>& items);

struct sentDecision {
  std::string key;
  int64_t seq = 0;
  std::string digest;
  bool unchanged = false;
};

class sentBook {
 public:
  struct sentItem {
    int64_t n = 0;
    std::string d;
    int64_t f = 0;
    std::optional<base::Time> asked;  // memory only
  };

  // An empty data folder keeps the book in memory only. revs and writes may be absent.
  sentBook(base::logger& log, base::clockSource& clock, std::string dataDir, obsHost& host, revisionBook* revs,
           bookWrites* writes = nullptr);
  ~sentBook();

  sentDecision decide(const observationV2& o, bool fileRevs);
  // Drops the key's pending confirmation, puts the sequence number on disk (a failure is the
  // answer, and nothing is stored), runs the storing step and, when it worked, records the full
  // send. The flush and the store are shared with other emitters: neither holds the book's lock.
  base::Status sent(const std::string& key, int64_t seq, const std::string& digest,
                    const std::function<base::Status()>& store);
  void confirmUnchanged(const std::string& key, int64_t seq, const std::string& digest, const std::string& at,
                        const std::string& readBatchAt);
  void flushConfirms();
  void maybeResync(base::duration interval);
  void needFull(const std::vector<std::string>& keys);
  void write();

  // For tests and the health of the books.
  std::optional<sentItem> item(const std::string& key);
  size_t pendingCount();
  size_t size();

 private:
  void loadLocked() REQUIRES(mu_);
  void readSnapshotLocked() REQUIRES(mu_);
  void scheduleSaveLocked() REQUIRES(mu_);
  base::Status spoolConfirm(const std::vector<confirmEntry>& entries, bool resync);
  void resyncSent();

  base::logger& log_;
  base::clockSource& clock_;
  std::string dataDir_;
  obsHost& host_;
  revisionBook* revs_;
  bookWrites* writes_;

  // Lock order: writeMu_ (one writer of the file at a time), then mu_.
  base::Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::string file_ GUARDED_BY(mu_);
  std::optional<bookJournal> journal_ GUARDED_BY(mu_);  // with a file
  std::map<std::string, sentItem> items_ GUARDED_BY(mu_);
  std::map<std::string, confirmEntry> pending_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> sending_ GUARDED_BY(mu_);  // journaled, not yet recorded as sent
  // Per source, the highest number the journal holds since the last snapshot, and its line there.
  struct journaled {
    int64_t top = 0;
    uint64_t line = 0;
  };
  std::map<std::string, journaled> ahead_ GUARDED_BY(mu_);
  bool flushing_ GUARDED_BY(mu_) = false;
  bool saving_ GUARDED_BY(mu_) = false;
  std::optional<base::Time> lastResync_ GUARDED_BY(mu_);
  std::shared_ptr<base::timerHandle> flushTimer_ GUARDED_BY(mu_), saveTimer_ GUARDED_BY(mu_);
  lifeline life_;
};

}  // namespace halvarine::agent
