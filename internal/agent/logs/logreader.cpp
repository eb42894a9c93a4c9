/*
 * Runs a log reader item: it finds the files, reads what was appended since the last run, filters
 * and masks the lines, and emits one observation. logRun::run drives this; readFromPosition calls
 * back into readLogFile with an offset, which takes whole lines only and passes them through
 * lines, line and record. Filtering and time reading mostly work on the line as read, while text
 * and field values go through the mask before they are shipped. Counters, notes, records and the
 * access format live in the logRun object and are shared by the files of one run, so an object
 * serves a single run.
 */
#include "internal/agent/logs/logreader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/accesslog/accesslog.h"
#include "internal/agent/core/access.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/logs/counters.h"
#include "internal/agent/logs/positions.h"
#include "internal/agent/plan/admit.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/plan/timelayout.h"
#include "internal/base/text.h"
#include "internal/mask/cells.h"
#include "internal/mask/fileas.h"
#include "internal/mask/scan.h"
#include "internal/platform/fs.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

namespace bj = boost::json;

// Turns a plan item into settled settings, so the run need not ask again whether a source or
// filter is present. A missing source acts like an empty one, and a missing filter leaves the
// regex, conditions and counts at their defaults.
logParams logParamsOf(const planItem& item) {
  logParams p;
  p.paths = item.paths();
  const planSource empty;
  const planSource& src = item.source ? *item.source : empty;
  if (auto it = logSyntaxes().find(src.log_syntax); it != logSyntaxes().end()) {
    p.family = it->second.format;
    p.dialect = it->second.accessKind;
  } else {
    p.family = "plain";  // admission refuses any other name
  }
  if (item.filter) {
    p.regex = item.filter->regex;
    p.where = item.filter->where;
    p.counts = item.filter->count;
  }
  // A number outside 1 to kLogRecordsMost is replaced by the default, not clamped: 0 and a number
  // one too high both give kLogRecordsDefault.
  p.maxRecords = item.max_records >= 1 && item.max_records <= kLogRecordsMost ? item.max_records : kLogRecordsDefault;
  p.logFormat = src.log_format;
  p.summary = item.summary;
  // A format name that lineTimeLayout refuses leaves timeLayout empty, and record then does not
  // look for a time by layout.
  if (!src.time_format.empty())
    if (auto l = lineTimeLayout(src.time_format)) p.timeLayout = *l;
  return p;
}

std::string decodeUTF16LE(std::string_view bytes) { return utf16Text(bytes, byteOrder::little); }

// std::unique drops only neighbours that are equal, so the sort must come first.
std::vector<std::string> uniqueStrings(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Runs of blanks count as one separator and outer blanks yield nothing: " date  time" gives "date"
// and "time".
std::vector<std::string> splitBlank(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t st = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > st) out.emplace_back(s.substr(st, i - st));
  }
  return out;
}

// Looks for the "#Fields:" line at the head of the file, because a run that starts further on
// would never meet it. The search covers kW3CHeaderLines lines, and a later "#Fields:" line among
// them replaces an earlier one. It returns no names if there is none.
std::vector<std::string> w3cFields(int fd) {
  constexpr size_t kLineMost = size_t{1} << 20;
  std::vector<std::string> names;
  std::string buf;
  off_t at = 0;
  int lines = 0;
  std::string chunk(64 << 10, '\0');
  bool eof = false;
  while (lines < kW3CHeaderLines) {
    size_t nl = buf.find('\n');
    if (nl == std::string::npos) {
      if (eof) {
        // At the end of the file a last line without a line feed still counts. The 8 characters
        // cut off are "#Fields:" itself.
        if (!buf.empty() && buf.starts_with("#Fields:")) names = splitBlank(std::string_view(buf).substr(8));
        break;
      }
      if (buf.size() > kLineMost) break;  // a line too long ends the search, as it ends a scanner
      ssize_t r = ::pread(fd, chunk.data(), chunk.size(), at);
      // A read error is treated like the end of the file, so what is already in the buffer is
      // still looked at.
      if (r <= 0) {
        eof = true;
        continue;
      }
      // pread leaves the file position alone, so the offset has to be advanced by hand.
      at += r;
      buf.append(chunk.data(), size_t(r));
      continue;
    }
    std::string_view line(buf.data(), nl);
    if (line.size() > kLineMost) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("#Fields:")) names = splitBlank(line.substr(8));
    ++lines;
    buf.erase(0, nl + 1);
  }
  (void)::lseek(fd, 0, SEEK_SET);
  return names;
}

namespace {

bool hasWildcard(std::string_view p) { return p.find_first_of("*?[") != std::string_view::npos; }

// One run of a log reader item and everything its file reads share.
class logRun {
 public:
  logRun(fileHost& host, const planItem& item, const grant::Set& grants, obsBuilder& b)
      : host_(host),
        item_(item),
        src_(item.source ? *item.source : empty_),
        grant_(grants.find(item.publisher)),
        p_(logParamsOf(item)),
        b_(b) {}

  // Checks the regex before it touches a file, then finds the files, loads the positions, reads,
  // saves the positions and emits. Each early return goes through end first, so an observation is
  // emitted whichever way the run goes.
  void run() {
    for (const auto& p : p_.paths) {
      if (!p.empty()) {
        first_ = p;
        break;
      }
    }
    subject_.instanceKey = item_.instance_key;
    // Checked before RE2 compiles the pattern.
    if (p_.regex.size() > kItemRegexMost) {
      b_.errorf("regex longer than 512 bytes");
      end("unsupported", "quota_exceeded");
      return;
    }
    if (!p_.regex.empty()) {
      re2::RE2::Options o;
      o.set_log_errors(false);
      re_ = std::make_unique<re2::RE2>(p_.regex, o);
      if (!re_->ok()) {
        b_.errorf("regex: " + re_->error());
        end("error", "parser_failed");
        return;
      }
    }
    std::vector<std::string> found;
    bool denied = false;
    for (const auto& p : p_.paths) {
      auto matched = globFold(p);
      // A path that matches nothing is kept as it stands, so that statPath below yields the reason
      // why.
      if (matched.empty()) matched.push_back(p);
      for (const auto& m : matched) {
        auto st = platform::statPath(m);
        if (st) {
          found.push_back(m);
          continue;
        }
        const base::Error& e = st.error();
        int n = e.errnum();
        // A pattern without a match is no error, but a plain path that is missing is reported.
        if (hasWildcard(p) && (n == ENOENT || n == ENOTDIR)) continue;
        if (base::isPermission(e)) denied = true;
        b_.pathError(m, e);
      }
    }
    const std::string folder = host_.dataPath({"logreader"});
    // Named after the item, so two items that read the same file keep separate positions.
    const std::string offsetsPath = host_.dataPath({"logreader", fileSafeName(item_.id) + ".json"});
    if (!folder.empty())
      if (auto h = platform::volumes().toHost(folder)) ::mkdir(h->c_str(), 0700);
    loadedOffsets loaded = offsetsPath.empty() ? loadedOffsets{} : loadLogOffsets(offsetsPath);
    if (found.empty()) {
      // Leaves a file behind on a first run that found no log, so that if the write succeeds the
      // next load no longer finds the offsets absent.
      if (loaded.state == offsetsState::absent && !offsetsPath.empty()) (void)writeFileAtomic(offsetsPath, "{}", 0600);
      end("error", denied ? "access_denied" : "not_found");
      return;
    }
    // Two patterns may match the same path; without this its lines would be looked at twice in one
    // run.
    found = uniqueStrings(std::move(found));
    const int tomcat = accesslog::tomcatMajorOf(first_);
    // The iis dialect is left out because its columns come from the file's "#Fields:" line, which
    // line turns into a format.
    if (p_.family == "access" && !p_.logFormat.empty() && p_.dialect != "iis") {
      auto f = accesslog::Compile(p_.dialect, p_.logFormat, tomcat);
      if (!f) {
        b_.errorf(f.error().text());
        end("unsupported", "parser_failed");
        return;
      }
      format_ = std::move(*f);
    }
    tomcat_ = tomcat;
    if (p_.family == "access" && p_.summary) summary_.emplace();
    counters_ = newLogCounters(p_.counts, re_.get());
    start_ = host_.clock().now();
    if (loaded.state == offsetsState::unreadable) {
      notes_.push_back("offsets file unreadable or empty; lines written since the last run may have been skipped");
      // Set before any file is read, and partial keeps the first reason, so this one outlasts a
      // later "quota_exceeded".
      partial("partial_coverage");
    }
    idSet seen;
    // readFromPosition chooses the offsets and calls back here for reading, notes and a partial
    // status.
    logReadOps ops{
        [this](const std::string& path, int64_t off) { return readLogFile(path, off); },
        [this](std::string t) { notes_.push_back(std::move(t)); },
        [this](std::string_view r) { partial(r); },
    };
    for (const auto& path : found) {
      auto st = platform::statPath(path);
      // The file may have gone since the first look, and a pattern can match a folder; both are
      // passed over.
      if (!st || S_ISDIR(st->st_mode)) continue;
      auto final = canonicalPath(path);
      // Without a grant, a path that resolves is refused here. One that cannot be resolved goes
      // on, and readLogFile reports why it cannot be opened.
      if (final && (!grant_ || !grant_->WithinRoots(*final))) {
        notes_.push_back(std::string(baseNameOf(path)) + ": outside the publisher's roots");
        partial("permission_boundary");
        continue;
      }
      readFromPosition(loaded.offsets, loaded.state, seen, path, st->st_size, logFileID(path), ops);
    }
    if (!offsetsPath.empty()) {
      prune(loaded.offsets, first_);
      (void)writeFileAtomic(offsetsPath, offsetsJSON(loaded.offsets), 0600);
    }
    // A matched line is either shipped or counted as truncated: with a maximum of 100 and 130
    // matches, 100 are shipped and 30 truncated.
    if (truncated_ > 0) {
      b_.setLimit("records", int64_t(records_.size()), matched_);
      partial("quota_exceeded");
    }
    // Taken before the records are moved into data, because the log line at the end still needs
    // the number.
    const int64_t shipped = int64_t(records_.size());
    bj::object data{{"path", first_},
                    {"files", int64_t(found.size())},
                    {"scanned", scanned_},
                    {"matched", matched_},
                    {"shipped", shipped},
                    {"truncated", truncated_},
                    {"records", std::move(records_)},
                    {"format", p_.family}};
    bj::array notes;
    for (auto& n : notes_) notes.emplace_back(n);
    data["notes"] = std::move(notes);
    // Reported only where a time was looked for, so its absence differs from a count of 0.
    if (!p_.timeLayout.empty() || p_.family == "access") data["time_unparsed"] = timeUnparsed_;
    if (p_.family == "access") {
      data["parse_failed"] = parseFailed_;
      if (format_) data["access_format"] = format_->Source;
    }
    if (summary_) data["summary"] = summary_->finish([this](std::string_view t) { return mask::Blob(b_.o, t); });
    if (counters_) {
      // Counter values come from lines as read, so they are masked as they are written out.
      data["counters"] =
          counters_->result([this](std::string_view c, std::string_view v) { return mask::Cell(b_.o, c, v); });
      const std::string window = host_.dataPath({"logreader", fileSafeName(item_.id) + ".window.json"});
      data["window"] = logWindow(window, start_);
    }
    end(status_, reason_, std::move(data));
    host_.log().info("log observation", {{"item", item_.id},
                                         {"files", int64_t(found.size())},
                                         {"scanned", scanned_},
                                         {"matched", matched_},
                                         {"shipped", shipped}});
  }

 private:
  // Only the first reason is kept; later calls change nothing once the status has left "ok".
  void partial(std::string_view reason) {
    if (status_ != "ok") return;
    status_ = "partial";
    reason_ = reason;
  }

  // Fills in the document and emits it. The failure paths pass no data, so their observation has
  // an empty object there.
  void end(std::string_view status, std::string_view reason, bj::object data = {}) {
    subject_.path = first_;
    b_.doc.status = status;
    b_.doc.reasonCode = reason;
    b_.doc.subject = subject_;
    b_.doc.data = std::move(data);
    host_.emit(b_);
  }

  // Reads one file from an offset and processes its complete lines. The result carries the offset
  // after the last complete line, the size seen and true; the failure paths return a default
  // result instead.
  logReadOps::result readLogFile(const std::string& path, int64_t off) {
    const std::string name(baseNameOf(path));
    auto f = openCanonical(path);
    if (!f) {
      notes_.push_back(name + ": " + f.error().text());
      partial("access_denied");
      return {};
    }
    // The opened file is checked by its own final path, as the name may lead elsewhere now than
    // when run resolved it.
    if (!grant_ || !grant_->WithinRoots(f->finalPath)) {
      notes_.push_back(name + ": outside the publisher's roots");
      partial("permission_boundary");
      return {};
    }
    const int fd = f->file.fd();
    // Cleared for each file, so that one file's columns never name the values of the next.
    fieldNames_.clear();
    if (p_.family == "w3c" || (p_.family == "access" && p_.dialect == "iis")) fieldNames_ = w3cFields(fd);
    char bom[2] = {0, 0};
    // The byte order mark is looked for at the start of the file even when reading goes on further
    // in, since that is the only place that tells the encoding.
    bool utf16 = ::pread(fd, bom, 2, 0) == 2 && bom[0] == '\xFF' && bom[1] == '\xFE';
    // The mark's two bytes are skipped but stay counted in the offset that is returned.
    if (utf16 && off == 0) off = 2;
    if (::lseek(fd, off_t(off), SEEK_SET) < 0) return {};
    struct stat st {};
    int64_t size = ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
    std::string data;
    // The buffer is sized from the size seen now, so lines appended later wait for the next run.
    // An offset past the end gives an empty buffer instead of a negative size.
    data.resize(size_t(std::max<int64_t>(0, std::min(kLogReadMost, size - off))));
    size_t got = 0;
    while (got < data.size()) {
      ssize_t r = ::read(fd, data.data() + got, data.size() - got);
      if (r < 0) {
        notes_.push_back(name + ": " + base::Error::path("read", path, errno).text());
        return {};
      }
      // The file can shrink between fstat and read, so a short read ends the loop and the buffer
      // is cut to what came.
      if (r == 0) break;
      got += size_t(r);
    }
    data.resize(got);
    f->file.close();
    if (int64_t(got) == kLogReadMost)
      notes_.push_back(name + ": more than the per-run limit appended; continuing next run");
    size_t consumed = 0;
    std::string text;
    if (utf16) {
      // The last line feed that stands at an even offset with a zero byte after it.
      for (size_t i = data.size() & ~size_t{1}; i >= 2; i -= 2) {
        // Stepping by two from an even end keeps to whole UTF-16 units. With the five bytes of
        // "A", a line feed and half a "B", the match is at i = 4, and the odd byte is read again
        // next time.
        if (data[i - 2] == '\n' && data[i - 1] == '\0') {
          consumed = i;
          break;
        }
      }
      text = decodeUTF16LE(std::string_view(data).substr(0, consumed));
    } else {
      size_t nl = data.rfind('\n');
      // Without a line feed nothing is consumed, so a line still being written is left until it is
      // complete.
      consumed = nl == std::string::npos ? 0 : nl + 1;
      data.resize(consumed);
      text = std::move(data);
      // Removed after consumed was set, so the offset still counts the mark's three bytes.
      if (off == 0 && text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    }
    const std::string mode = mask::LogMode(b_.o, f->finalPath, src_.format, text);
    if (mode == "summary") {
      (void)mask::FileAs(b_.o, 0, f->finalPath, text, src_.format, false);
      notes_.push_back(name + ": summary class, no line is shipped");
      // The offset moves on although no line is used, so a later run does not read this text
      // again.
      return {off + int64_t(consumed), size, true};
    }
    const bool whole = mode == "file";
    // In this mode the whole text is masked at once, before it is split, so line and record do not
    // mask it a second time.
    if (whole) text = mask::FileAs(b_.o, 0, f->finalPath, text, src_.format, false).text;
    lines(path, text, whole);
    return {off + int64_t(consumed), size, true};
  }

  void lines(const std::string& path, std::string_view text, bool whole) {
    // One stream per piece of text: what it remembers from line to line does not reach the next
    // file.
    mask::Stream stream;
    for (size_t pos = 0; pos < text.size();) {
      size_t e = text.find('\n', pos);
      if (e == std::string_view::npos) e = text.size();
      std::string_view l = text.substr(pos, e - pos);
      pos = e + 1;
      while (l.ends_with('\r')) l.remove_suffix(1);
      if (l.empty()) continue;
      line(path, l, whole, stream);
    }
  }

  // Takes one line through parsing, the filters, the counts and the record limit, in that order.
  // scanned_ counts lines that are neither empty nor comments, and matched_ those that pass the
  // filter, whether shipped or not.
  void line(const std::string& path, std::string_view l, bool whole, mask::Stream& stream) {
    bool secret = false;
    std::string key;
    // Comes before any line is dropped, because the stream follows the text from line to line and
    // must see skipped lines too.
    if (!whole) std::tie(secret, key) = mask::InStream(b_.o, stream, l);
    if (l.starts_with('#')) {
      // A log can name new columns halfway through, so these replace the names found at the head
      // of the file.
      if (l.starts_with("#Fields:")) fieldNames_ = splitBlank(l.substr(8));
      return;
    }
    ++scanned_;
    std::optional<accesslog::Record> rec;
    if (p_.family == "access") {
      // With no format given, one is compiled from the column names if there are any or the
      // dialect is iis; otherwise it is guessed from this line.
      if (!format_) {
        if (p_.dialect == "iis" || !fieldNames_.empty()) {
          std::string joined;
          for (const auto& n : fieldNames_) joined += (joined.empty() ? "" : " ") + n;
          if (auto f = accesslog::Compile("iis", joined)) format_ = std::move(*f);
        } else if (guesses_ > 0) {
          if (auto g = accesslog::Guess(p_.dialect, {std::string(l)}, {}, tomcat_)) {
            format_ = std::move(*g);
            if (format_->Loose)
              notes_.push_back("access format guessed; columns after the known ones are not extracted");
          } else {
            // Only failed guesses use up the allowance. Once it is spent, further lines count as
            // failed without the cost of guessing.
            --guesses_;
          }
        }
      }
      if (!format_) {
        ++parseFailed_;
        return;
      }
      rec = format_->Parse(l);
      if (!rec) {
        ++parseFailed_;
        return;
      }
      // Added before the conditions are tested, so the summary covers the lines that parsed, while
      // counters and records cover only those that match.
      if (summary_) summary_->add(*rec);
      if (p_.where && !p_.where->match(rec->values)) return;
    } else if (re_ && !accesslog::matchLine(*re_, l, false, nullptr)) {
      return;
    }
    ++matched_;
    if (counters_) {
      // A secret line is still counted, but without its text, so that nothing of it can turn up as
      // a counter value.
      if (secret) {
        counters_->add("", nullptr);
      } else {
        counters_->add(l, rec ? &*rec : nullptr);
      }
    }
    // Checked after counting, so matched_ and the counters stay complete however few records are
    // shipped.
    if (int64_t(records_.size()) >= p_.maxRecords) {
      ++truncated_;
      return;
    }
    records_.push_back(record(path, l, whole, secret, key, rec));
  }

  // Builds the shipped form of a line. Access lines carry fields instead of text, w3c lines carry
  // both, and other lines carry text plus whatever fields lineFields finds. Text and field values
  // are masked, while the time is mostly read from the line as it was, since masking could change
  // it.
  bj::object record(const std::string& path, std::string_view l, bool whole, bool secret, const std::string& key,
                    const std::optional<accesslog::Record>& raw) {
    const int64_t n = int64_t(records_.size());
    std::string masked;
    if (whole) {
      masked = l;
    } else {
      // The record is not yet in records_, so its size is the index this record will get. The row
      // is cleared afterwards, so later masking is not tied to it.
      b_.o.SetRow(n);
      masked = secret ? mask::Secret(b_.o, l, key) : mask::LogLine(b_.o, l);
      b_.o.SetRow(std::nullopt);
    }
    std::string shown = masked.size() > kLogLineShipped ? masked.substr(0, kLogLineShipped) + "…" : masked;
    bj::object r{{"file", path}, {"line", shown}};
    bool hasFields = false, hasTs = false;
    if (raw) {
      bj::object fields;
      // Parsing the masked line gives fields that are already masked. If masking broke the layout,
      // the raw values are masked one by one instead.
      if (auto m = format_->Parse(masked)) {
        for (const auto& [k, v] : m->values) fields[k] = v;
      } else {
        b_.o.SetRow(n);
        for (const auto& [k, v] : raw->values) fields[k] = mask::Cell(b_.o, k, v);
        b_.o.SetRow(std::nullopt);
      }
      // Replaces the object made above, so the "line" text is dropped and only file and fields
      // remain.
      r = bj::object{{"file", path}, {"fields", std::move(fields)}};
      hasFields = true;
      if (raw->has("@timestamp")) {
        r["ts"] = raw->get("@timestamp");
        hasTs = true;
      } else if (raw->has("raw:timestamp")) {
        unparsed(r);
        // Set although no time was read, so the layout below is not tried and the line is counted
        // as unparsed only once.
        hasTs = true;
      }
    } else if (p_.family == "w3c" && !fieldNames_.empty()) {
      auto values = splitBlank(shown);
      bj::object fields;
      // Stops at the shorter of names and values, so a cut line simply lacks its last columns.
      for (size_t i = 0; i < fieldNames_.size() && i < values.size() && i < p_.w3cFieldsMost; ++i)
        fields[fieldNames_[i]] = values[i];
      if (fields.contains("date") && fields.contains("time")) {
        // Joined as UTC: 2026-01-01 and 09:00:00 give "2026-01-01T09:00:00Z". as_string holds here
        // because the loop above stores only strings.
        r["ts"] = std::string(fields["date"].as_string()) + "T" + std::string(fields["time"].as_string()) + "Z";
        hasTs = true;
      }
      r["fields"] = std::move(fields);
      hasFields = true;
    }
    // Secret lines get no fields, since a captured value could be part of what was hidden. Text
    // masked as a whole file is shipped as a line only.
    if (!hasFields && !whole && !secret) {
      auto f = lineFields(re_.get(), masked, l,
                          [this](std::string_view c, std::string_view v) { return mask::Cell(b_.o, c, v); });
      if (f) {
        bj::object fields;
        for (auto& [k, v] : *f) fields[k] = v;
        r["fields"] = std::move(fields);
      }
    }
    if (!hasTs && !p_.timeLayout.empty()) {
      // Reads the line before masking, with the run's start as the reference for times that do not
      // state their year.
      if (auto t = lineTime(p_.timeLayout, l, start_)) {
        r["ts"] = base::rfc3339(*t, true, 9);
      } else {
        unparsed(r);
      }
    }
    return r;
  }

  // An empty ts together with the reason code tells a time that could not be read from one that
  // was never looked for.
  void unparsed(bj::object& r) {
    r["ts"] = "";
    r["reason_code"] = "time_unparsed";
    ++timeUnparsed_;
  }

  // Static, so that src_ has something lasting to refer to when the item has no source.
  static inline const planSource empty_{};
  fileHost& host_;
  const planItem& item_;
  const planSource& src_;
  // Null if the publisher has no grant; then no file is read.
  const grant::Grant* grant_;
  const logParams p_;
  obsBuilder& b_;
  std::unique_ptr<re2::RE2> re_;
  std::string first_;
  subjectV2 subject_;
  std::string status_ = "ok", reason_;
  std::vector<std::string> notes_;
  bj::array records_;
  int64_t scanned_ = 0, matched_ = 0, truncated_ = 0, parseFailed_ = 0, timeUnparsed_ = 0;
  // Empty until run compiles the item's own format, or line finds one from the column names or by
  // a guess.
  std::optional<accesslog::Format> format_;
  int tomcat_ = 0;
  int guesses_ = kGuessesPerRun;
  std::optional<accessSummary> summary_;
  std::unique_ptr<logCounters> counters_;
  base::Time start_{};
  std::vector<std::string> fieldNames_;
};

}  // namespace

// Without an observation to fill in, nothing is read and no position moves.
void runLogReader(fileHost& host, const base::context&, const planItem& item, const grant::Set& grants) {
  auto b = host.beginObs("log_reader", item);
  if (!b) return;
  logRun(host, item, grants, *b).run();
}

}  // namespace halvarine::agent
