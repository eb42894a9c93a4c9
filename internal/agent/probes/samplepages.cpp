// The status-page readers' table and their page parsers.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <vector>

#include "internal/agent/logs/logreader.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/probes/samplesource.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace {

// A longer scoreboard is not counted: "workers_open" is then left out, and the page's other
// figures stay.
constexpr size_t kScoreboardMax = 65'536;
// Counts rows with at least three fields, frontends and backends included; blank and shorter lines
// are skipped without counting.
constexpr int kHAProxyRowsMax = 4096;

// Where a page's field goes and what its number is multiplied by.
struct scaled {
  std::string_view metric;
  double scale;
};

// Keys must match the page's text exactly. The scale turns kBytes into bytes: "Total kBytes: 3" is
// stored as 3072.
const std::map<std::string_view, scaled>& apacheStatusFields() {
  static const std::map<std::string_view, scaled> m = {
      {"Total Accesses", {"requests_total", 1}},
      {"Total kBytes", {"bytes_total", 1024}},
      {"Total Duration", {"duration_ms_total", 1}},
      {"BusyWorkers", {"workers_busy", 1}},
      {"IdleWorkers", {"workers_idle", 1}},
      {"ConnsTotal", {"connections_active", 1}},
      {"ConnsAsyncWriting", {"connections_writing", 1}},
      {"ConnsAsyncKeepAlive", {"connections_waiting", 1}},
      {"ConnsAsyncClosing", {"connections_closing", 1}},
  };
  return m;
}

// Column name to metric. Values are added up over all frontend rows examined, so only columns that
// make sense as a sum belong here.
const std::vector<std::pair<std::string_view, std::string_view>>& haproxyFrontendFields() {
  static const std::vector<std::pair<std::string_view, std::string_view>> v = {
      {"scur", "connections_active"},      {"stot", "sessions_total"},
      {"bin", "bytes_in_total"},           {"bout", "bytes_total"},
      {"req_tot", "requests_total"},       {"dreq", "denied_total"},
      {"ereq", "request_errors_total"},    {"hrsp_2xx", "responses_2xx_total"},
      {"hrsp_3xx", "responses_3xx_total"}, {"hrsp_4xx", "responses_4xx_total"},
      {"hrsp_5xx", "responses_5xx_total"},
  };
  return v;
}

// Whole keys are compared, so "listen queue" does not also catch "listen queue len" or "max listen
// queue".
const std::map<std::string_view, std::string_view>& phpfpmStatusFields() {
  static const std::map<std::string_view, std::string_view> m = {
      {"accepted conn", "requests_total"},      {"listen queue", "queue"},
      {"listen queue len", "queue_limit"},      {"idle processes", "workers_idle"},
      {"active processes", "workers_busy"},     {"max children reached", "workers_limit_reached_total"},
      {"slow requests", "slow_requests_total"},
  };
  return m;
}

// The page's lines with every carriage return removed.
std::vector<std::string> pageLines(std::string_view page) {
  // The result has at least one line, and a page that ends in a newline gives an empty last one:
  // "a\r\nb\n" becomes "a", "b" and "".
  std::string t;
  t.reserve(page.size());
  for (char c : page) {
    if (c != '\r') t.push_back(c);
  }
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t nl = t.find('\n', pos);
    out.push_back(t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The pieces are views into the line, which must outlive them. Empty fields are kept, since a
// row's fields are matched to the header by position: "a,,b" gives three.
std::vector<std::string_view> splitCommas(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t c = line.find(',', pos);
    out.push_back(line.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  return out;
}

// Text that is not a number leaves the metric unset instead of 0, so the checks for required
// figures can tell the difference. A repeated field overwrites the earlier one.
void setNumber(sampleFigures& f, std::string_view metric, std::string_view text, double scale = 1) {
  if (auto n = sampleNumber(text)) f[std::string(metric)] = *n * scale;
}

}  // namespace

// Takes plain decimals only: digits with at most one point, blanks around them allowed. Signs,
// exponents and units give none.
std::optional<double> sampleNumber(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  if (t.empty() || t.size() > 24 || t == ".") return std::nullopt;
  int points = 0;
  for (char c : t) {
    if (c == '.') {
      if (++points > 1) return std::nullopt;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  // The length test lets through up to 24 digits, so large values still need a bound of their own.
  if (v < 0 || v > 1e18) return std::nullopt;
  return v;
}

// With the family "nginx" and a cleaned key "abcdef123" the label is "nginx.abcdef". Keys that
// share their first six characters after cleaning get the same label.
std::string sampleLabel(std::string_view family, std::string_view instanceKey) {
  std::string k = sanitizeName(instanceKey);
  if (k.empty()) return std::string(family);
  return std::string(family) + "." + k.substr(0, 6);
}

// Lines are recognised by their words and field count, wherever they stand on the page.
sampleFigures parseNginxStatus(std::string_view page) {
  sampleFigures f;
  auto lines = pageLines(page);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto fs = splitBlank(lines[i]);
    if (fs.size() == 3 && fs[0] == "Active" && fs[1] == "connections:") setNumber(f, "connections_active", fs[2]);
    // The figures stand on the line after this heading, hence the check that there is one.
    if (fs.size() == 4 && fs[0] == "server" && fs[1] == "accepts" && i + 1 < lines.size()) {
      auto next = splitBlank(lines[i + 1]);
      if (next.size() == 3) {
        auto a = sampleNumber(next[0]), h = sampleNumber(next[1]), r = sampleNumber(next[2]);
        // All three or none. For 10 accepted, 8 handled and 20 requests, the dropped figure is 2;
        // if handled exceeds accepted it is left out, so it never goes negative.
        if (a && h && r) {
          f["accepted_total"] = *a;
          f["requests_total"] = *r;
          if (*a >= *h) f["dropped_total"] = *a - *h;
        }
      }
    }
    if (fs.size() == 6 && fs[0] == "Reading:" && fs[2] == "Writing:" && fs[4] == "Waiting:") {
      auto r = sampleNumber(fs[1]), w = sampleNumber(fs[3]), wt = sampleNumber(fs[5]);
      if (r && w && wt) {
        f["connections_reading"] = *r;
        f["connections_writing"] = *w;
        f["connections_waiting"] = *wt;
      }
    }
  }
  // Without a request count the page is not taken for a status page, and figures already found are
  // discarded.
  if (!f.contains("requests_total")) return {};
  return f;
}

sampleFigures parseApacheStatus(std::string_view page) {
  sampleFigures f;
  for (const auto& line : pageLines(page)) {
    size_t cut = line.find(": ");
    if (cut == std::string::npos) continue;
    std::string_view key(line.data(), cut);
    std::string_view value = std::string_view(line).substr(cut + 2);
    if (key == "Scoreboard") {
      // Counts the dots: "__W.." gives 2.
      if (value.size() <= kScoreboardMax) f["workers_open"] = double(std::count(value.begin(), value.end(), '.'));
      continue;
    }
    auto it = apacheStatusFields().find(key);
    if (it != apacheStatusFields().end()) setNumber(f, it->second.metric, value, it->second.scale);
  }
  // The busy workers are the proof that this is a status page; without them the result is empty.
  if (!f.contains("workers_busy")) return {};
  return f;
}

sampleFigures parseHAProxyStats(std::string_view page) {
  auto lines = pageLines(page);
  // Needs the header and at least one further line; the header's first two column names identify
  // the page.
  if (lines.size() < 2 || !lines[0].starts_with("# pxname,svname,")) return {};
  std::map<std::string_view, size_t> col;
  // The keys of col are views into this string, so it must live as long as the map does.
  std::string header = lines[0].substr(2);
  auto names = splitCommas(header);
  // emplace keeps the first position if a column name is repeated.
  for (size_t i = 0; i < names.size(); ++i) col.emplace(names[i], i);
  sampleFigures f;
  // Adds to the metric, which starts at 0: frontends with scur 3 and 4 give 7. An absent column or
  // a blank cell creates no metric.
  auto add = [&](const std::vector<std::string_view>& row, std::string_view column, std::string_view metric) {
    auto c = col.find(column);
    if (c == col.end() || c->second >= row.size()) return;
    if (auto n = sampleNumber(row[c->second])) f[std::string(metric)] += *n;
  };
  auto status = col.find("status");
  int examined = 0;
  for (size_t i = 1; i < lines.size() && examined < kHAProxyRowsMax; ++i) {
    if (lines[i].empty()) continue;
    auto row = splitCommas(lines[i]);
    if (row.size() < 3) continue;
    ++examined;
    if (row[1] == "BACKEND") {
      add(row, "qcur", "queue");
      add(row, "econ", "connect_errors_total");
    } else if (row[1] == "FRONTEND") {
      for (const auto& [column, metric] : haproxyFrontendFields()) add(row, column, metric);
    } else if (status != col.end() && status->second < row.size()) {
      // Any row that is neither frontend nor backend is judged by its status. Only the prefix
      // counts, so "UP 1/3" is up, and a status with neither prefix is in neither figure.
      if (row[status->second].starts_with("UP")) f["servers_up"] += 1;
      if (row[status->second].starts_with("DOWN")) f["servers_down"] += 1;
    }
  }
  if (!f.contains("connections_active")) return {};
  // Zeros are filled in only after the page has been accepted, and try_emplace leaves figures
  // already counted alone.
  for (std::string_view m : {"servers_up", "servers_down", "queue"}) f.try_emplace(std::string(m), 0);
  return f;
}

sampleFigures parsePHPFPMStatus(std::string_view page) {
  sampleFigures f;
  // Set by the "pool" line, whose value is not used; together with the busy workers it identifies
  // the page.
  bool pool = false;
  for (const auto& line : pageLines(page)) {
    size_t cut = line.find(':');
    if (cut == std::string::npos) continue;
    std::string_view key(line.data(), cut);
    if (key == "pool") pool = true;
    auto it = phpfpmStatusFields().find(key);
    // The cut is at the colon alone, so the value still has its leading blanks; sampleNumber trims
    // them.
    if (it != phpfpmStatusFields().end()) setNumber(f, it->second, std::string_view(line).substr(cut + 1));
  }
  if (!pool || !f.contains("workers_busy")) return {};
  return f;
}

// Maps a reader's name to its label family and page parser. "port_stats" has no parser, so a
// caller must test for null before calling it. std::less<> allows lookup by string_view.
const std::map<std::string, sampleReader, std::less<>>& sampleReaders() {
  static const std::map<std::string, sampleReader, std::less<>> m = {
      {"port_stats", {"tcp", nullptr}},
      {"nginx_status", {"nginx", parseNginxStatus}},
      {"apache_status", {"apache", parseApacheStatus}},
      {"haproxy_stats", {"haproxy", parseHAProxyStats}},
      {"phpfpm_status", {"phpfpm", parsePHPFPMStatus}},
  };
  return m;
}

}  // namespace halvarine::agent
