#include "internal/agent/logs/logtail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/agent/core/fileutil.h"
#include "internal/agent/logs/logreader.h"
#include "internal/agent/logs/websamples.h"
#include "internal/agent/plan/admit.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/probes/samplesource.h"
#include "internal/base/text.h"
#include "internal/platform/fs.h"

namespace halvarine::agent {

namespace {

constexpr const char* kTailCounters[] = {"log_requests_total", "log_1xx_total",          "log_2xx_total",
                                         "log_3xx_total",      "log_4xx_total",          "log_5xx_total",
                                         "log_unparsed_total", "log_skipped_bytes_total"};

int64_t mtimeNs(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec; }

std::vector<std::string> splitLines(std::string_view data) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view line = data.substr(pos, nl - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    pos = nl + 1;
  }
  return out;
}

std::string joinFields(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

}  // namespace

std::vector<planItem> logSampleItems(const std::vector<planItem>& items) {
  return itemsWhere(items, [](const planItem& it) {
    return it.kind == "log_reader" && it.source && it.source->sample == "access_log";
  });
}

std::string newestFile(const std::vector<std::string>& paths) {
  std::string best;
  int64_t bestTime = 0;
  size_t seen = 0;
  for (const auto& p : paths) {
    auto found = globFold(p, false, kTailCandidatesMost);
    if (found.empty()) found.push_back(p);
    for (const auto& c : found) {
      if (seen++ >= kTailCandidatesMost) return best;
      auto st = platform::statPath(c, true);
      if (!st || !S_ISREG(st->st_mode)) continue;
      int64_t t = mtimeNs(*st);
      if (best.empty() || t > bestTime || (t == bestTime && c > best)) {
        best = c;
        bestTime = t;
      }
    }
  }
  return best;
}

bool logTail::read(const std::string& dialect, const rootsCheck& roots, const planItem& item) {
  // Paths with their environment references expanded, as the log reader reads them.
  std::string file = newestFile(item.paths());
  if (file.empty()) return false;
  auto open = openCanonical(file);
  if (!open) return false;
  if (!roots(open->finalPath, item)) return false;
  int fd = open->file.fd();
  auto st = platform::statHandle(fd);
  if (!st || !S_ISREG(st->st_mode)) return false;
  auto id = platform::fileIdByHandle(fd);
  if (!id) return false;
  tailInfo now{*id, int64_t(st->st_size), mtimeNs(*st)};
  if (!info) {
    off = now.size;
  } else if (info->id.volumeSerial != now.id.volumeSerial || info->id.fileIndex != now.id.fileIndex || now.size < off) {
    off = 0;
    if (dialect == "iis") format.reset();
  }
  path = open->finalPath;
  info = now;
  for (const char* c : kTailCounters) n.try_emplace(c, 0);
  const planSource& s = *item.source;
  int tomcat = accesslog::tomcatMajorOf(path);
  if (!format && dialect != "iis" && !s.log_format.empty()) {
    if (auto f = accesslog::Compile(dialect, s.log_format, tomcat)) format = std::move(*f);
  }
  if (!format && dialect == "iis") {
    auto names = w3cFields(fd);
    if (!names.empty()) {
      if (auto f = accesslog::Compile("iis", joinFields(names))) format = std::move(*f);
    }
  }
  if (now.size <= off) return true;
  double scale = 1;
  bool cut = false;
  if (now.size - off > kTailReadMost) {
    int64_t span = now.size - off;
    n["log_skipped_bytes_total"] += double(span - kTailReadMost);
    scale = double(span) / double(kTailReadMost);
    off = now.size - kTailReadMost;
    cut = true;
  }
  std::string data(size_t(now.size - off), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::pread(fd, data.data() + got, data.size() - got, off + int64_t(got));
    if (r < 0) return false;
    if (r == 0) break;
    got += size_t(r);
  }
  data.resize(got);
  size_t last = data.rfind('\n');
  if (last == std::string::npos) return true;
  off += int64_t(last + 1);
  std::map<std::string, double> local;
  bool first = true;
  for (auto& line : splitLines(std::string_view(data).substr(0, last))) {
    bool skipFirst = first && cut;
    first = false;
    if (line.empty() || skipFirst) continue;
    if (dialect == "iis" && line.starts_with("#")) {
      if (line.starts_with("#Fields:")) {
        if (auto f = accesslog::Compile("iis", joinFields(splitBlank(std::string_view(line).substr(8))))) {
          format = std::move(*f);
        } else {
          format.reset();
        }
      }
      continue;
    }
    if (!format && dialect != "iis" && guesses < kTailGuessesMost) {
      ++guesses;
      if (auto f = accesslog::Guess(dialect, {line}, {}, tomcat)) format = std::move(*f);
    }
    std::optional<accesslog::Record> rec;
    if (format) rec = format->Parse(line);
    int status = rec ? rec->Status() : 0;
    if (status < 100 || status > 599) {
      n["log_unparsed_total"] += 1;
      continue;
    }
    local["log_requests_total"] += 1;
    local["log_" + std::to_string(status / 100) + "xx_total"] += 1;
    std::string_view size = rec->get("http.response.body.bytes");
    if (size.empty()) size = rec->get("http.response.bytes");
    if (auto b = sampleNumber(size)) {
      local["log_bytes_total"] += *b;
      bytes = true;
    }
    if (auto d = sampleNumber(rec->get("event.duration"))) {
      local["log_duration_ms_total"] += *d / 1'000'000;
      dur = true;
    }
  }
  for (const auto& [k, v] : local) n[k] += v * scale;
  if (bytes) n.try_emplace("log_bytes_total", 0);
  if (dur) n.try_emplace("log_duration_ms_total", 0);
  return true;
}

}  // namespace halvarine::agent
