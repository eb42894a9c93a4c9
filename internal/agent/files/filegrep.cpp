/*
 * Searches files line by line for a regular expression and emits one observation with the total
 * count, the listed lines after masking and a row for each file. The entry function compiles the
 * pattern, begins the observation and hands both to a run object, which expands each path, opens
 * it, checks the final path against the publisher's roots, reads it up to the byte cap, decodes it
 * and scans the text. Rows, matches, status and the paths already read are shared over all files,
 * so the file and line caps hold for the whole run. The data are moved into the observation at the
 * end, which therefore happens once.
 */
#include "internal/agent/files/filegrep.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/files/fileops.h"
#include "internal/agent/plan/paths.h"
#include "internal/base/text.h"
#include "internal/mask/fileas.h"
#include "internal/mask/scan.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

// The longest prefix of valid UTF-8 text within limit bytes that ends between two characters.
std::string_view cutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[n] is the first byte left out, and it exists because the text is longer than the limit.
  // While it is a continuation byte the cut lies inside a character: with limit 1024 and a
  // three-byte character at 1022 to 1024, n goes back to 1022 and the whole character is dropped.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// Whether "(?m)" before the pattern finds, in a text without carriage returns, a match in every
// line that the pattern matches alone: not where the pattern anchors at the whole text (\A, \z)
// or turns a flag off again, which could be multi-line mode.
bool wholeTextSearchable(std::string_view pattern) {
  // A plain text search, so an escaped backslash followed by A is turned down too. A wrong no
  // costs speed alone, as the lines are then searched one by one; a wrong yes could lose matches.
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  for (size_t i = pattern.find("(?"); i != std::string_view::npos; i = pattern.find("(?", i + 2)) {
    // Looks for a minus from "(?" up to the next ")" or ":". "(?i)" passes and "(?s-m:" does not;
    // a named group with a minus in its body, as in (?P<a>x-y), is turned down as well, which
    // again costs only speed.
    for (size_t j = i + 2; j < pattern.size() && pattern[j] != ')' && pattern[j] != ':'; ++j)
      if (pattern[j] == '-') return false;
  }
  return true;
}

}  // namespace

bool authorizedKeysItem(const std::vector<std::string>& paths) {
  // An empty list is no key item, so it gets the general file default and not the larger one for
  // keys.
  if (paths.empty()) return false;
  for (const auto& p : paths) {
    size_t cut = p.find_last_of("\\/");
    std::string base = base::toLower(cut == std::string::npos ? p : p.substr(cut + 1));
    if (base != "authorized_keys" && base != "administrators_authorized_keys") return false;
  }
  return true;
}

grepCaps grepCapsOf(const planItem& item, const grant::Set& grants) {
  const planSource empty;
  const planSource& src = item.source ? *item.source : empty;
  grepCaps c;
  // Zero or less counts as not set and takes a default, 64 or 1024 for key files, while too large
  // a number is lowered: 5000 becomes 4096.
  int64_t files = src.limits.max_files;
  if (files >= 1 && files <= kGrepFilesMost)
    c.files = files;
  else if (files > kGrepFilesMost)
    c.files = kGrepFilesMost;
  else
    c.files = authorizedKeysItem(src.paths) ? kGrepKeyFilesDefault : kGrepFilesDefault;
  int64_t bytes = src.limits.max_file_bytes;
  // Here both ends lead to the maximum: 0 and 9,000,000 each give 8,388,608.
  c.bytes = bytes >= 1 && bytes <= kGrepBytesMost ? bytes : kGrepBytesMost;
  // The grant can only lower a cap, and a quota of zero or less sets none. Without a grant the
  // caps stay as they are, but the run then refuses each file it opens.
  if (const grant::Grant* g = grants.find(item.publisher)) {
    if (g->quota.max_files_per_source > 0 && g->quota.max_files_per_source < c.files)
      c.files = g->quota.max_files_per_source;
    if (g->quota.max_file_bytes > 0 && g->quota.max_file_bytes < c.bytes) c.bytes = g->quota.max_file_bytes;
  }
  int64_t lines = src.max_lines;
  // 0 gives the default of 50, 20 stays 20 and 501 gives 500.
  c.lines = lines >= 1 && lines <= kGrepLinesMost ? lines : lines <= 0 ? kGrepLinesDefault : kGrepLinesMost;
  return c;
}

// re_ is a reference, so the expression has to outlive the matcher. whole_ stays empty when the
// pattern is unsuitable or does not compile with the prefix, and scan then falls back to single
// lines.
lineMatcher::lineMatcher(const RE2& re) : re_(re) {
  if (!wholeTextSearchable(re.pattern())) return;
  RE2::Options o = re.options();
  o.set_log_errors(false);
  auto whole = std::make_unique<RE2>("(?m)" + re.pattern(), o);
  if (whole->ok()) whole_ = std::move(whole);
}

void lineMatcher::eachLine(std::string_view text, const std::function<void(int64_t, std::string_view)>& fn) const {
  int64_t number = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    bool fed = end != std::string_view::npos;
    if (!fed) end = text.size();
    // The line feed counts towards the length: 1,048,575 bytes plus a feed still pass, one byte
    // more ends the search, and lines after that are not looked at.
    if (end - pos + (fed ? 1 : 0) > kGrepLineMax) return;
    std::string_view line = text.substr(pos, end - pos);
    if (fed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    if (RE2::PartialMatch(line, re_)) fn(number, line);
    // Past a last line without a feed this is beyond the end and stops the loop. A text that ends
    // in a feed has no further empty line: "a\n" is one line.
    pos = end + 1;
  }
}

void lineMatcher::scan(std::string_view text, const std::function<void(int64_t, std::string_view)>& fn) const {
  // A carriage return before a line feed is not part of the line, but the whole-text search would
  // see it before the line's end.
  if (!whole_ || text.find('\r') != std::string_view::npos) {
    eachLine(text, fn);
    return;
  }
  int64_t number = 0;  // lines before pos
  size_t pos = 0;      // the start of a line
  while (pos < text.size()) {
    re2::StringPiece m;
    // Finds the next place where a line could match; everything between pos and that place is
    // known not to match and is skipped.
    if (!whole_->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &m, 1)) return;
    size_t at = static_cast<size_t>(m.data() - text.data());
    // The line that holds the start of the candidate (a line feed belongs to the line it ends).
    size_t start = pos;
    // The check keeps at - 1 from going below zero. In "ab\ncd" with a match at 4, the feed at 2
    // is found and the line starts at 3; a feed before pos would belong to a line already done.
    if (at > pos) {
      size_t nl = text.rfind('\n', at - 1);
      if (nl != std::string_view::npos && nl >= pos) start = nl + 1;
    }
    if (start >= text.size()) return;  // an empty match after the last line feed: no line there
    // The lines passed over: each must fit, or the search ends before the candidate.
    if (start - pos > kGrepLineMax) {
      // Runs only if the skipped stretch is longer than one line may be, as a shorter one cannot
      // hold an overlong line. A feed is found each time, because start comes right after one.
      for (size_t p = pos; p < start;) {
        size_t nl = text.find('\n', p);
        if (nl - p + 1 > kGrepLineMax) return;
        p = nl + 1;
      }
    }
    // Each feed passed over is one line, which keeps the numbers equal to those of eachLine.
    number += std::count(text.begin() + ptrdiff_t(pos), text.begin() + ptrdiff_t(start), '\n');
    size_t end = text.find('\n', start);
    bool fed = end != std::string_view::npos;
    if (!fed) end = text.size();
    if (end - start + (fed ? 1 : 0) > kGrepLineMax) return;
    std::string_view line = text.substr(start, end - start);
    ++number;
    // The whole-text match is just a candidate, since it may run across a feed: a\s+b matches
    // "a\nb", but neither of its lines. The line alone decides, and the search goes on after it
    // either way.
    if (RE2::PartialMatch(line, re_)) fn(number, line);
    pos = end + 1;
  }
}

namespace {

// One run of a content-search item: the rows and matches so far, the observation's status and
// reason, the final paths already read, the paths that named nothing and the stop at the file cap.
class grepRun {
 public:
  // The run keeps references to the host, the item, the observation and the expression, so they
  // must outlive it. grant_ is null when the publisher has none.
  grepRun(fileHost& host, const planItem& item, const grant::Set& grants, obsBuilder& b, const RE2& re)
      : host_(host),
        item_(item),
        src_(item.source ? *item.source : empty_),
        grant_(grants.find(item.publisher)),
        caps_(grepCapsOf(item, grants)),
        b_(b),
        matcher_(re) {}

  void run() {
    subjectV2 subject;
    subject.instanceKey = item_.instance_key;
    for (const auto& p : item_.paths()) {
      // The subject carries the first path that is not empty, as written, even if it is a pattern
      // or names nothing.
      if (subject.path.empty()) subject.path = p;
      // A path without a pattern comes back as itself: only a pattern can name nothing.
      auto found = globFold(p);
      if (found.empty()) {
        addMissing(p);
        continue;
      }
      for (const auto& x : found)
        if (!visit(x)) break;
      if (stop_) break;
    }
    finish(subject);
  }

 private:
  void addMissing(const std::string& p) {
    if (std::find(missing_.begin(), missing_.end(), p) == missing_.end()) missing_.push_back(p);
  }

  // The first reason stays. The file cap and the roots check do not go through here and replace an
  // earlier reason.
  void degrade(std::string_view reason) {
    if (status_ != "ok") return;
    status_ = "partial";
    reason_ = reason;
  }

  static bj::object failedRow(const std::string& path, std::string_view status, std::string_view reason) {
    return bj::object{{"path", path}, {"status", status}, {"reason_code", reason}};
  }

  void errorRow(const std::string& x, const base::Error& e) {
    // A missing file gets no row and leaves the status alone, so an item whose paths are all
    // missing ends ok with count 0.
    if (base::isNotExist(e)) {
      addMissing(x);
      return;
    }
    b_.errorf(x + ": " + e.text());
    bool denied = base::isPermission(e);
    std::string_view reason = denied ? "access_denied" : "source_unreadable";
    rows_.emplace_back(failedRow(x, denied ? "denied" : "error", reason));
    degrade(reason);
  }

  // At the file cap: the run stops, once saying so.
  void capReached() {
    if (stop_) return;
    b_.errorf(fmt::format("more than {} files; the rest is not read", caps_.files));
    b_.setLimit("files", caps_.files, 0);
    stop_ = true;
    status_ = "partial";
    reason_ = "quota_exceeded";
  }

  // Rows for denied and failed files use up the cap too; missing paths do not.
  bool full() const { return int64_t(rows_.size()) >= caps_.files; }

  // One path found for an item path; false when the run stops here.
  bool visit(const std::string& x) {
    auto open = openCanonical(x);
    if (!open) {
      // Checked before the error is recorded, as that could add a row beyond the cap.
      if (full()) {
        capReached();
        return false;
      }
      errorRow(x, open.error());
      return true;
    }
    const std::string r = open->finalPath;
    // Two paths or links that lead to the same file are searched once. This comes before the cap
    // check, so a repeat at the cap does not stop the run.
    if (read_.contains(r)) return true;
    if (full()) {
      capReached();
      return false;
    }
    read_.insert(r);
    // The final path is judged, not the one asked for, so a link inside the roots that leads
    // outside is refused, before any content is read.
    if (!grant_ || !grant_->WithinRoots(r)) {
      b_.errorf(x + ": outside the publisher's roots");
      status_ = "partial";
      reason_ = "permission_boundary";
      rows_.emplace_back(failedRow(r, "denied", "permission_boundary"));
      return true;
    }
    int fd = open->file.fd();
    auto st = platform::statHandle(fd);
    if (!st) {
      errorRow(r, st.error());
      return true;
    }
    if (!S_ISREG(st->st_mode)) {
      rows_.emplace_back(failedRow(r, "error", "invalid_value"));
      b_.errorf(r + ": not a regular file");
      return true;
    }
    std::string raw;
    // One byte more than the cap is asked for, which tells a file of exactly the cap's size from a
    // longer one without relying on its reported size.
    if (auto rd = readUpTo(fd, raw, size_t(caps_.bytes) + 1); !rd) {
      errorRow(r, base::Error::path("read", r, rd.error()));
      return true;
    }
    open->file.close();
    bool truncated = int64_t(raw.size()) > caps_.bytes;
    if (truncated) {
      b_.setLimit("bytes", caps_.bytes, int64_t(raw.size()));
      degrade("quota_exceeded");
      raw.resize(size_t(caps_.bytes));
    }
    search(r, std::move(raw), truncated);
    return true;
  }

  void search(const std::string& r, std::string raw, bool truncated) {
    // The size is taken before decoding, since raw is given away on the next step; the row thus
    // reports bytes as read, not the length of the text.
    const int64_t searched = int64_t(raw.size());
    // Taken over, not copied: a file's bytes are held once, then its text.
    decodedText decoded = decodeText(std::move(raw));
    const std::string text = base::validUTF8(decoded.text) ? std::move(decoded.text) : base::toValidUTF8(decoded.text);
    const std::string fileClass = mask::Classify(b_.o.engine(), r, mask::headOf(text));
    bool withheld = fileClass == "summary" || fileClass == "secret_file" || src_.privacy.secret_file;
    // Marks where this file's summaries begin, so that those of earlier files are left alone when
    // some are taken back below.
    const size_t mark = b_.o.Summaries().size();
    std::optional<std::vector<std::string_view>> masked;  // the whole-file masking, line for line
    std::string maskedText;
    bool maskedOnce = false;
    std::set<int64_t> listed;
    int64_t count = 0;
    matcher_.scan(text, [&](int64_t number, std::string_view line) {
      // Counting comes before the cap check, so both counts cover every matching line that the
      // scan reaches, also those not listed.
      ++total_;
      ++count;
      if (src_.presence_only || int64_t(matches_.size()) >= caps_.lines) return;
      // The whole file is masked at the first line to be listed and not before, so a file without
      // one never pays for it.
      if (!maskedOnce) {
        maskedOnce = true;
        auto res = mask::FileAs(b_.o, std::nullopt, r, text, src_.format, src_.privacy.secret_file);
        size_t feeds = size_t(std::count(text.begin(), text.end(), '\n'));
        // Masked lines are picked by number, which works only if masking kept the number of feeds.
        // If it did not, or gave a summary, the masked text is not used.
        if (res.fileClass != "summary" && size_t(std::count(res.text.begin(), res.text.end(), '\n')) == feeds) {
          maskedText = std::move(res.text);
          masked.emplace();
          // N feeds give N + 1 pieces, the last one empty after a final feed. The pieces point
          // into maskedText, which must not change while they are in use.
          for (size_t p = 0;;) {
            size_t nl = maskedText.find('\n', p);
            masked->push_back(std::string_view(maskedText).substr(p, nl == std::string::npos ? nl : nl - p));
            if (nl == std::string::npos) break;
            p = nl + 1;
          }
        } else {
          // The masked text is dropped, so the summaries it added go as well.
          b_.o.Rollback(mark);
        }
      }
      if (masked && number <= int64_t(masked->size())) {
        std::string_view m = (*masked)[size_t(number - 1)];
        if (!m.empty() && m.back() == '\r') m.remove_suffix(1);
        listed.insert(number);
        addMatch(r, number, cutText(m, kGrepLineText));
      } else if (!withheld) {
        // Masked whole before the cut, so that a secret the cut would shorten is still found.
        addMatch(r, number, cutText(mask::LogLine(b_.o, line), kGrepLineText));
      }
    });
    // Masking covered the whole text, but only summaries for lines that are really listed belong
    // in the observation.
    if (masked && b_.o.Summaries().size() > mark)
      b_.o.Retain(mark, [&](const mask::Summary& s) { return listed.contains(s.line); });
    bj::object row{{"path", r}, {"status", "ok"}, {"count", count}, {"class", fileClass}, {"bytes", searched}};
    if (truncated) row["truncated"] = true;
    if (withheld && !masked && count > 0 && !src_.presence_only) row["lines_withheld"] = true;
    rows_.emplace_back(std::move(row));
  }

  void addMatch(const std::string& path, int64_t number, std::string_view text) {
    matches_.emplace_back(bj::object{{"path", path}, {"line", number}, {"text", text}});
  }

  void finish(const subjectV2& subject) {
    bool anyOk = std::any_of(rows_.begin(), rows_.end(),
                             [](const bj::value& v) { return v.as_object().at("status").as_string() == "ok"; });
    // Partial promises at least one file searched; without an ok row it becomes error. A file cut
    // at the byte cap has an ok row and stays partial.
    if (!anyOk && status_ == "partial") status_ = "error";
    if (total_ > caps_.lines && !src_.presence_only)
      b_.errorf(fmt::format("{} matching lines; the first {} are listed", total_, caps_.lines));
    b_.doc.status = status_;
    b_.doc.reasonCode = reason_;
    b_.doc.confirmedAt = b_.doc.collectedAt;
    if (!subject.empty()) b_.doc.subject = subject;
    bj::array missing;
    for (const auto& m : missing_) missing.emplace_back(bj::string_view(m));
    // matches_ and rows_ are moved out here, which is why the search for an ok row comes first.
    b_.doc.data = bj::object{{"count", total_},
                             {"present", total_ >= 1},
                             {"matches", std::move(matches_)},
                             {"files", std::move(rows_)},
                             {"presence_only", src_.presence_only},
                             {"missing", std::move(missing)}};
    host_.emit(b_);
  }

  // Stands in for an item without a source. It is static because src_ is a reference and needs an
  // object that outlasts the constructor.
  static inline const planSource empty_{};
  fileHost& host_;
  const planItem& item_;
  const planSource& src_;
  const grant::Grant* grant_;
  const grepCaps caps_;
  obsBuilder& b_;
  lineMatcher matcher_;
  bj::array matches_, rows_;
  int64_t total_ = 0;
  std::string status_ = "ok", reason_;
  std::set<std::string> read_;
  std::vector<std::string> missing_;
  bool stop_ = false;
};

}  // namespace

void runFileGrep(fileHost& host, const base::context&, const planItem& item, const grant::Set& grants) {
  const std::string pattern = item.source ? item.source->pattern : std::string();
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(pattern, o);
  auto b = host.beginObs("file_grep", item);
  // Without an observation there is nothing to report into, and the run ends with none emitted.
  if (!b) return;
  // A pattern that does not compile is still reported in an observation, and no file is opened.
  if (!re.ok()) {
    b->doc.status = "error";
    b->doc.reasonCode = "invalid_value";
    b->errorf("pattern: " + re.error());
    host.emit(*b);
    return;
  }
  grepRun(host, item, grants, *b, re).run();
}

}  // namespace halvarine::agent
