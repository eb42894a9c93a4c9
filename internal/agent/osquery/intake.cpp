/*
 * Turns osquery's result and status lines, and its timeouts, into observations that are emitted
 * through host_. A result line runs through a streaming decoder, so surplus rows are never built,
 * and then through begin, which ties it to its plan item. The order after that matters: the
 * lockout column is added first, revision and change time are taken from the raw rows, and masking
 * comes last. Status lines are parsed whole and pass health_, which holds back repeats, before an
 * observation is begun.
 */
#include "internal/agent/osquery/intake.h"

#include <charconv>
#include <cmath>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/agent/plan/agentplans.h"
#include "internal/agent/plan/tasks.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/text.h"
#include "internal/mask/scan.h"
#include "internal/platform/netapi.h"
#include "internal/sqlcheck/sqlcheck.h"

namespace halvarine::agent {

namespace bj = boost::json;

// ---- the streaming decoder ----

namespace {

// The SAX side of decodeResult. Frames follow the containers the line opens: the top object, a
// list of rows, one row, the diffResults object, and values passed over unbuilt.
class resultHandler {
 public:
  // The parser reads these four limits from its handler. They are switched off here, so what
  // bounds the memory is the length of the line and maxRows.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit resultHandler(size_t maxRows) : maxRows_(maxRows) {}

  osqueryResult out;
  std::string failure;        // why the line is refused; empty while it reads
  bool stoppedAtMax = false;  // a named snapshot reached its limit: the rest is not read
  bool topDone = false;
  bool betweenMembers = false;  // in the top object, before a member name or its end

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) { return check(open(kind::object), ec); }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return check(close(), ec); }
  bool on_array_begin(boost::system::error_code& ec) { return check(open(kind::array), ec); }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return check(close(), ec); }
  // A long name or string may arrive in pieces; part_ gathers them until on_key or on_string
  // brings the last one.
  bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    if (!skipping()) part_.append(s.data(), s.size());
    betweenMembers = false;
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) {
    if (skipping()) return true;
    part_.append(s.data(), s.size());
    frames_.back().key = std::move(part_);
    part_.clear();
    betweenMembers = false;
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, boost::system::error_code&) {
    if (!skipping()) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skipping()) return true;
    part_.append(s.data(), s.size());
    std::string v = std::move(part_);
    part_.clear();
    return check(scalar(kind::string, &v), ec);
  }
  bool on_number_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, boost::system::error_code& ec) {
    return check(scalar(kind::number), ec);
  }
  bool on_uint64(std::uint64_t, bj::string_view, boost::system::error_code& ec) {
    return check(scalar(kind::number), ec);
  }
  bool on_double(double, bj::string_view, boost::system::error_code& ec) { return check(scalar(kind::number), ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return check(scalar(kind::boolean), ec); }
  bool on_null(boost::system::error_code& ec) { return check(scalar(kind::null), ec); }
  bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_comment(bj::string_view, boost::system::error_code&) { return true; }

 private:
  enum class kind { object, array, string, number, boolean, null };
  enum class frameKind { top, rows, row, diff, skip };
  // One open container. The pointers lead into out, and a row's pointer stays valid because its
  // list grows only once that row has closed.
  struct frame {
    frameKind what;
    std::string key;                         // the member being read (top, row, diff)
    std::vector<resultRow>* rows = nullptr;  // rows: the list filled
    bool stopAtMax = false;                  // rows
    resultRow* row = nullptr;                // row
    int depth = 0;                           // skip: containers open inside
  };

  static const char* nameOf(kind k) {
    switch (k) {
      case kind::object:
        return "{";
      case kind::array:
        return "[";
      case kind::string:
        return "string";
      case kind::number:
        return "number";
      case kind::boolean:
        return "bool";
      case kind::null:
        return "null";
    }
    return "value";
  }

  bool skipping() const { return !frames_.empty() && frames_.back().what == frameKind::skip; }

  // The parser expects an error code with every false. decodeResult tells a refusal from a
  // deliberate stop by failure, topDone and stoppedAtMax, not by this code.
  bool check(bool ok, boost::system::error_code& ec) {
    if (!ok) ec = bj::error::extra_data;  // any code: the handler stopped the parse
    return ok;
  }
  bool fail(std::string why) {
    failure = std::move(why);
    return false;
  }

  // A value that starts a container.
  bool open(kind k) {
    if (frames_.empty()) {
      if (k != kind::object) return fail(fmt::format("want \"{{\", got {}", nameOf(k)));
      frames_.push_back({frameKind::top});
      betweenMembers = true;
      return true;
    }
    frame& f = frames_.back();
    switch (f.what) {
      case frameKind::skip:
        // The skip frame starts at depth 1 for the container that opened it. For {"x":{"a":[1]}}
        // the bracket raises it to 2, its end brings it back to 1, and the closing brace to 0,
        // which pops the frame.
        ++f.depth;
        return true;
      case frameKind::top:
        return topValue(k, nullptr);
      case frameKind::diff:
        if (f.key == "added" || f.key == "removed") {
          if (k != kind::array) return fail(fmt::format("rows: {} is not an array", nameOf(k)));
          auto& list = f.key == "added" ? out.DiffResults->added : out.DiffResults->removed;
          list.clear();
          frames_.push_back({frameKind::rows, "", &list, false});
          return true;
        }
        frames_.push_back({frameKind::skip, "", nullptr, false, nullptr, 1});
        return true;
      case frameKind::rows:
        // Rows over the limit are passed over instead of built, and their form is no longer
        // checked.
        if (f.rows->size() >= maxRows_) {
          frames_.push_back({frameKind::skip, "", nullptr, false, nullptr, 1});
          return true;
        }
        if (k != kind::object) return fail(fmt::format("row: {} is not an object", nameOf(k)));
        f.rows->emplace_back();
        frames_.push_back({frameKind::row, "", nullptr, false, &f.rows->back()});
        return true;
      case frameKind::row:
        return fail(fmt::format("row {}: {} is not a text", f.key, nameOf(k)));
    }
    return false;
  }

  bool close() {
    if (frames_.empty()) return true;
    frame& f = frames_.back();
    if (f.what == frameKind::skip && --f.depth > 0) return true;
    frameKind was = f.what;
    frames_.pop_back();
    if (frames_.empty()) {
      // Returning false makes the parser stop with an error code, so topDone is what marks the
      // line as good.
      topDone = true;
      return false;  // the rest of the line is never read
    }
    return afterValue(was);
  }

  // A value has ended inside the frame now on top.
  bool afterValue(frameKind) {
    frame& f = frames_.back();
    if (f.what == frameKind::top) betweenMembers = true;
    // Checked after a value has ended, so the last row kept is a whole one.
    if (f.what == frameKind::rows && f.stopAtMax && f.rows->size() >= maxRows_) {
      stoppedAtMax = true;
      return false;
    }
    return true;
  }

  bool scalar(kind k, std::string* text = nullptr) {
    if (frames_.empty()) return fail(fmt::format("want \"{{\", got {}", nameOf(k)));
    frame& f = frames_.back();
    switch (f.what) {
      case frameKind::skip:
        return true;
      case frameKind::top:
        if (!topValue(k, text)) return false;
        betweenMembers = true;
        return true;
      case frameKind::diff:
        if (f.key == "added" || f.key == "removed") {
          if (k != kind::null) return fail(fmt::format("rows: {} is not an array", nameOf(k)));
          (f.key == "added" ? out.DiffResults->added : out.DiffResults->removed).clear();
        }
        return true;
      case frameKind::rows:
        if (f.rows->size() >= maxRows_) return true;
        if (k != kind::null) return fail(fmt::format("row: {} is not an object", nameOf(k)));
        f.rows->emplace_back();
        return afterValue(frameKind::row);
      case frameKind::row:
        // A null column is left out of the row, while a number or a boolean refuses the whole
        // line.
        if (k == kind::string) {
          (*f.row)[f.key] = std::move(*text);
        } else if (k != kind::null) {
          return fail(fmt::format("row {}: {} is not a text", f.key, nameOf(k)));
        }
        return true;
    }
    return false;
  }

  // A member value of the top object: a scalar (text given for strings) or the start of a container.
  bool topValue(kind k, std::string* text) {
    const std::string& key = frames_.back().key;
    if (key == "name" || key == "action" || key == "kyv_error") {
      // Null leaves the text as it was, unlike columns and snapshot, where it clears what came
      // before.
      if (k == kind::null) return true;
      if (k != kind::string) return fail(fmt::format("{}: {} is not a text", key, nameOf(k)));
      (key == "name" ? out.Name : key == "action" ? out.Action : out.Error) = std::move(*text);
      return true;
    }
    if (key == "columns") {
      if (k == kind::null) {
        out.Columns.reset();
        return true;
      }
      if (k != kind::object) return fail(fmt::format("columns: {} is not an object", nameOf(k)));
      out.Columns.emplace();
      frames_.push_back({frameKind::row, "", nullptr, false, &*out.Columns});
      return true;
    }
    if (key == "snapshot") {
      out.Snapshot.clear();
      if (k == kind::null) return true;
      if (k != kind::array) return fail(fmt::format("rows: {} is not an array", nameOf(k)));
      // Reading may stop at the limit only if name and action are already known. When snapshot
      // comes before either, the surplus rows are skipped and the parse goes on to find them.
      bool stop = !out.Name.empty() && !out.Action.empty();
      frames_.push_back({frameKind::rows, "", &out.Snapshot, stop});
      return true;
    }
    if (key == "diffResults") {
      out.DiffResults.emplace();
      if (k != kind::object) return fail(fmt::format("want \"{{\", got {}", nameOf(k)));
      frames_.push_back({frameKind::diff});
      return true;
    }
    if (k == kind::object || k == kind::array) frames_.push_back({frameKind::skip, "", nullptr, false, nullptr, 1});
    return true;
  }

  size_t maxRows_;
  std::vector<frame> frames_;
  std::string part_;
};

}  // namespace

base::Result<osqueryResult> decodeResult(std::string_view line, size_t maxRows) {
  bj::parse_options opt;
  // Deeper nesting fails the line, even inside a value that is skipped.
  opt.max_depth = 64;
  bj::basic_parser<resultHandler> p(opt, maxRows);
  boost::system::error_code ec;
  // True says that more text may follow, so a line cut short is no error to the parser and the
  // checks below decide what it is worth.
  p.write_some(true, line.data(), line.size(), ec);
  auto& h = p.handler();
  if (!h.failure.empty()) return base::fail(h.failure);
  if (h.topDone || h.stoppedAtMax) return std::move(h.out);
  // The line ended between two members of its object: what was read stands.
  if (!ec && h.betweenMembers) return std::move(h.out);
  if (ec) return base::fail(ec.message());
  // A line cut inside a value ends here: {"name":"a","action":"sn fails, while {"name":"a" is
  // kept.
  return base::fail("unexpected end of the line");
}

// ---- status lines ----

namespace {

std::string textOfValue(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return std::string(v.get_string());
    case bj::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case bj::kind::int64:
      return std::to_string(v.get_int64());
    case bj::kind::uint64:
      return std::to_string(v.get_uint64());
    case bj::kind::double_: {
      double d = v.get_double();
      if (!std::isfinite(d)) return "";
      // The longest finite doubles need somewhat over 300 characters in this form, so 512 hold
      // them. 12.0 becomes "12", with no point or exponent.
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return r.ec == std::errc() ? std::string(buf, r.ptr) : "";
    }
    default:
      return "";
  }
}

}  // namespace

osqueryStatus parseOsqueryStatus(std::string_view line) {
  osqueryStatus st;
  boost::system::error_code ec;
  bj::value v = bj::parse(line, ec);
  if (ec || !v.is_object()) return st;
  st.isObject = true;
  const auto& o = v.get_object();
  auto pick = [&](std::string_view a, std::string_view b) {
    // Presence decides, not content: {"s":null,"severity":"1"} gives an empty severity.
    const bj::value* x = o.if_contains(a);
    if (!x) x = o.if_contains(b);
    return x ? textOfValue(*x) : "";
  };
  st.severity = pick("s", "severity");
  st.file = pick("f", "filename");
  st.line = pick("i", "line");
  st.message = pick("m", "message");
  return st;
}

// Builds the key under which repeats of a status line are recognised. A leading run of 16 hex
// digits is removed and hex numbers lose their digits: "0123456789abcdef: lost 0x1F" becomes "lost
// 0x", so lines that differ only in these share a key.
std::string healthKey(std::string_view severity, std::string_view file, std::string_view line,
                      std::string_view message) {
  static const re2::RE2 prefix(R"(^[0-9A-Fa-f]{16}:?\s*)");
  static const re2::RE2 hexNumber(R"(\b0[xX][0-9A-Fa-f]+\b)");
  std::string m(message);
  re2::RE2::Replace(&m, prefix, "");
  re2::RE2::GlobalReplace(&m, hexNumber, "0x");
  std::string key(severity);
  // A NUL parts the fields, so severity "1" with file "2a" and severity "12" with file "a" get
  // different keys.
  key += '\0';
  key += file;
  key += ':';
  key += line;
  key += '\0';
  key += m;
  return key;
}

healthCoalescer::verdict healthCoalescer::admit(const std::string& key, base::Time now) {
  base::mutexLock g(mu_);
  if (auto it = seen_.find(key); it != seen_.end()) {
    if (now - it->second.sent < kHealthQuiet) {
      // The time of the last passed line is left alone, so a steady stream still gets one line
      // through per kHealthQuiet.
      ++it->second.repeats;
      return {false, 0};
    }
    verdict v{true, it->second.repeats};
    it->second = {now, 0};
    return v;
  }
  if (seen_.size() >= kHealthKeys) {
    // Only a new key that finds the map full pays for this sweep. Entries past their quiet time go
    // first, as their next line would pass anyway; if that frees nothing, the one sent longest ago
    // makes room. A dropped entry takes its repeat count with it.
    std::erase_if(seen_, [&](const auto& e) { return now - e.second.sent >= kHealthQuiet; });
    if (seen_.size() >= kHealthKeys) {
      auto oldest = seen_.begin();
      for (auto it = seen_.begin(); it != seen_.end(); ++it)
        if (it->second.sent < oldest->second.sent) oldest = it;
      seen_.erase(oldest);
    }
  }
  seen_[key] = {now, 0};
  return {true, 0};
}

size_t healthCoalescer::size() {
  base::mutexLock g(mu_);
  return seen_.size();
}

// ---- lockout duration ----

std::string lockoutDurationMin(uint32_t seconds) {
  // All bits set gives "-1"; other values are cut to whole minutes, so 1800 gives "30" and 59
  // gives "0".
  if (seconds == 0xFFFFFFFFu) return "-1";
  return std::to_string(seconds / 60);
}

void addLockoutDuration(std::vector<resultRow>& rows, const lockoutReader& reader, base::logger& log) {
  if (!reader || rows.empty()) return;
  auto p = reader();
  if (!p) {
    // The rows go on without the column; a failed read costs no result.
    log.warn("security_policy: lockout duration not read", {{"err", p.error()}});
    return;
  }
  std::string text = lockoutDurationMin(p->duration);
  for (auto& r : rows) r["lockout_duration_min"] = text;
}

bool readsSecurityProfile(const planItem& item) {
  if (!item.source) return false;
  auto tables = sqlcheck::Check(item.source->query);
  // A query that Check cannot handle counts as not reading the table.
  if (!tables) return false;
  for (const auto& t : *tables)
    if (base::asciiLower(t) == "security_profile_info") return true;
  return false;
}

base::Result<lockoutPolicy> readLockoutPolicy() {
  platform::userModalsInfo3* buf = nullptr;
  // Level 3 asks for the lockout settings. The call allocates buf, so the values are copied out
  // before NetApiBufferFree releases it.
  uint32_t st = platform::NetUserModalsGet("", 3, &buf);
  if (st != platform::kNerrSuccess) return base::fail(fmt::format("NetUserModalsGet: {}", st));
  lockoutPolicy p{buf->LockoutDuration, buf->LockoutObservationWindow, buf->LockoutThreshold};
  platform::NetApiBufferFree(buf);
  return p;
}

// Writes a duration in the manner of Go's Duration.String: below one second in a single unit, from
// there in hours, minutes and seconds without leading zero units. 1500 ms gives "1.5s" and 3600 s
// gives "1h0m0s".
std::string goDuration(base::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the lowest 64-bit value would overflow, so 1 is added before the sign change and
  // again after it, in unsigned arithmetic.
  uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest == 0) return s;
    // Adding the unit keeps the zeros: 1050 ns leaves a rest of 50, which becomes "1050", then
    // "050", then "05", and so 1.05 µs.
    std::string f = std::to_string(rest + unit).substr(1);  // leading zeros kept
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000, sub = u % 1000000000;
  std::string s = std::to_string(secs % 60);
  if (sub) {
    std::string f = std::to_string(sub + 1000000000).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  s += "s";
  uint64_t mins = secs / 60;
  if (mins == 0) return sign + s;
  s = std::to_string(mins % 60) + "m" + s;
  uint64_t hours = mins / 60;
  if (hours == 0) return sign + s;
  return sign + std::to_string(hours) + "h" + s;
}

// ---- observations ----

namespace {

bj::array rowsValue(const std::vector<resultRow>& rows) {
  bj::array a;
  a.reserve(rows.size());
  for (const auto& r : rows) {
    bj::object o;
    for (const auto& [k, v] : r) o[k] = v;
    a.push_back(std::move(o));
  }
  return a;
}

}  // namespace

// Starts the observation for results and timeouts alike. item is filled only for a "wp:" name the
// host knows, and an empty return means the caller has nothing to emit.
std::optional<obsBuilder> osqueryIntake::begin(const std::string& name, bool takeBatch, std::optional<planItem>& item) {
  if (name.starts_with("wp:")) item = host_.osqueryItem(name);
  // A timeout passes takeBatch as false and so leaves the batch with the host.
  std::string batch = item && takeBatch ? host_.takeOsqBatch(name) : "";
  auto b = host_.beginObs("osquery", item ? &*item : nullptr, batch);
  if (!b) return b;
  // The prefix is cut off again to leave the cleaned name: "pk/1" becomes "wp:pk_1" and then
  // "pk_1".
  if (!item) b->doc.source.sourceRef = osqueryScheduleName(name).substr(3);
  b->doc.confirmedAt = b->doc.collectedAt;
  return b;
}

void osqueryIntake::osqueryLine(std::string_view kind, std::string_view line) {
  if (kind == "result") {
    osqueryResultObs(line);
  } else if (kind == "status") {
    statusObs(line);
  }
}

void osqueryIntake::osqueryResultObs(std::string_view line) {
  auto r = decodeResult(line, kOsqueryDecodeRows);
  // Only the length is logged, not the text of the line, which has not been masked.
  if (!r || r->Name.empty()) {
    host_.log().warn("osquery result line not understood; dropped", {{"bytes", static_cast<int64_t>(line.size())}});
    return;
  }
  std::optional<planItem> item;
  auto b = begin(r->Name, true, item);
  if (!b) return;

  std::vector<resultRow> added, removed;
  std::string action = r->Action;
  // diffResults wins over columns, and columns over snapshot. A columns line becomes one added row
  // and keeps its own action.
  if (r->DiffResults) {
    added = std::move(r->DiffResults->added);
    removed = std::move(r->DiffResults->removed);
    action = "differential";
  } else if (r->Columns) {
    added.push_back(std::move(*r->Columns));
  } else {
    added = std::move(r->Snapshot);
  }
  bj::object data{{"query", r->Name}, {"action", action}};
  // Returns before the revision is observed, so a run that failed without added rows does not
  // count as new content.
  if (!r->Error.empty() && added.empty()) {
    b->doc.status = "error";
    b->doc.reasonCode = "source_unreadable";
    data["error"] = mask::LogLine(b->o, r->Error);
    b->doc.data = std::move(data);
    host_.emit(*b);
    return;
  }
  if (item && readsSecurityProfile(*item)) addLockoutDuration(added, reader_, host_.log());

  // The raw rows, before masking, with the lockout column, give the revision and first-seen time.
  {
    auto listOrNull = [](const std::vector<resultRow>& l) {
      return l.empty() ? bj::value(nullptr) : bj::value(rowsValue(l));
    };
    std::string content = bj::serialize(bj::object{{"A", listOrNull(added)}, {"R", listOrNull(removed)}});
    std::string key = std::string("osquery") + '\0' + r->Name;
    base::Time now = host_.clock().now();
    // Both calls must get the same key, content and time, or revision and changed_at could tell of
    // different changes.
    auto rev = b->a.revs.observe(key, content, "", now);
    data["revision"] = rev.revision;
    data["changed_at"] = b->a.changes.changedAt(key, content, now);
  }
  recordBudget budget;
  // One budget serves both lists, and the added rows draw on it first. If they are cut, the
  // removed rows are not shown at all.
  maskedRows rows = maskRows(*b, added, 0, budget);
  bool cut = rows.truncated;
  data["rows"] = rowsValue(rows.rows);
  if (!removed.empty() && !rows.truncated) {
    maskedRows rem = maskRows(*b, removed, int64_t(rows.rows.size()), budget);
    cut = rem.truncated;
    data["removed"] = rowsValue(rem.rows);
  }
  b->doc.status = "ok";
  if (!r->Error.empty()) {
    data["error"] = mask::LogLine(b->o, r->Error);
    b->doc.status = "partial";
    b->doc.reasonCode = "source_unreadable";
  }
  // Runs after the error case so that the cut sets the final reason; the error text stays in data.
  if (cut) {
    data["truncated"] = true;
    b->setLimit("rows", int64_t(rows.rows.size()), int64_t(added.size() + removed.size()));
    b->doc.status = "partial";
    b->doc.reasonCode = "quota_exceeded";
  }
  b->doc.data = std::move(data);
  host_.emit(*b);
}

void osqueryIntake::osqueryTimedOut(const std::string& name, base::duration timeout, base::duration nextRun) {
  std::optional<planItem> item;
  auto b = begin(name, false, item);
  if (!b) return;
  b->doc.status = "error";
  b->doc.reasonCode = "timeout";
  auto secs = [](base::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  // A next run of zero or less is reported as 0; parts of a second are dropped, so 1500 ms gives
  // 1.
  int64_t next = nextRun > base::duration::zero() ? secs(nextRun) : 0;
  b->doc.data = bj::object{
      {"query", name}, {"action", "snapshot"}, {"timed_out", true}, {"timeout_s", secs(timeout)}, {"next_run_s", next}};
  b->doc.errors.push_back(
      mask::Blob(b->o, "query did not finish within " + goDuration(timeout) + "; osqueryd was restarted to stop it"));
  host_.emit(*b);
}

void osqueryIntake::statusObs(std::string_view line) {
  osqueryStatus st = parseOsqueryStatus(line);
  // A line that is no JSON object is reported whole as the message, with an empty severity and
  // therefore as partial.
  if (!st.isObject) st.message = std::string(line);
  // Asked before beginObs, so a held-back line starts no observation.
  auto v = health_.admit(healthKey(st.severity, st.file, st.line, st.message), host_.clock().now());
  if (!v.emit) return;
  auto b = host_.beginObs("osquery_health", nullptr, "");
  if (!b) return;
  // textOfValue has already made text of it, so the number 1 and the string "1" both match.
  if (st.severity == "1") {
    b->doc.status = "ok";
  } else {
    b->doc.status = "partial";
    b->doc.reasonCode = "source_unreadable";
  }
  b->doc.confirmedAt = b->doc.collectedAt;
  bj::object data{
      {"severity", st.severity}, {"file", st.file}, {"line", st.line}, {"message", mask::LogLine(b->o, st.message)}};
  if (v.repeats > 0) data["repeats"] = v.repeats;
  b->doc.data = std::move(data);
  host_.emit(*b);
}

}  // namespace halvarine::agent
