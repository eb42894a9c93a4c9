/*
 * Turns log lines and access records into bounded figures. The counters and the access summary
 * work alike: add() gathers raw values one line or record at a time, and a const closing call,
 * result() or finish(), ranks them by count and applies the masking functions it is given. The
 * remaining functions keep no state in memory: they take named fields from a line, carry a time
 * window from one run to the next through a file, and read the time at a line's start.
 */
#include "internal/agent/logs/counters.h"

#include <time.h>

#include <algorithm>
#include <ctime>

#include <boost/json.hpp>

#include "internal/agent/core/fileutil.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/timelayout.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

// An empty pattern gives null, which add() takes as "no filter", not as an expression that matches
// nothing.
std::unique_ptr<re2::RE2> compiled(const std::string& pattern) {
  if (pattern.empty()) return nullptr;
  re2::RE2::Options o;
  o.set_log_errors(false);
  return std::make_unique<re2::RE2>(pattern, o);
}

// The index of the group of that name, -1 when the expression has none.
int groupIndex(const re2::RE2& re, const std::string& name) {
  // RE2 numbers groups from 1, group 0 being the whole match, so callers test for an index above
  // 0.
  const auto& m = re.NamedCapturingGroups();
  auto it = m.find(name);
  return it == m.end() ? -1 : it->second;
}

// Every invalid UTF-8 sequence removed (Go's strings.ToValidUTF8 with "").
std::string validPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = base::decodeRune(s, i);
    // A width of 1 tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and
    // is kept.
    if (!(r == 0xFFFD && w == 1)) out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

// Ties fall back to the key, so equal counts come out in the same order on every run.
bool byCountThenKey(const std::pair<std::string, int64_t>& a, const std::pair<std::string, int64_t>& b) {
  return a.second != b.second ? a.second > b.second : a.first < b.first;
}

}  // namespace

// The item expression is kept as a bare pointer, so it must outlive this object.
logCounters::logCounters(const std::vector<planCount>& counts, const re2::RE2* item) : item_(item) {
  for (const planCount& c : counts) {
    logCounter lc;
    lc.def = c;
    lc.re = compiled(c.regex);
    // Admission made sure the expression compiles; one that did not counts every line.
    if (lc.re && !lc.re->ok()) lc.re.reset();
    if (!c.by.empty()) lc.by.emplace();
    counters_.push_back(std::move(lc));
  }
}

std::unique_ptr<logCounters> newLogCounters(const std::vector<planCount>& counts, const re2::RE2* item) {
  if (counts.empty()) return nullptr;
  return std::make_unique<logCounters>(counts, item);
}

// Adds a line to each counter whose expression matches it, or that has none. The grouping value
// comes from the counter's own named group, else the item's, else the record's field, else it is
// empty. A group that exists but took no part in the match gives an empty value and still ends the
// search.
void logCounters::add(std::string_view line, const accesslog::Record* record) {
  std::optional<std::vector<std::optional<std::string_view>>> itemGroups;  // matched once per line
  bool itemMatched = false;
  std::vector<std::optional<std::string_view>> own;
  for (logCounter& c : counters_) {
    own.clear();
    if (c.re && !accesslog::matchLine(*c.re, line, false, &own)) continue;
    ++c.n;
    if (!c.by) continue;
    std::string value;
    bool found = false;
    if (c.re) {
      if (int g = groupIndex(*c.re, c.def.by); g > 0) {
        value = own[size_t(g)].value_or("");
        found = true;
      }
    }
    if (!found && item_) {
      if (int g = groupIndex(*item_, c.def.by); g > 0) {
        if (!itemGroups) {
          itemGroups.emplace();
          // itemGroups is filled before the match, so a failed match is remembered too and not
          // tried again for the next counter.
          itemMatched = accesslog::matchLine(*item_, line, false, &*itemGroups);
        }
        if (itemMatched) {
          value = (*itemGroups)[size_t(g)].value_or("");
          found = true;
        }
      }
    }
    if (!found && record) value = std::string(record->get(c.def.by));
    // Cut before the lookup, so values that share their first 1024 bytes count as one.
    if (value.size() > kCounterValueBytes) value.resize(kCounterValueBytes);
    // Once 500 values are held, a new one goes to other while a known one still grows. The map
    // stays bounded, and its counts plus other add up to n.
    if (auto it = c.by->find(value); it != c.by->end()) {
      ++it->second;
    } else if (c.by->size() < kCounterValuesMost) {
      c.by->emplace(std::move(value), 1);
    } else {
      ++c.other;
    }
  }
}

bj::array logCounters::result(const cellMasker& cell) const {
  bj::array out;
  for (const logCounter& c : counters_) {
    bj::object o{{"name", c.def.name}, {"count", c.n}};
    if (c.by) {
      // Different raw values can mask to the same text, so they are summed before ranking: two
      // values seen 2 and 3 times that both become "[M]" rank as one with 5.
      std::map<std::string, int64_t> merged;
      for (const auto& [v, n] : *c.by) merged[cell(c.def.by, v)] += n;
      std::vector<std::pair<std::string, int64_t>> sorted(merged.begin(), merged.end());
      std::sort(sorted.begin(), sorted.end(), byCountThenKey);
      // Starts from the lines that found no room in the map and gains the values past the
      // twentieth, so the shown counts plus other equal count.
      int64_t other = c.other;
      bj::array values;
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i < kCounterValuesShown) {
          values.push_back(bj::object{{"value", sorted[i].first}, {"count", sorted[i].second}});
        } else {
          other += sorted[i].second;
        }
      }
      o["by"] = c.def.by;
      o["values"] = std::move(values);
      o["other"] = other;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> lineFields(const re2::RE2* re, std::string_view masked,
                                                             std::string_view raw, const cellMasker& cell) {
  if (!re || re->NamedCapturingGroups().empty()) return std::nullopt;
  std::vector<std::optional<std::string_view>> g;
  bool fromRaw = false;
  if (!accesslog::matchLine(*re, masked, false, &g)) {
    // Masking can change the text so that the expression no longer fits. The raw line is then
    // matched instead, and fromRaw makes each of its values pass through cell before it is
    // returned.
    if (!accesslog::matchLine(*re, raw, false, &g)) return std::nullopt;
    fromRaw = true;
  }
  // In the order of the groups, so that a later group of a name overwrites an earlier one.
  std::map<std::string, std::string> out;
  for (const auto& [idx, name] : re->CapturingGroupNames()) {
    if (size_t(idx) >= g.size()) continue;
    // With 16 names held, new ones are skipped, but a name already present may still be
    // overwritten.
    if (out.size() >= kLineFieldsMost && !out.contains(name)) continue;
    std::string v(g[size_t(idx)].value_or(""));
    if (fromRaw) v = cell(name, v);
    // Bounded after masking, so cell sees the whole value and not a cut one.
    out[name] = v.size() > kLineFieldBytes ? boundText(v, kLineFieldBytes) : v;
  }
  return out;
}

// Each call moves the stored mark forward, so it belongs once in a run; a second call would report
// a window starting at the first. A missing file leaves from empty, and a failed write does not
// keep the window from being returned.
bj::object logWindow(std::string_view path, base::Time start) {
  std::string from;
  if (auto text = readRegular(path, base::kStateFileMax)) {
    (void)base::json::binder().str("to", from).decode(*text, base::json::parseMode::lenient);
  }
  std::string to = base::rfc3339(start);
  (void)writeFileAtomic(path, bj::serialize(bj::object{{"to", to}}), 0600);
  return bj::object{{"from", from}, {"to", to}};
}

std::vector<kv> topN(const std::map<std::string, int64_t>& counts, size_t n) {
  std::vector<std::pair<std::string, int64_t>> sorted(counts.begin(), counts.end());
  std::sort(sorted.begin(), sorted.end(), byCountThenKey);
  if (sorted.size() > n) sorted.resize(n);
  std::vector<kv> out;
  for (auto& [k, c] : sorted) out.push_back({std::move(k), c, {}});
  return out;
}

void accessSummary::add(const accesslog::Record& r) {
  ++total_;
  int status = r.Status();
  // 404 / 100 gives "4xx"; anything outside 100 to 599 is "other".
  ++byClass_[status >= 100 && status <= 599 ? std::to_string(status / 100) + "xx" : "other"];
  if (std::string_view ip = r.get("source.ip"); !ip.empty()) ++sources_[std::string(ip)];
  std::string_view path = r.get("url.path");
  // Failing means 400 or more with no upper limit, so 999 is classed "other" and still counts as a
  // failing path.
  if (status < 400 || path.empty()) return;
  ++failures_[std::string(path)];
  std::string_view q = r.get("url.query");
  if (q.empty()) return;
  // The cut at 256 bytes may split a character; validPart drops the broken tail.
  std::string sample = validPart(q.substr(0, std::min<size_t>(q.size(), 256)));
  auto& list = samples_[std::string(path)];
  // Keeps the first three distinct queries of a path, compared after the cut.
  if (list.size() < 3 && std::find(list.begin(), list.end(), sample) == list.end()) list.push_back(std::move(sample));
}

bj::object accessSummary::finish(const textMasker& blob) const {
  bj::object classes;
  for (const auto& [k, n] : byClass_) classes[k] = n;
  auto json = [](const std::vector<kv>& list) {
    bj::array a;
    for (const kv& e : list) {
      bj::object o{{"key", e.key}, {"count", e.count}};
      if (!e.sample_queries.empty()) {
        bj::array s;
        for (const auto& q : e.sample_queries) s.emplace_back(q);
        o["sample_queries"] = std::move(s);
      }
      a.push_back(std::move(o));
    }
    return a;
  };
  std::vector<kv> errors = topN(failures_, 10);
  for (kv& e : errors) {
    // samples_ is keyed by the raw path, so this lookup must come before the key is cut and masked
    // below.
    if (auto it = samples_.find(e.key); it != samples_.end()) {
      for (const std::string& q : it->second) {
        // The "?" lets blob see the text as a query string. It is removed afterwards only if
        // masking left it in place.
        std::string m = blob("?" + q);
        if (m.starts_with('?')) m.erase(0, 1);
        e.sample_queries.push_back(std::move(m));
      }
    }
    if (size_t cut = e.key.find('?'); cut != std::string::npos) e.key.resize(cut);
    e.key = blob(e.key);
  }
  return bj::object{{"total", total_},
                    {"by_status_class", std::move(classes)},
                    {"top_sources", json(topN(sources_, 10))},
                    {"top_error_paths", json(errors)}};
}

namespace {

// The moment of a time read by a layout: in its own offset when it named a zone (an abbreviation
// other than the host's own is taken at the offset it read, 0 for an unknown one), else in the
// host's local time.
std::optional<base::Time> momentOf(const base::layoutTime& t) {
  std::tm tm{};
  tm.tm_year = int(t.year) - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  bool local = !t.zoned;
  if (t.zoned && !t.zone.empty() && t.zone != "UTC") {
    tzset();
    // A zone name the host itself uses is read as local time, so the host's own rules set the
    // offset, not the one in t.
    local = t.zone == tzname[0] || t.zone == tzname[1];
  }
  time_t sec = 0;
  if (local) {
    // -1 lets mktime work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    sec = std::mktime(&tm);
  } else {
    // timegm reads the fields as UTC, so the offset is taken off: 14:22:58 at +0130 is 5400
    // seconds less, 12:52:58 UTC.
    sec = timegm(&tm) - t.offset;
  }
  if (sec < -9'000'000'000LL || sec > 9'000'000'000LL) return std::nullopt;
  return base::fromUnix(sec, t.nanos);
}

}  // namespace

std::optional<base::Time> lineTime(std::string_view layout, std::string_view line, base::Time start) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!layout.starts_with('[') && line.starts_with('[')) line.remove_prefix(1);
  // The text may be longer or shorter than its layout, so prefixes are tried from the longest
  // down. With ",250" after the seconds, the 23-byte prefix wins before the 19-byte one, which
  // keeps the fraction. The cap bounds the work however long the line is.
  size_t i = std::min(line.size(), layout.size() + 16);
  std::optional<base::layoutTime> found;
  // i is unsigned; the test for 0 stops it from wrapping when half the layout's length is 0.
  for (; i >= layout.size() / 2 && i > 0; --i) {
    if (auto t = base::parseLayout(layout, line.substr(0, i))) {
      found = std::move(*t);
      break;
    }
  }
  if (!found) return std::nullopt;
  if (found->year == 0) {
    time_t s = base::unixSeconds(start);
    std::tm lt{};
    localtime_r(&s, &lt);
    found->year = lt.tm_year + 1900;
    auto m = momentOf(*found);
    // For a run on 1 January 2026, "Mar  7" first reads as March 2026 and so becomes March 2025.
    // The day of slack leaves a time slightly ahead of the start in the current year.
    if (m && *m > start + std::chrono::hours(24)) {
      found->year -= 1;
      // Worked out again from the fields rather than by taking off a fixed span, since years
      // differ in length.
      m = momentOf(*found);
    }
    return m;
  }
  return momentOf(*found);
}

}  // namespace halvarine::agent
