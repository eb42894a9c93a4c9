/*
 * Turns /proc texts, statvfs results and the volume map into the figures that the Windows calls
 * report. A /proc figure is read whole by slurp, cut into views by lines and fields, and converted
 * by num; the four free parsers take plain text, so they run without a live /proc. The views point
 * into the text they were cut from, which must outlive them. Nothing is kept between calls, so a
 * caller that wants a rate takes two samples and subtracts.
 */
#include "internal/platform/hostinfo.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "internal/base/files.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace {

std::optional<std::string> slurp(const std::string& path) {
  auto r = base::readBounded(path, base::kStateFileMax);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A run of blanks counts as one separator, so the padded columns of /proc give no empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole field must be digits: "12kB", "-1", an empty field and a value beyond 64 bits all give
// none.
std::optional<uint64_t> num(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty lines are dropped, so neighbours in the result may have had blank lines between them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    // After a last line without a newline, j is text.size(), so i passes the end and the loop
    // stops.
    i = j + 1;
  }
  return out;
}

class linuxHostInfo : public hostInfo {
 public:
  std::optional<systemTimeInfo> systemTimes() override {
    auto t = slurp("/proc/stat");
    return t ? parseProcStat(*t, ::sysconf(_SC_CLK_TCK)) : std::nullopt;
  }
  std::optional<memoryStatusInfo> memoryStatus() override {
    auto t = slurp("/proc/meminfo");
    return t ? parseMeminfo(*t) : std::nullopt;
  }
  std::optional<diskSpaceInfo> diskFree(std::string_view winPath) override {
    auto host = volumes().toHost(winPath);
    if (!host) return std::nullopt;
    struct statvfs s {};
    if (::statvfs(host->c_str(), &s) != 0) return std::nullopt;
    // f_bavail leaves out the blocks reserved for privileged users and f_bfree counts them, so
    // freeToCaller can be below totalFree. The counts are in f_frsize units.
    return diskSpaceInfo{uint64_t(s.f_bavail) * s.f_frsize, uint64_t(s.f_blocks) * s.f_frsize,
                         uint64_t(s.f_bfree) * s.f_frsize};
  }
  std::optional<tcpStatsInfo> tcpStats() override {
    auto t = slurp("/proc/net/snmp");
    return t ? parseSnmp(*t) : std::nullopt;
  }
  std::optional<std::vector<interfaceRow>> interfaceTable() override {
    auto t = slurp("/proc/net/dev");
    return t ? parseNetDev(*t) : std::nullopt;
  }
  uint32_t logicalDrives() override {
    uint32_t mask = 0;
    // With only C: and T: mapped, the mask is 1<<2 | 1<<19 = 0x80004.
    for (char d = 'A'; d <= 'Z'; ++d)
      if (volumes().volume(d)) mask |= 1u << (d - 'A');
    return mask;
  }
  uint32_t driveType(std::string_view root) override {
    if (root.size() < 2 || root[1] != ':') return 1;  // no root folder
    char d = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
    return volumes().volume(d) ? kDriveFixed : 1;
  }
  uint64_t tickCountMs() override {
    auto t = slurp("/proc/uptime");
    if (!t) return 0;
    // The first number is seconds since boot with a fraction: "12.50 40.00" gives 12500.
    double s = 0;
    std::istringstream(*t) >> s;
    return static_cast<uint64_t>(s * 1000);
  }
  std::optional<processTimeInfo> processTimes(pid_t pid) override {
    auto t = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (!t) return std::nullopt;
    // The command name may hold blanks: fields are counted after its closing parenthesis.
    size_t close = t->rfind(')');
    // The last parenthesis is sought because the name may itself hold one, as in "7 (a) b) S 1".
    if (close == std::string::npos) return std::nullopt;
    auto f = fields(std::string_view(*t).substr(close + 1));
    if (f.size() < 13) return std::nullopt;
    // The state letter, field 3 of the line, is f[0] here, so utime (14) is f[11] and stime (15)
    // is f[12].
    auto ut = num(f[11]), st = num(f[12]);
    if (!ut || !st) return std::nullopt;
    uint64_t per = 10'000'000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
    return processTimeInfo{*st * per, *ut * per};
  }
  std::optional<uint64_t> workingSet(pid_t pid) override {
    auto t = slurp("/proc/" + std::to_string(pid) + "/statm");
    if (!t) return std::nullopt;
    auto f = fields(*t);
    if (f.size() < 2) return std::nullopt;
    // The second field of statm is the resident size in pages: 3 pages of 4096 bytes give 12288.
    auto rss = num(f[1]);
    if (!rss) return std::nullopt;
    return *rss * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  bool processExists(pid_t pid) override {
    return pid > 0 && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
  }
};

}  // namespace

std::optional<systemTimeInfo> parseProcStat(std::string_view text, long ticksPerSecond) {
  for (auto line : lines(text)) {
    auto f = fields(line);
    // The exact match takes the line summed over the processors and passes by "cpu0", "cpu1" and
    // so on.
    if (f.empty() || f[0] != "cpu") continue;
    std::vector<uint64_t> v;
    for (size_t i = 1; i < f.size(); ++i) {
      auto n = num(f[i]);
      if (!n) return std::nullopt;
      v.push_back(*n);
    }
    // Columns up to softirq are required, and the tick rate is checked before it divides below.
    if (v.size() < 7 || ticksPerSecond <= 0) return std::nullopt;
    uint64_t per = 10'000'000 / static_cast<uint64_t>(ticksPerSecond);
    // user nice system idle iowait irq softirq [steal ...]
    uint64_t idle = v[3] + v[4];
    // Idle is added in, so busy time is kernel + user - idle. At 100 ticks a second, "cpu 10 0 5
    // 80 5 0 0" gives idle 85, kernel 90 and user 10 ticks, each worth 100,000 units.
    uint64_t kernel = v[2] + v[5] + v[6] + idle;
    uint64_t user = v[0] + v[1];
    return systemTimeInfo{idle * per, kernel * per, user * per};
  }
  return std::nullopt;
}

std::optional<memoryStatusInfo> parseMeminfo(std::string_view text) {
  std::optional<uint64_t> total, avail, swapTotal, swapFree;
  for (auto line : lines(text)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    auto v = num(f[1]);
    if (!v) continue;
    uint64_t bytes = *v * 1024;
    if (f[0] == "MemTotal:")
      total = bytes;
    else if (f[0] == "MemAvailable:")
      avail = bytes;
    else if (f[0] == "SwapTotal:")
      swapTotal = bytes;
    else if (f[0] == "SwapFree:")
      swapFree = bytes;
  }
  // Swap lines may be missing and then count as 0; a zero total would divide by zero in the load.
  if (!total || !avail || *total == 0) return std::nullopt;
  memoryStatusInfo m;
  m.totalPhys = *total;
  // The cap keeps the subtraction for load from wrapping and load within 0 to 100.
  m.availPhys = std::min(*avail, *total);
  // The commit limit and what is left of it, as the page-file figures stand for.
  m.totalPageFile = *total + swapTotal.value_or(0);
  m.availPageFile = m.availPhys + swapFree.value_or(0);
  m.load = static_cast<uint32_t>((m.totalPhys - m.availPhys) * 100 / m.totalPhys);
  return m;
}

std::optional<tcpStatsInfo> parseSnmp(std::string_view text) {
  auto ls = lines(text);
  for (size_t i = 0; i + 1 < ls.size(); ++i) {
    auto names = fields(ls[i]), values = fields(ls[i + 1]);
    // The names stand on one "Tcp:" line and their values on the next; equal lengths make
    // values[k] safe to index.
    if (names.empty() || names[0] != "Tcp:" || values.empty() || values[0] != "Tcp:" || names.size() != values.size())
      continue;
    tcpStatsInfo t;
    bool any = false;
    for (size_t k = 1; k < names.size(); ++k) {
      auto v = num(values[k]);
      // A value such as MaxConn's -1 is not a num and is passed over without losing the rest.
      if (!v) continue;
      if (names[k] == "CurrEstab")
        t.established = static_cast<uint32_t>(*v), any = true;
      else if (names[k] == "ActiveOpens")
        t.activeOpens = static_cast<uint32_t>(*v);
      else if (names[k] == "PassiveOpens")
        t.passiveOpens = static_cast<uint32_t>(*v);
    }
    // CurrEstab alone decides success; the two open counters stay 0 when absent.
    if (any) return t;
  }
  return std::nullopt;
}

std::optional<std::vector<interfaceRow>> parseNetDev(std::string_view text) {
  std::vector<interfaceRow> rows;
  for (auto line : lines(text)) {
    size_t colon = line.find(':');
    // The two heading lines have no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    auto name = fields(line.substr(0, colon));
    auto f = fields(line.substr(colon + 1));
    if (name.size() != 1 || f.size() < 9) continue;
    // Eight receive columns come first, so f[0] is bytes received and f[8] bytes sent.
    auto in = num(f[0]), out = num(f[8]);
    if (!in || !out) continue;
    interfaceRow r;
    r.name = std::string(name[0]);
    r.type = r.name == "lo" ? kIfTypeSoftwareLoopback : 6;
    // The cast keeps the low 32 bits, so 4294967297 becomes 1; differences between samples must be
    // taken modulo 2^32.
    r.inOctets = static_cast<uint32_t>(*in);
    r.outOctets = static_cast<uint32_t>(*out);
    rows.push_back(std::move(r));
  }
  return rows;
}

hostInfo& linuxHost() {
  static linuxHostInfo h;
  return h;
}

}  // namespace halvarine::platform
