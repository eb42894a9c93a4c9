/*
 * Turns what a reader found into one observation and carries it to a line in the spool. A builder
 * begins with a mask engine, takes its origin from the item, gathers masked content, errors and
 * limits, and ends in emit, which seals the document, lets the sent book decide whether it is
 * news, and then confirms the earlier one or stores a new line. The hub holds the books and the
 * log limiter that its builders share. Item, limits and data have to be set before emit, which
 * reads them all. The one-call forms and the loss report go the same way.
 */
#include "internal/agent/spool/builder.h"

#include <re2/re2.h>

#include <algorithm>

#include <boost/json.hpp>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/spool/digest.h"
#include "internal/base/text.h"
#include "internal/mask/cells.h"
#include "internal/mask/fileas.h"
#include "internal/mask/scan.h"

namespace halvarine::agent {

namespace bj = boost::json;

const base::Error& errBinaryFile() {
  static const base::Error e("binary file: only a raw fetch returns it");
  return e;
}

// Made at the first call and shared after that. beginObs falls back to it when the host has no
// engine, while maskText uses it whatever engine the host has.
const std::shared_ptr<const mask::Engine>& processDefaultEngine() {
  static const std::shared_ptr<const mask::Engine> e = mask::New(nullptr, nullptr);
  return e;
}

// ---- log limiter ----

std::pair<bool, int64_t> obsLogLimiter::allow(const std::string& key, base::Time now) {
  // Returns whether to log now and how many lines for the key were held back since the last one
  // logged. With a quiet time q, calls at 0, q/2 and q give {true, 0}, {false, 0} and {true, 1}.
  base::mutexLock g(mu_);
  // A full table is emptied whole, which bounds its memory; the held-back counts go with it, and
  // each key may log once more. The test comes before the lookup, so a known key can trigger it
  // too.
  if (seen_.size() >= kLogLimiterKeys) seen_.clear();
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    seen_.emplace(key, obsLogEntry{now, 0});
    return {true, 0};
  }
  if (now - it->second.at < kLogQuiet) {
    // Only the count moves, not the time: the quiet span runs from the last line logged, so a key
    // that repeats without pause still gets through once per span.
    it->second.quiet++;
    return {false, 0};
  }
  int64_t quiet = it->second.quiet;
  it->second = {now, 0};
  return {true, quiet};
}

// ---- builder ----

obsBuilder::obsBuilder(obsHub& hub, std::shared_ptr<const mask::Engine> e, std::string_view kind,
                       const std::vector<std::string>& extra)
    : a(hub), engine(std::move(e)), o(engine->Begin(extra)) {
  doc.schema = std::string(kObsSchema);
  doc.obsId = newUUID();
  doc.nodeKey = a.host.nodeKey();
  doc.tenantId = a.host.tenantId();
  // One reading of the clock serves both collectedAt and started; forItem replaces started when
  // the item brings a start of its own.
  base::Time now = a.clock.now();
  doc.collectedAt = tsOf(now);
  doc.status = "ok";
  doc.maskPolicyVersion = std::string(kMaskPolicy);
  doc.maskRulesVersion = engine->RulesVersion();
  doc.source.kind = std::string(kind);
  if (int64_t v = engine->ReuseKeyVersion(); v > 0) doc.reuseKeyVersion = v;
  started = now;
}

void obsBuilder::forItem(const obsItem& it) {
  // With a stamp, the versions come from it and the item's own copies are not looked at.
  if (it.stamp) {
    doc.planVersion = it.stamp->planVersion();
    doc.source.packVersion = it.stamp->packVersion();
  } else {
    doc.planVersion = it.planVersion;
    doc.source.packVersion = it.packVersion;
  }
  doc.planItem = it.id;
  doc.source.pack = it.pack;
  doc.source.watchPoint = it.watchPoint;
  doc.source.sourceRef = it.sourceRef;
  book = it.book;
  stamp = it.stamp;
  with = it.readWith;
  doc.readBatchAt = it.batchAt;
  if (it.startedAt) started = *it.startedAt;
  waited = it.waited;
  // Has to follow the version lines above: a task's observation carries plan and pack version 0,
  // whatever the stamp or the item said.
  if (it.task) {
    task = it.task;
    doc.source.taskId = task->id();
    doc.source.taskKind = task->type();
    doc.requestedBy = task->requester();
    doc.planVersion = 0;
    doc.source.packVersion = 0;
  }
}

// Copies raw, so the caller's bytes stay as they are; a caller that is done with its buffer saves
// the copy with fileContentMoved.
obsBuilder::fileResult obsBuilder::fileContent(int64_t index, std::string_view path, std::string_view raw,
                                               std::string_view formatId, bool secretFile) {
  return fileContentMoved(index, path, std::string(raw), formatId, secretFile);
}

// Decodes, turns away binary content, then masks. For a binary file err is set and content stays
// empty although encoding is already filled in, so err has to be looked at first.
obsBuilder::fileResult obsBuilder::fileContentMoved(int64_t index, std::string_view path, std::string&& raw,
                                                    std::string_view formatId, bool secretFile) {
  fileResult r;
  decodedText d = decodeText(std::move(raw));
  r.encoding = std::string(d.encoding);
  std::string text = std::move(d.text);
  // Only text left undecoded is tested for being binary. A zero byte is refused unless path and
  // head classify the file as "summary"; what passes is made valid UTF-8 before it is masked.
  if (d.encoding == kEncBytes) {
    // The bytes were taken over as they are: the zero byte is still in the text.
    if (text.find('\0') != std::string::npos && mask::Classify(*engine, path, mask::headOf(text)) != "summary") {
      r.err = errBinaryFile();
      return r;
    }
    text = base::toValidUTF8(text);
  }
  auto m = mask::FileAs(o, index, path, text, formatId, secretFile);
  r.content = std::move(m.text);
  r.coverage = std::move(m.coverage);
  r.fileClass = std::move(m.fileClass);
  return r;
}

// Changes the capacity only, never the summaries: with 10 held and 500 more foreseen it asks for
// 510, or kMostSummaryRoom if that is less. writeSummaries sizes its text by this capacity too.
void obsBuilder::roomForSummaries(size_t more) {
  size_t want = std::min(o.Summaries().size() + more, kMostSummaryRoom);
  if (o.Summaries().capacity() >= want) return;
  std::vector<mask::Summary> s = o.lendSummaries();
  s.reserve(want);
  o.giveBackSummaries(std::move(s));
}

namespace {

// Judges by the first characters alone: "C:\a", "\\host\a" and "/etc" pass, a relative path does
// not, and so does any text whose second character is a colon.
bool looksLikePath(std::string_view s) {
  if (s.size() >= 2 && s[1] == ':') return true;
  return !s.empty() && (s[0] == '\\' || s[0] == '/');
}

}  // namespace

// With the prefix "C:\a.ini", the error "open C:\a.ini: access denied" and its cause "access
// denied", the text becomes "C:\a.ini: open: access denied". The path inside the message is
// dropped without being compared, so the prefix has to name the same file. Any other shape of
// error is kept whole after the prefix.
void obsBuilder::pathError(std::string_view prefix, const base::Error& err) {
  std::string text(prefix);
  text += ": ";
  // A failed file operation reads "op path: cause": the path is the prefix already.
  const base::Error* cause = err.cause();
  const std::string& whole = err.text();
  bool fileOp = false;
  // Being more than two characters longer than the cause means something stands before the ": ",
  // so head is not empty.
  if (cause && whole.size() > cause->text().size() + 2 && whole.ends_with(": " + cause->text())) {
    std::string_view head(whole.data(), whole.size() - cause->text().size() - 2);
    size_t sp = head.find(' ');
    if (sp != std::string_view::npos && sp > 0 && looksLikePath(head.substr(sp + 1))) {
      text += head.substr(0, sp);
      text += ": ";
      text += cause->text();
      fileOp = true;
    }
  }
  if (!fileOp) text += whole;
  // Paths come from the host (globbed names among them), so the text is masked like any other.
  doc.errors.push_back(mask::Blob(o, text));
}

void obsBuilder::errorf(std::string_view text) { doc.errors.push_back(mask::Blob(o, text)); }

// Keeps one entry per kind, a later call replacing both numbers. Once kBuilderLimits kinds are
// held a new kind is ignored, while the known ones can still be updated.
void obsBuilder::setLimit(std::string_view kind, int64_t limit, int64_t seen) {
  for (auto& l : limits) {
    if (l.kind == kind) {
      l.limit = limit;
      l.seen = seen;
      return;
    }
  }
  if (limits.size() < kBuilderLimits) limits.push_back({std::string(kind), limit, seen});
}

// The qualifier is needed: a bare seal would find this method instead of the namespace's function.
void obsBuilder::seal(base::Time now) { agent::seal(doc, limits, started, waited, now, &a.health); }

// Without a stamp fn simply runs. With one the stamp decides, and emitTo takes false to mean that
// the item's worker was abandoned.
bool obsBuilder::commit(const std::function<void()>& fn) {
  if (!stamp) {
    fn();
    return true;
  }
  return stamp->commit(fn);
}

base::Status obsBuilder::store(std::string_view spoolKind, const std::string& line) {
  Buffer* b = a.host.spool();
  // No spool or a failed sync ends the store before anything is appended: a revision number that
  // left the process but not reached the disk could be handed out again after a restart.
  if (!b) return base::fail("spool: not open");
  // The revision numbers the line carries are on disk before it is.
  if (auto st = a.revs.sync(); !st) return st;
  return b->appendClosed(spoolKind, line);
}

// A line of exactly kObservationMaxBytes still passes unchanged. A longer one is replaced by an
// error record that keeps the identity of the observation but not its data, errors or summaries.
// An empty result means that even this record could not be encoded, and emitTo then stores
// nothing.
std::string obsBuilder::boundObservation(const std::string& line) {
  if (static_cast<int64_t>(line.size()) <= kObservationMaxBytes) return line;
  int64_t n = static_cast<int64_t>(line.size());
  observationV2 s;
  s.schema = doc.schema;
  s.obsId = doc.obsId;
  s.captureId = doc.captureId;
  s.nodeKey = doc.nodeKey;
  s.tenantId = doc.tenantId;
  s.planVersion = doc.planVersion;
  s.planItem = doc.planItem;
  s.source = doc.source;
  s.subject = doc.subject;
  s.collectedAt = doc.collectedAt;
  s.readBatchAt = doc.readBatchAt;
  s.window = doc.window;
  s.maskPolicyVersion = doc.maskPolicyVersion;
  s.maskRulesVersion = doc.maskRulesVersion;
  s.seq = doc.seq;
  s.digest = doc.digest;
  s.status = "error";
  s.reasonCode = "quota_exceeded";
  s.read = readV2{0, 0, "error", {{"size", kObservationMaxBytes, n}}, "degraded", 0};
  s.coverage = coverageV2{false, std::nullopt, std::nullopt, ""};
  s.data = bj::object{
      {"error", "observation larger than observation_max_bytes"}, {"bytes", n}, {"limit", kObservationMaxBytes}};
  auto out = encodeObservation(s);
  return out ? *out : std::string();
}

// Brings written_ in step with the summaries. Each entry holds a summary's id and file and the
// offset where its text ends, comma included, so only the summaries after the unchanged run are
// written again. The method is const but still changes this cache.
void obsBuilder::writeSummaries() const {
  const auto& all = o.Summaries();
  auto& w = written_;
  auto same = [&](size_t i) { return w.entries[i].id == all[i].id && w.entries[i].file == all[i].file; };
  // The longest run of entries that are still the summaries': the summary at i is the one
  // written at i for every i below that run's end and for none at or above it.
  size_t kept = std::min(all.size(), w.entries.size());
  // Nothing is searched when the last entry still matches. Otherwise, with 5 entries of which 3
  // match, mid goes 2, 3, 4 while lo goes 2, 3 and hi drops to 3, so kept is 3. Rounding mid up
  // matters: rounded down, lo = mid would never end once hi is lo + 1.
  if (kept > 0 && !same(kept - 1)) {
    size_t lo = 0, hi = kept - 1;
    while (lo < hi) {
      size_t mid = lo + (hi - lo + 1) / 2;
      if (same(mid - 1))
        lo = mid;
      else
        hi = mid - 1;
    }
    kept = lo;
  }
  w.entries.resize(kept);
  jsonWriter out;
  out.out = std::move(w.text);
  // Cuts off the text of the entries dropped above; what follows is appended right behind the last
  // one kept.
  out.out.resize(kept > 0 ? w.entries.back().end : 0);
  // Room for as many as the summaries have room for (a reader that foresees its files made it),
  // at the size of those written so far: a text grown by doubling is copied at every step.
  if (size_t each = kept > 0 ? out.out.size() / kept : 256, want = each * all.capacity() + each;
      out.out.capacity() < want)
    out.out.reserve(want);
  for (size_t i = kept; i < all.size(); ++i) {
    writeSummary(out, all[i]);
    out.out += ',';
    w.entries.push_back({all[i].id, all[i].file, out.out.size()});
  }
  w.text = std::move(out.out);
}

// Counts the summaries from index from to the end, each with its comma. With ends at 100, 250 and
// 330, from 1 gives 330 - 100 = 230, from 0 gives 330, and from 3 gives 0.
int64_t obsBuilder::summaryBytes(size_t from) const {
  writeSummaries();
  const auto& e = written_.entries;
  if (from >= e.size()) return 0;
  return static_cast<int64_t>(written_.text.size() - (from == 0 ? 0 : e[from - 1].end));
}

// Encodes a copy without summaries, then adds their counted text and the 12 bytes of the member
// around them. What emitTo fills in later, such as seq and digest, is not in the number yet. A
// failed encoding gives INT64_MAX, which exceeds any limit it is compared with.
int64_t obsBuilder::lineBytes() const {
  // The summaries are counted, not copied: a file of many secrets has hundreds of thousands.
  observationV2 d = doc;
  if (!d.data || d.data->is_null()) d.data = bj::object();
  d.masked.clear();
  d.maskWarning = o.Warnings();
  auto line = encodeObservation(d);
  if (!line) return INT64_MAX;
  int64_t masked = o.Summaries().empty() ? 0 : summaryBytes(0) + int64_t(std::string_view(R"(,"masked":[])").size());
  return static_cast<int64_t>(line->size()) + masked;
}

// A task's result does not go through the sent book, so it is stored even if it equals an earlier
// one; other observations may end as unchanged, without a line.
void obsBuilder::emit() {
  if (task) {
    task->countSent();
    emitTo(kKindTask);
  } else {
    emitTo(kKindObs);
  }
}

// The steps depend on each other: the document is sealed before decide looks at it, seq and digest
// from decide go in before encoding, and charging and batch news wait for the store. spoolErr
// changes only when a store was tried.
void obsBuilder::emitTo(std::string_view spoolKind) {
  base::Time now = a.clock.now();
  if (!doc.data || doc.data->is_null()) doc.data = bj::object();
  // The summaries already counted were written then; the line takes that text (the rest written
  // now), and a builder that never counted them writes them into the line as it goes.
  bool written = !written_.entries.empty();
  if (written) writeSummaries();
  doc.masked = o.lendSummaries();
  // Hands the summaries back on every way out, early returns included, so that the builder still
  // has them afterwards.
  struct giveBack {
    obsBuilder& b;
    ~giveBack() {
      b.o.giveBackSummaries(std::move(b.doc.masked));
      b.doc.masked.clear();
    }
  } back{*this};
  doc.maskWarning = o.Warnings();
  seal(now);

  bool isObs = spoolKind == kKindObs;
  bool startsBatch = false;
  // The observation starts a batch if the host reports a change and no batch time came with the
  // item; the items in with are told only after it was confirmed or stored. readChanged stands
  // before the readBatchAt test, so it is also asked for items already in a batch.
  if (isObs && !doc.planItem.empty() && !with.empty() && a.host.readChanged(doc) && doc.readBatchAt.empty()) {
    doc.readBatchAt = doc.collectedAt;
    startsBatch = true;
  }
  auto abandoned = [&] {
    a.log.warn("late observation of an abandoned item worker dropped",
               {{"kind", doc.source.kind}, {"item", doc.planItem}});
  };

  sentDecision d;
  if (isObs) {
    d = a.sent.decide(doc, fileRevs);
    if (d.unchanged) {
      if (!commit([&] { a.confirmUnchanged(d.key, d.seq, d.digest, doc.collectedAt, doc.readBatchAt); })) {
        abandoned();
        return;
      }
      if (!doc.readBatchAt.empty()) {
        a.log.info("UNCHANGED", {{"kind", doc.source.kind},
                                 {"item", d.key},
                                 {"seq", d.seq},
                                 {"read_batch_at", doc.readBatchAt},
                                 {"batch_start", startsBatch}});
      } else {
        // The zero bytes keep the parts apart: kind "a" with item "bc" and kind "ab" with item "c"
        // would otherwise share one key.
        std::string key = doc.source.kind;
        key += '\0';
        key += d.key;
        key += '\0';
        key += "unchanged";
        if (auto [ok, quiet] = a.obsLog.allow(key, now); ok)
          a.log.info("UNCHANGED", {{"kind", doc.source.kind}, {"item", d.key}, {"seq", d.seq}, {"repeats", quiet}});
      }
      if (startsBatch) a.host.readBatch(with, doc.readBatchAt);
      return;
    }
    doc.seq = d.seq;
    doc.digest = d.digest;
  }

  // The counted text is taken only if it has an entry for each summary lent; otherwise the encoder
  // writes doc.masked itself.
  auto line = written && written_.entries.size() == doc.masked.size() ? encodeObservation(doc, written_.text)
                                                                      : encodeObservation(doc);
  written_ = {};
  if (!line) return;
  bounded = static_cast<int64_t>(line->size()) > kObservationMaxBytes;
  std::string out = bounded ? boundObservation(*line) : std::move(*line);
  if (out.empty()) return;

  // st carries the result of the write out of the callback, while commit's own result says only
  // whether it was let through. That keeps an abandoned worker apart from a failed store.
  base::Status st = base::ok();
  bool committed = commit([&] {
    if (isObs)
      st = a.sent.sent(d.key, d.seq, d.digest, [&] { return store(spoolKind, out); });
    else
      st = store(spoolKind, out);
  });
  if (!committed) {
    abandoned();
    return;
  }
  if (!st) {
    spoolErr = st.error();
    a.log.warn("observation spool", {{"err", st.error()}});
    return;
  }
  spoolErr.reset();
  // Charges the bytes really stored: for an observation that was too large, those of the short
  // replacement.
  grant::charge(book, static_cast<int64_t>(out.size()), now);

  if (!doc.readBatchAt.empty()) {
    a.log.info("OBSERVATION", {{"kind", doc.source.kind},
                               {"item", doc.planItem},
                               {"status", doc.status},
                               {"reason", doc.reasonCode},
                               {"read_batch_at", doc.readBatchAt},
                               {"batch_start", startsBatch}});
  } else {
    // Status and reason are part of the key, so an item that turns from ok to error is logged at
    // once and not held back as a repeat.
    std::string key = doc.source.kind;
    for (const auto* p : {&doc.planItem, &doc.status, &doc.reasonCode}) {
      key += '\0';
      key += *p;
    }
    if (auto [ok, quiet] = a.obsLog.allow(key, now); ok)
      a.log.info("OBSERVATION", {{"kind", doc.source.kind},
                                 {"item", doc.planItem},
                                 {"status", doc.status},
                                 {"reason", doc.reasonCode},
                                 {"repeats", quiet}});
  }
  if (startsBatch) a.host.readBatch(with, doc.readBatchAt);
}

// ---- one-call observations ----

std::optional<subjectV2> subjectFromMap(const bj::object* m) {
  // A key that is absent and one that holds no string both read as empty, and a subject that is
  // empty as a whole becomes nullopt.
  if (!m || m->empty()) return std::nullopt;
  auto text = [&](std::string_view k) -> std::string {
    const bj::value* v = m->if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  subjectV2 s{text("instance_key"), text("path"), text("principal"), text("resource"), text("channel")};
  if (s.empty()) return std::nullopt;
  return s;
}

// The books read dataDir, not dir, which has been moved from by then. Members are built in the
// order the class declares them, whatever the order here, so dataDir has to be declared before the
// books.
obsHub::obsHub(base::logger& l, base::clockSource& c, std::string dir, obsHost& h)
    : log(l),
      clock(c),
      dataDir(std::move(dir)),
      host(h),
      writes(l),
      revs(l, dataDir, &writes),
      changes(l, c, dataDir, &writes),
      sent(l, c, dataDir, h, &revs, &writes) {}

// The builder calls Begin on the engine while it is being constructed, so a null one has to be
// replaced here.
obsBuilder obsHub::beginObs(std::string_view kind, const std::vector<std::string>& extra) {
  auto e = host.engine();
  if (!e) e = processDefaultEngine();
  return obsBuilder(*this, std::move(e), kind, extra);
}

// Moves "error" and "errors" out of data into the document's masked errors: {"error":"x","rows":3}
// leaves {"rows":3}. The rest of data is not masked here. If nothing is left, data stays unset and
// emitTo puts in an empty object.
void fillSmall(obsBuilder& b, std::string_view status, std::string_view reason, const bj::object* subject,
               std::optional<bj::value> data, std::optional<obsWindowTimes> window) {
  b.doc.status = std::string(status);
  b.doc.reasonCode = std::string(reason);
  b.doc.subject = subjectFromMap(subject);
  if (window) b.doc.window = windowV2{tsOf(window->from), tsOf(window->to)};
  if (data && data->is_object()) {
    bj::object& obj = data->get_object();
    // Empty strings and an empty array are erased without adding an error. A value of another
    // type, or an array with anything but strings in it, stays in data.
    for (std::string_view k : {"error", "errors"}) {
      bj::value* v = obj.if_contains(k);
      if (!v) continue;
      if (v->is_string()) {
        if (!v->get_string().empty()) b.errorf(std::string_view(v->get_string()));
        obj.erase(k);
      } else if (v->is_array() &&
                 std::all_of(v->get_array().begin(), v->get_array().end(), [](auto& e) { return e.is_string(); })) {
        for (const auto& e : v->get_array())
          if (!e.get_string().empty()) b.errorf(std::string_view(e.get_string()));
        obj.erase(k);
      }
    }
    if (!obj.empty()) b.doc.data = std::move(*data);
  } else if (data) {
    b.doc.data = std::move(*data);
  }
}

// emit returns nothing, so the outcome is read from spoolErr. ok therefore also covers an
// observation found unchanged, for which no line was written.
base::Status obsHub::emitSmall(obsBuilder& b, std::string_view status, std::string_view reason,
                               const bj::object* subject, std::optional<bj::value> data,
                               std::optional<obsWindowTimes> window) {
  fillSmall(b, status, reason, subject, std::move(data), window);
  b.emit();
  if (b.spoolErr) return base::fail(*b.spoolErr);
  return base::ok();
}

base::Status obsHub::observation(std::string_view kind, std::string_view planItem, std::string_view status,
                                 std::string_view reason, const bj::object* subject, std::optional<bj::value> data,
                                 std::optional<obsWindowTimes> window) {
  auto b = beginObs(kind);
  b.doc.planItem = std::string(planItem);
  return emitSmall(b, status, reason, subject, std::move(data), window);
}

base::Status obsHub::itemObservation(std::string_view status, std::string_view reason, const bj::object* subject,
                                     std::optional<bj::value> data, std::optional<obsWindowTimes> window,
                                     const obsItem& item) {
  // The extra mask names have to be given here, as the builder's constructor passes them to Begin;
  // forItem comes too late for them.
  auto b = beginObs(item.kind, item.hasSource ? item.extraMask : std::vector<std::string>{});
  b.forItem(item);
  return emitSmall(b, status, reason, subject, std::move(data), window);
}

void obsHub::reportDrops() {
  base::mutexLock g(lossMu_);
  base::Time now = clock.now();
  if (lossAt_ && now - *lossAt_ < kLossReportEvery) return;
  Buffer* b = host.spool();
  if (!b) return;
  // Taken only once the interval has passed and a spool is there, because whatever is taken has to
  // be reported or put back below.
  auto drops = b->TakeDrops();
  if (drops.empty()) return;
  // Set even if the reports then fail, so a spool that refuses them is tried again after
  // kLossReportEvery and not at every call. A call that found no drops leaves the time alone.
  lossAt_ = now;
  std::vector<Drop> owed;
  for (const auto& d : drops) {
    bj::object data{{"log_type", d.Kind},
                    {"dropped_lines", d.Lines},
                    {"dropped_bytes", d.Bytes},
                    {"block_bytes", b->BlockBytes()},
                    {"buffer_max_mb", b->Max()}};
    auto st = observation("queue", "spool", "partial", "queue_loss", nullptr, bj::value(std::move(data)),
                          obsWindowTimes{d.From, d.To});
    // A report that could not be stored is owed still: the next report carries it.
    if (!st) owed.push_back(d);
  }
  b->putBackDrops(owed);
}

// ---- masking of free texts and cells ----

std::string maskText(std::string_view text) {
  // The mask state lives only for this call, so its summaries are gone and the caller gets just
  // the text.
  if (text.empty()) return std::string();
  mask::Obs obs = processDefaultEngine()->Begin({});
  return mask::Blob(obs, text);
}

std::string maskCell(obsBuilder& b, std::string_view column, std::string_view value) {
  // The anchors make PartialMatch cover the whole value: "0" and "-1" are kept as they are, while
  // eleven digits or any other text in these three columns goes on to mask::Cell.
  static const RE2 numeric("^-?[0-9]{1,10}$");
  if (value.empty()) return std::string();
  std::string lower = base::toLower(column);
  if ((lower == "clear_text_password" || lower == "logon_to_change_password" || lower == "allow_empty_password") &&
      RE2::PartialMatch(value, numeric))
    return std::string(value);
  enum { none, env, cmdline } cls = none;
  if (lower == "cmdline" || lower == "command_line" || lower == "commandline" || lower == "command" || lower == "args")
    cls = cmdline;
  else if (lower == "environment" || lower == "env" || lower == "environ")
    cls = env;
  if (cls != none) {
    // Blob and CommandLine are not given the column, so it is set around the call. It is cleared
    // afterwards, or later texts of this builder would be masked under it.
    b.o.SetColumn(std::string(column));
    std::string out = cls == env ? mask::Blob(b.o, value) : mask::CommandLine(b.o, value);
    b.o.SetColumn("");
    return out;
  }
  return mask::Cell(b.o, column, value);
}

}  // namespace halvarine::agent
