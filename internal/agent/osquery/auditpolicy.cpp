/*
 * Reads the Windows audit policy by running auditpol.exe, turns the CSV into a map keyed by
 * subcategory GUID, and derives table rows and a short digest from that map. The watch loop takes
 * its reader and its reporter as callbacks, compares digests to tell a changed policy from an
 * unchanged one, and runs its checks one after another on the calling thread. Event 4719 reaches
 * the loop through a wake signal, so it brings a check forward without doing the reading itself. A
 * fixed table, built on first use, maps Security event IDs to subcategory GUIDs.
 */
#include "internal/agent/osquery/auditpolicy.h"

#include <algorithm>
#include <vector>

#include "internal/agent/core/children.h"
#include "internal/agent/core/fileutil.h"
#include "internal/base/text.h"
#include "internal/platform/paths.h"

namespace halvarine::agent {

using namespace std::chrono_literals;

namespace {

// More than any real report (about 60 subcategories of a hundred bytes each).
constexpr int64_t kAuditpolOutputLimit = 4 << 20;

// A CSV reader in the manner of Go's encoding/csv with a variable number of fields per record:
// quoted fields with doubled quotes inside, CR LF read as LF, empty lines passed over, no trimming.
class csvReader {
 public:
  // Holds a view, not a copy, so the text must outlive the reader.
  explicit csvReader(std::string_view text) : s_(text) {}

  // The next record; none at the end; the reader's error for a quoting fault.
  base::Result<std::optional<std::vector<std::string>>> next() {
    while (pos_ < s_.size() && (s_[pos_] == '\n' || (s_[pos_] == '\r' && peek(1) == '\n'))) newline();
    if (pos_ >= s_.size()) return std::nullopt;
    std::vector<std::string> rec;
    // Saved because line breaks inside quoted fields advance line_; an unclosed quote is reported
    // against the line where its record began.
    size_t recLine = line_;
    for (;;) {
      std::string field;
      size_t col = pos_ - lineStart_ + 1;
      if (pos_ < s_.size() && s_[pos_] == '"') {
        ++pos_;
        for (;;) {
          if (pos_ >= s_.size()) return quoteError(recLine, col);
          char c = s_[pos_];
          if (c == '"') {
            if (peek(1) == '"') {
              field += '"';
              pos_ += 2;
              continue;
            }
            ++pos_;
            if (pos_ >= s_.size() || s_[pos_] == ',' || s_[pos_] == '\n' || (s_[pos_] == '\r' && peek(1) == '\n'))
              break;
            // pos_ already stands one past the quote, so the difference is the quote's own 1-based
            // column: a quote at offset 10 of its line leaves pos_ at offset 11 and is reported as
            // column 11.
            return quoteError(line_, pos_ - lineStart_);
          }
          if (c == '\n') {
            field += '\n';
            newline();
            continue;
          }
          if (c == '\r' && peek(1) == '\n') {
            field += '\n';
            // Steps over the CR so that newline() consumes the LF; the field receives a single
            // '\n' for the pair.
            ++pos_;
            newline();
            continue;
          }
          field += c;
          ++pos_;
        }
      } else {
        // A CR that is not followed by LF is ordinary data here, and a quote after the field's
        // first character is an error.
        while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '\n' && !(s_[pos_] == '\r' && peek(1) == '\n')) {
          if (s_[pos_] == '"')
            return base::fail("parse error on line " + std::to_string(line_) + ", column " +
                              std::to_string(pos_ - lineStart_ + 1) + ": bare \" in non-quoted field");
          field += s_[pos_++];
        }
      }
      rec.push_back(std::move(field));
      // After a comma the loop always reads another field, even at the end of the text, so "a,"
      // gives two fields, the second empty.
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      // The field loops stop only at a comma, an LF, a CR before an LF, or the end, so a CR found
      // here belongs to a line ending.
      if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
      if (pos_ < s_.size()) newline();
      return rec;
    }
  }

 private:
  // Past the end this gives NUL, which matches neither the quote nor the LF that callers test for.
  char peek(size_t k) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
  void newline() {
    ++pos_;
    ++line_;
    lineStart_ = pos_;
  }
  static std::unexpected<base::Error> quoteError(size_t line, size_t col) {
    return base::fail("parse error on line " + std::to_string(line) + ", column " + std::to_string(col) +
                      ": extraneous or missing \" in quoted-field");
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t lineStart_ = 0;
};

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

}  // namespace

boost::json::object auditSettingJSON(const auditSetting& s) {
  // Boost.JSON objects keep insertion order, so the order of these calls is the order of the
  // serialized keys.
  boost::json::object o;
  o.emplace("guid", s.GUID);
  o.emplace("name", s.Name);
  o.emplace("setting", s.Setting);
  o.emplace("success", s.Success);
  o.emplace("failure", s.Failure);
  return o;
}

base::Result<auditPolicyMap> auditPolicy(const base::context& ctx) {
  // The limit is derived from ctx, so a caller whose own deadline is shorter than 20 s still ends
  // the run early.
  auto [limited, cancel] = base::context::withTimeout(ctx, 20s);
  auto exe = platform::systemFile("auditpol.exe");
  if (!exe) {
    cancel();
    return base::fail("auditpol.exe", exe.error());
  }
  auto cmd = newChild(limited, *exe, {"/get", "/category:*", "/r"});
  ownOutput out = outputOwn(limited, *cmd, kAuditpolOutputLimit);
  cancel();
  if (!out.err) {
    std::string text = out.err.error().text();
    // The child's own message is added when it wrote one, which gives texts such as "auditpol.exe:
    // exit status 1: Access denied."
    if (auto e = trimmed(consoleText(out.stderrText)); !e.empty()) text += ": " + boundText(e, 300);
    return base::fail(base::Error("auditpol.exe: " + text, out.err.error()));
  }
  return parseAuditpolCSV(consoleText(out.out));
}

base::Result<auditPolicyMap> parseAuditpolCSV(std::string_view text) {
  // Left in place, the mark would become part of the first field, and a quote right after it would
  // be rejected as a bare quote.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  csvReader r(text);
  auditPolicyMap policy;
  bool header = true;
  for (;;) {
    auto rec = r.next();
    if (!rec) return base::fail(rec.error());
    if (!*rec) break;
    auto& f = **rec;
    // The exchange stands first so that it runs on the first record whatever its length; that
    // record is dropped by position, not by its contents. The size test guards f[4] below.
    if (std::exchange(header, false) || f.size() < 5) continue;
    auditSetting s;
    s.Name = trimmed(f[2]);
    // Upper-casing makes "{z}" and "{Z}" one key, so the later record replaces the earlier, and it
    // matches the spelling used in the event table.
    s.GUID = base::toUpper(base::trimSpace(f[3]));
    s.Setting = trimmed(f[4]);
    if (!s.GUID.starts_with('{')) continue;
    // Both searches are case-sensitive and independent: "Success and Failure" sets both flags, "No
    // Auditing" sets neither, and a text without these English words leaves both false.
    s.Success = s.Setting.find("Success") != std::string::npos;
    s.Failure = s.Setting.find("Failure") != std::string::npos;
    std::string guid = s.GUID;
    policy[guid] = std::move(s);
  }
  return policy;
}

std::vector<std::map<std::string, std::string>> auditPolicyRows(const auditPolicyMap& policy) {
  std::vector<std::map<std::string, std::string>> rows;
  rows.reserve(policy.size());
  for (const auto& [guid, s] : policy)
    rows.push_back({{"subcategory", s.Name},
                    {"guid", guid},
                    {"setting", s.Setting},
                    {"success", s.Success ? "1" : "0"},
                    {"failure", s.Failure ? "1" : "0"}});
  return rows;
}

// Names and setting texts stay out, so a change of display language is no policy change, while an
// added or vanished subcategory is one. The map's sorted order makes the result independent of the
// order of the report.
std::string auditPolicyDigest(const auditPolicyMap& policy) {
  std::string d;
  for (const auto& [guid, s] : policy) {
    d += guid;
    d += '=';
    d += s.Success ? "true" : "false";
    d += '/';
    d += s.Failure ? "true" : "false";
    d += ';';
  }
  return d;
}

void auditPolicyWatch::run(const base::context& ctx) const {
  // Empty until a reading succeeds, so the first good reading after a failed start counts as a
  // change.
  std::optional<std::string> last;
  auto check = [&](std::string_view reason, bool forced) {
    auto p = read(ctx);
    if (!p) {
      // An unforced failure is silent and leaves last alone, so the next good reading is compared
      // with the last good one.
      if (forced) report(nullptr, &p.error(), reason);
      return;
    }
    std::string d = auditPolicyDigest(*p);
    bool same = last && *last == d;
    // Stored on forced readings too; otherwise the next poll would report as "changed" a policy
    // that the interval had just reported.
    last = std::move(d);
    if (forced || !same) report(&*p, nullptr, reason);
  };
  check(kAuditReasonStart, true);
  base::clockSource& clock = ctx.clock();
  base::Time start = clock.now();
  base::Time nextEvery = start + every, nextPoll = start + poll;
  // A tick missed while a check ran is taken once, then the ticker keeps its own phase.
  auto advance = [&](base::Time& next, base::duration period) {
    base::Time now = clock.now();
    next += period;
    // Moves a late tick to the first slot after now. With a 60 s period, next at 60 and now at
    // 200: next becomes 120, then gains (80 / 60 + 1) * 60 = 120 and ends at 240. The period must
    // not be zero, because it divides.
    if (next <= now) next += ((now - next) / period + 1) * period;
  };
  base::wakeSignal none;
  // Without a kick the loop waits on a local signal that nobody notifies, so the wait serves as a
  // plain timer.
  base::wakeSignal& k = kick ? *kick : none;
  while (!ctx.done()) {
    base::Time now = clock.now();
    // When both ticks are due, the poll goes first and the interval follows on the next turn,
    // which makes two readings.
    if (now >= nextPoll) {
      advance(nextPoll, poll);
      check(kAuditReasonChanged, false);
      continue;
    }
    if (now >= nextEvery) {
      advance(nextEvery, every);
      check(kAuditReasonInterval, true);
      continue;
    }
    // Both ticks lie ahead of now at this point, so the span is positive. When the wait does not
    // return true, the loop looks at ctx and the clock again.
    if (k.wait(ctx, std::min(nextPoll, nextEvery) - now)) check(kAuditReasonEvent, false);
  }
}

const std::map<int64_t, std::string_view>& auditSubcategoryTable() {
  // Built once under the language's thread-safe static initialization and never freed, so
  // references stay valid through process exit. The GUID views point at string literals and live
  // just as long.
  static const auto* table = [] {
    auto* t = new std::map<int64_t, std::string_view>;
    const std::pair<std::string_view, std::vector<int64_t>> groups[] = {
        {"{0CCE9215-69AE-11D9-BED3-505054503030}", {4624, 4625, 4648}},
        {"{0CCE9216-69AE-11D9-BED3-505054503030}", {4634, 4647}},
        {"{0CCE921B-69AE-11D9-BED3-505054503030}", {4672}},
        {"{0CCE9217-69AE-11D9-BED3-505054503030}", {4740}},
        {"{0CCE923F-69AE-11D9-BED3-505054503030}", {4776}},
        {"{0CCE9242-69AE-11D9-BED3-505054503030}", {4768, 4771}},
        {"{0CCE9240-69AE-11D9-BED3-505054503030}", {4769}},
        {"{0CCE922B-69AE-11D9-BED3-505054503030}", {4688}},
        {"{0CCE922C-69AE-11D9-BED3-505054503030}", {4689}},
        {"{0CCE9235-69AE-11D9-BED3-505054503030}", {4720, 4722, 4723, 4724, 4725, 4726, 4738, 4767}},
        {"{0CCE9237-69AE-11D9-BED3-505054503030}", {4727, 4728, 4729, 4732, 4733, 4756, 4757}},
        {"{0CCE9236-69AE-11D9-BED3-505054503030}", {4741, 4742}},
        {"{0CCE9227-69AE-11D9-BED3-505054503030}", {4698, 4699, 4700, 4702}},
        {"{0CCE922F-69AE-11D9-BED3-505054503030}", {4719}},
        {"{0CCE923B-69AE-11D9-BED3-505054503030}", {4662}},
        {"{0CCE923C-69AE-11D9-BED3-505054503030}", {5136, 5137}},
        {"{0CCE921D-69AE-11D9-BED3-505054503030}", {4656, 4660, 4663}},
        {"{0CCE921E-69AE-11D9-BED3-505054503030}", {4657}},
        {"{0CCE9211-69AE-11D9-BED3-505054503030}", {4697}},
        {"{0CCE9228-69AE-11D9-BED3-505054503030}", {4673, 4674}},
        {"{0CCE9224-69AE-11D9-BED3-505054503030}", {5140}},
        {"{0CCE9244-69AE-11D9-BED3-505054503030}", {5145}},
        {"", {1102}},
    };
    for (const auto& [guid, ids] : groups)
      for (int64_t id : ids)
        if (!t->emplace(id, guid).second) std::abort();  // an event listed twice
    // A change to the list above must change this count as well, or the first use aborts the
    // process.
    if (t->size() != 48) std::abort();
    return t;
  }();
  return *table;
}

std::optional<std::string_view> auditSubcategoryOfEvent(int64_t eventId) {
  const auto& t = auditSubcategoryTable();
  auto it = t.find(eventId);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

bool noteAuditPolicyEvent(base::wakeSignal& kick, std::string_view channel, int64_t eventId) {
  // Only the signal is raised here; the policy is read later, on the thread that runs the watch.
  if (eventId != 4719 || !base::asciiEqualFold(channel, "Security")) return false;
  kick.notify();
  return true;
}

}  // namespace halvarine::agent
