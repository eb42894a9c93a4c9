// The observation builder through which every sensor and task emits: it starts a record with a
// fresh masking state, binds it to the plan item or task it serves, offers the sensor its filling
// operations, and runs the one emit pipeline (seal, read batch, full or unchanged, one bounded JSON
// line, one closed spool segment under the item's stamp, the publisher's byte quota, a rate-limited
// log line). `obsHub` holds what the pipeline shares across the agent: the books, the log limiter
// and the loss report.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/agent/spool/changeclock.h"
#include "internal/agent/spool/obshost.h"
#include "internal/agent/spool/observation.h"
#include "internal/agent/spool/revisions.h"
#include "internal/agent/spool/sentbook.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/grant/quota.h"
#include "internal/mask/obs.h"

namespace halvarine::agent {

inline constexpr int64_t kObservationMaxBytes = 2'097'152;
inline constexpr size_t kBuilderLimits = 8;
// The most masking summaries roomForSummaries makes room for (about 8.5 MiB of list, all of it
// committed memory on the agent's own system): a list that needs more grows as it always did.
inline constexpr size_t kMostSummaryRoom = 16'384;
inline constexpr size_t kLogLimiterKeys = 4096;
inline constexpr base::duration kLogQuiet = std::chrono::seconds(60);
inline constexpr base::duration kLossReportEvery = std::chrono::seconds(60);

// The refusal of a binary file's content ("masked"): only a raw fetch returns such a file.
const base::Error& errBinaryFile();
inline constexpr std::string_view kBinaryFileReason = "masked";

// The item worker's stamp: storing happens only through it, so an abandoned worker adds nothing.
struct obsStamp {
  virtual ~obsStamp() = default;
  // Runs fn under the stamp's read lock; false (fn not run) once the worker was abandoned.
  virtual bool commit(const std::function<void()>& fn) = 0;
  virtual int64_t planVersion() = 0;
  virtual int64_t packVersion() = 0;
};

// The task an observation answers.
struct obsTask {
  virtual ~obsTask() = default;
  virtual std::string id() = 0;
  virtual std::string type() = 0;
  virtual std::string requester() = 0;
  // One more observation emitted for the task.
  virtual void countSent() = 0;
};

// What a plan item hands the builder of its observation: its signed members and the run-time part
// the plan runner fills.
struct obsItem {
  std::string id;
  std::string kind;
  std::string pack;
  int64_t packVersion = 0;
  int64_t planVersion = 0;
  std::string watchPoint;
  std::string sourceRef;
  bool hasSource = false;
  std::vector<std::string> extraMask;  // the source's extra masking patterns
  std::vector<std::string> readWith;
  std::shared_ptr<grant::publisherUse> book;
  std::shared_ptr<obsStamp> stamp;
  std::string batchAt;
  std::optional<base::Time> startedAt;
  base::duration waited{};
  std::shared_ptr<obsTask> task;
};

// The rate limit of the observation log lines: one a minute per key, with the count left out.
class obsLogLimiter {
 public:
  // Whether to write a line now, and how many lines were left out since the last one.
  std::pair<bool, int64_t> allow(const std::string& key, base::Time now);

 private:
  struct obsLogEntry {
    base::Time at;
    int64_t quiet = 0;
  };
  base::Mutex mu_;
  std::map<std::string, obsLogEntry> seen_ GUARDED_BY(mu_);
};

class obsHub;

class obsBuilder {
 public:
  obsBuilder(obsHub& a, std::shared_ptr<const mask::Engine> engine, std::string_view kind,
             const std::vector<std::string>& extra);
  obsBuilder(obsBuilder&&) = default;

  void forItem(const obsItem& item);

  struct fileResult {
    std::string content;
    std::string encoding;
    std::string coverage;
    std::string fileClass;
    std::optional<base::Error> err;  // errBinaryFile, reason kBinaryFileReason
  };
  fileResult fileContent(int64_t index, std::string_view path, std::string_view raw, std::string_view formatId,
                         bool secretFile);
  // The same, taking the bytes over: a large file's content is not held twice.
  fileResult fileContentMoved(int64_t index, std::string_view path, std::string&& raw, std::string_view formatId,
                              bool secretFile);
  // Room for this many more masking summaries, made at once: a reader that knows how many files
  // are still to come spares the summaries of thousands of secrets being moved, and their pages
  // touched anew, at every doubling of their list. Bounded, as the guess may be far off.
  void roomForSummaries(size_t more);
  // "prefix: op: cause" for a failed file operation, else "prefix: error", masked as host text.
  void pathError(std::string_view prefix, const base::Error& err);
  void errorf(std::string_view text);
  void setLimit(std::string_view kind, int64_t limit, int64_t seen);

  void emit();
  void emitTo(std::string_view spoolKind);
  // The length of the line the record would be written as now, its masking summaries attached
  // (before sealing, which adds a few hundred bytes): a task tells by it, before it acts, whether
  // its answer will go whole.
  int64_t lineBytes() const;
  // The bytes the masking summaries from index `from` on add to that line (each with its comma).
  // Each summary is written once, when it is first counted (or at emit), and the line takes the
  // written text: a file of many secrets makes thousands of them.
  int64_t summaryBytes(size_t from) const;
  std::string boundObservation(const std::string& line);
  void seal(base::Time now);

  obsHub& a;
  std::shared_ptr<const mask::Engine> engine;
  mask::Obs o;
  observationV2 doc;
  std::shared_ptr<grant::publisherUse> book;
  std::shared_ptr<obsStamp> stamp;
  std::vector<std::string> with;
  bool fileRevs = false;
  std::optional<base::Error> spoolErr;
  // The last emit stored the small "quota_exceeded" record in place of a line over the bound.
  bool bounded = false;
  std::optional<base::Time> started;
  base::duration waited{};
  std::vector<limitV2> limits;
  std::shared_ptr<obsTask> task;

 private:
  // The masking summaries as the line writes them, each followed by its comma, with the id, file
  // and end of each: the summaries only lose members (keeping their order) or gain new ones at
  // their end, and no id is made twice, so when the summary at index i is the one written at i,
  // so is every one before it, and the text up to it is still theirs.
  struct writtenSummary {
    std::string id;
    std::optional<int64_t> file;
    size_t end = 0;
  };
  struct writtenSummaries {
    std::string text;
    std::vector<writtenSummary> entries;
  };
  // Brings written_ up to the summaries held now: keeps the longest run that is still theirs and
  // writes those after it.
  void writeSummaries() const;

  bool commit(const std::function<void()>& fn);
  base::Status store(std::string_view spoolKind, const std::string& line);

  // Filled by summaryBytes (and so lineBytes), which are asked of a builder that is not changed.
  mutable writtenSummaries written_;
};

// A window of time of a one-call observation.
struct obsWindowTimes {
  base::Time from, to;
};

// The observation side of the agent: the read-health book, the revision book, the change clock,
// the sent book, the log limiter and the loss report, over the agent's host services.
class obsHub {
 public:
  obsHub(base::logger& log, base::clockSource& clock, std::string dataDir, obsHost& host);
  obsHub(const obsHub&) = delete;

  obsBuilder beginObs(std::string_view kind, const std::vector<std::string>& extra = {});
  // One observation of no plan item record; answers the storing error, if any.
  base::Status observation(std::string_view kind, std::string_view planItem, std::string_view status,
                           std::string_view reason, const boost::json::object* subject,
                           std::optional<boost::json::value> data, std::optional<obsWindowTimes> window);
  base::Status itemObservation(std::string_view status, std::string_view reason, const boost::json::object* subject,
                               std::optional<boost::json::value> data, std::optional<obsWindowTimes> window,
                               const obsItem& item);
  base::Status emitSmall(obsBuilder& b, std::string_view status, std::string_view reason,
                         const boost::json::object* subject, std::optional<boost::json::value> data,
                         std::optional<obsWindowTimes> window);
  // The spool's losses as "queue_loss" observations, at most once a minute.
  void reportDrops();

  // The confirmation of an unchanged reading (the sent book's batch).
  void confirmUnchanged(const std::string& key, int64_t seq, const std::string& digest, const std::string& at,
                        const std::string& readBatchAt) {
    sent.confirmUnchanged(key, seq, digest, at, readBatchAt);
  }

  base::logger& log;
  base::clockSource& clock;
  std::string dataDir;
  obsHost& host;
  readHealth health;
  bookWrites writes;  // the books' failed writes
  revisionBook revs;
  changeClock changes;
  sentBook sent;
  obsLogLimiter obsLog;

 private:
  base::Mutex lossMu_;  // before every other lock of the observation path
  std::optional<base::Time> lossAt_ GUARDED_BY(lossMu_);
};

// What emitSmall sets before it emits: status, reason, the subject of the map, the window, and the
// data with its "error" and "errors" moved, masked, into the errors.
void fillSmall(obsBuilder& b, std::string_view status, std::string_view reason, const boost::json::object* subject,
               std::optional<boost::json::value> data, std::optional<obsWindowTimes> window);
std::optional<subjectV2> subjectFromMap(const boost::json::object* m);
// Free text masked with the built-in rules only (acknowledgement details).
std::string maskText(std::string_view text);
// One table cell masked by its column name.
std::string maskCell(obsBuilder& b, std::string_view column, std::string_view value);
// The process default engine: built-in rules, no catalog, no reuse key.
const std::shared_ptr<const mask::Engine>& processDefaultEngine();

}  // namespace halvarine::agent
