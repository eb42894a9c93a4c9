/*
 * Builds the agent's metrics report as one JSON text from the host, the performance counters, the
 * agent's own figures and optional sources. Rates come from the difference to the previous sample,
 * which the sampler keeps, so the first call leaves them out and later ones cover the time since
 * the call before. The performance counters live in a query that is built on first use and again
 * when the extra paths change. metricsMu guards the previous samples and is taken before pdhMu,
 * which guards the query.
 */
#include "internal/agent/core/metrics.h"

#include <unistd.h>

#include <cmath>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

constexpr double kGiB = 1024.0 * 1024 * 1024, kMiB = 1024.0 * 1024;
// Bounds on what the configured extras and the wildcard counters can add to a report: paths looked
// at, characters in a path, and instances kept for one counter.
constexpr size_t kMaxExtra = 32, kMaxPathLen = 256, kMaxInstances = 16;

struct builtinCounter {
  const char* key;
  const char* path;
  // True for a "(*)" path, which is read as an array and reported as an object with one number per
  // instance.
  bool wildcard;
};
constexpr builtinCounter builtinCounters[] = {
    {"disk_read_Bps", "\\PhysicalDisk(_Total)\\Disk Read Bytes/sec", false},
    {"disk_write_Bps", "\\PhysicalDisk(_Total)\\Disk Write Bytes/sec", false},
    {"disk_queue", "\\PhysicalDisk(_Total)\\Avg. Disk Queue Length", false},
    {"disk_idle_pct", "\\PhysicalDisk(_Total)\\% Idle Time", false},
    {"cpu_queue", "\\System\\Processor Queue Length", false},
    {"mem_pages_per_s", "\\Memory\\Pages/sec", false},
    {"nic_in_Bps", "\\Network Interface(*)\\Bytes Received/sec", true},
    {"nic_out_Bps", "\\Network Interface(*)\\Bytes Sent/sec", true},
};

double seconds(base::duration d) { return std::chrono::duration<double>(d).count(); }

std::string lowerASCII(std::string_view s) { return base::asciiLower(s); }

double sumNumbers(const bj::object& o) {
  double s = 0;
  for (const auto& kv : o)
    if (kv.value().is_number()) s += kv.value().to_number<double>();
  return s;
}

}  // namespace

// Rounds by adding half a step and cutting off: 12.346 becomes 1234.6, then 1235.1, then 1235, and
// so 12.35.
double twoDecimals(double v) { return std::trunc(v * 100 + 0.5) / 100; }

bj::object fixedDrives(platform::hostInfo& host) {
  bj::object out;
  uint32_t mask = host.logicalDrives();
  // Bit 0 stands for A:, so a mask of binary 1100 means C: and D:.
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    std::string letter(1, static_cast<char>('A' + i));
    std::string root = letter + ":\\";
    if (host.driveType(root) != platform::kDriveFixed) continue;
    auto d = host.diskFree(root);
    // A total of 0 would make the percentage below divide by zero.
    if (!d || d->total == 0) continue;
    bj::object e;
    e.emplace("total_gb", twoDecimals(double(d->total) / kGiB));
    e.emplace("free_gb", twoDecimals(double(d->totalFree) / kGiB));
    // Free space above the total is cut to the total, which gives 0 used instead of a wrapped
    // difference. With 100 GiB in all and 25 free the result is 75.
    e.emplace("used_pct", twoDecimals(double(d->total - std::min(d->totalFree, d->total)) * 100 / double(d->total)));
    out.emplace(letter + ":", std::move(e));
  }
  return out;
}

std::optional<ifTotals_t> ifTotals(platform::hostInfo& host) {
  auto rows = host.interfaceTable();
  if (!rows) return std::nullopt;
  ifTotals_t t;
  for (const auto& r : *rows) {
    // Loopback traffic stays inside the machine and would inflate the network rates.
    if (r.type == platform::kIfTypeSoftwareLoopback) continue;
    t.in += r.inOctets;
    t.out += r.outOctets;
  }
  return t;
}

// Measures CPU use since the baseline in b and then moves the baseline to now. The first call has
// none to compare with and just sets it. If the process times cannot be read, ok stays unset and
// the old baseline is kept.
footprint procFootprint(platform::hostInfo& host, pid_t pid, procBaseline& b, base::Time now) {
  auto t = host.processTimes(pid);
  if (!t) return {};
  footprint f;
  f.ok = true;
  // Times lower than the baseline cannot belong to the same run of a process, and the unsigned
  // difference would wrap.
  if (b.have && t->kernel >= b.kernel && t->user >= b.user) {
    double secs = seconds(now - b.at);
    // The times count in units of 100 ns, ten million to the second: 5,000,000 more over 10 s is
    // 0.5 s of work, or 5 percent. It is not divided by the number of processors, so a busy
    // process can exceed 100.
    if (secs > 0) f.cpuPct = double(t->kernel + t->user - b.kernel - b.user) / 10'000'000.0 / secs * 100;
  }
  b = procBaseline{true, now, t->kernel, t->user};
  auto ws = host.workingSet(pid);
  f.rssMB = ws ? double(*ws) / kMiB : 0;
  return f;
}

// Gives nothing when the counter has no instances, but can also give an empty object when all of
// them were skipped, so the caller has to check for both.
std::optional<bj::object> pdhArray(platform::counterQuery& q, int handle) {
  auto items = q.array(handle);
  if (!items || items->empty()) return std::nullopt;
  bj::object out;
  for (const auto& it : *items) {
    if (!it.valid) continue;
    std::string low = lowerASCII(it.instance);
    // These are IPv6 tunnel adapters. The name is compared in lower case, but the report keeps its
    // original spelling.
    if (low.find("isatap") != std::string::npos || low.find("teredo") != std::string::npos) continue;
    out[it.instance] = twoDecimals(it.value);
    if (out.size() >= kMaxInstances) break;
  }
  return out;
}

metricsSampler::metricsSampler(metricsSources s) : src_(std::move(s)) {
  if (src_.selfPid == 0) src_.selfPid = ::getpid();
}

// Builds the query anew and drops the old handles with it. A counter that cannot be added is left
// out and the others still work; usable_ stays false only if none could be added. The caller must
// hold pdhMu.
void metricsSampler::pdhOpen(const std::vector<std::string>& extra) {
  query_.reset();
  pdhCounters_.clear();
  usable_ = false;
  auto q = platform::counterQuery::open();
  if (!q) return;
  query_ = std::move(*q);
  std::vector<pdhCounter> candidates;
  for (const auto& b : builtinCounters) candidates.push_back({b.key, b.path, b.wildcard, false});
  // The limit applies to the position in the list, so a path rejected below still uses up one of
  // the 32 places.
  for (size_t i = 0; i < extra.size() && i < kMaxExtra; ++i) {
    const auto& p = extra[i];
    if (p.empty() || p[0] != '\\' || p.size() > kMaxPathLen) continue;
    candidates.push_back({p, p, p.find("(*)") != std::string::npos, true});
  }
  for (auto& c : candidates) {
    auto h = query_->addEnglishCounter(c.path);
    if (!h) continue;
    c.handle = *h;
    pdhCounters_.push_back(std::move(c));
  }
  usable_ = !pdhCounters_.empty();
}

metricsSampler::pdhResult metricsSampler::pdhSample(const std::vector<std::string>& extra) {
  base::mutexLock lk(pdhMu);
  std::string key;
  for (size_t i = 0; i < extra.size(); ++i) {
    // The separator keeps lists apart that would otherwise join to the same text, such as "a", "b"
    // and "ab".
    if (i) key.push_back('\0');
    key += extra[i];
  }
  // An unusable query is also rebuilt on each call, so counters that become available later are
  // picked up.
  if (!usable_ || builtFor_ != key) {
    pdhOpen(extra);
    builtFor_ = key;
    // Rate counters need two collections. This one is the starting point, and the values follow
    // with the next call.
    if (usable_) (void)query_->collect();
    return {};
  }
  if (!query_->collect()) return {};
  bj::object builtin, extras;
  for (const auto& c : pdhCounters_) {
    bj::object& into = c.extra ? extras : builtin;
    if (c.wildcard) {
      if (auto a = pdhArray(*query_, c.handle); a && !a->empty()) into[c.key] = std::move(*a);
      continue;
    }
    auto v = query_->formatted(c.handle);
    if (v && v->valid) into[c.key] = twoDecimals(v->value);
  }
  // Reported as busy time instead of idle: 37.5 idle becomes 62.5 busy, and an idle value slightly
  // above 100 becomes 0 and not a negative number. The number is read before erase() makes the
  // iterator invalid.
  if (auto it = builtin.find("disk_idle_pct"); it != builtin.end()) {
    double idle = it->value().to_number<double>();
    builtin.erase(it);
    builtin["disk_busy_pct"] = twoDecimals(std::max(0.0, 100 - idle));
  }
  pdhResult r;
  r.builtin = std::move(builtin);
  if (!extras.empty()) r.extra = std::move(extras);
  return r;
}

// Moves the same CPU baselines as metrics(), so a call between two reports shortens the span that
// the next report's agent percentages cover.
bj::object metricsSampler::selfMetrics(base::Time now) {
  base::mutexLock lk(metricsMu);
  return selfMetricsLocked(now);
}

// The caller must hold metricsMu; metrics() already does, which is why the locking is kept in
// selfMetrics().
bj::object metricsSampler::selfMetricsLocked(base::Time now) {
  auto& host = *src_.host;
  bj::object a;
  auto self = procFootprint(host, src_.selfPid, self_, now);
  if (self.ok) a.emplace("cpu_pct", self.cpuPct);
  a.emplace("rss_mb", self.rssMB);
  if (src_.osqueryPid) {
    int pid = src_.osqueryPid();
    if (pid <= 0) osq_.have = false;
    // The stored times belong to the earlier process. Measured against them, a new one would show
    // a meaningless percentage, so it starts with a fresh baseline.
    if (pid != osqPid_) {
      osqPid_ = pid;
      osq_.have = false;
    }
    if (pid > 0 && host.processExists(pid)) {
      auto f = procFootprint(host, pid, osq_, now);
      if (f.ok) {
        a.emplace("osquery_cpu_pct", f.cpuPct);
        a.emplace("osquery_rss_mb", f.rssMB);
      }
    }
  }
  if (src_.counters) {
    a.emplace("bytes_out_total", src_.counters->bytesOut.load());
    a.emplace("msgs_out_total", src_.counters->msgsOut.load());
    a.emplace("workers_abandoned_total", src_.counters->workersAbandoned.load());
  } else {
    // Zeros keep the keys in the report when there are no counters to read.
    a.emplace("bytes_out_total", 0);
    a.emplace("msgs_out_total", 0);
    a.emplace("workers_abandoned_total", 0);
  }
  if (src_.bookWriteFailures) a.emplace("book_write_failures_total", src_.bookWriteFailures());
  if (src_.spool)
    if (auto s = src_.spool()) {
      a.emplace("spool_bytes", s->bytes);
      a.emplace("spool_segments", s->segments);
      a.emplace("spool_dropped", s->dropped);
    }
  a.emplace("uptime_s", std::chrono::duration_cast<std::chrono::seconds>(now - src_.agentStart).count());
  return a;
}

std::string metricsSampler::metrics() {
  base::mutexLock lk(metricsMu);
  auto& host = *src_.host;
  base::Time now = src_.clock->now();
  bj::object m;
  m.emplace("at", base::rfc3339(now));
  // Stays 0 on the first call; the rates below that divide by it require it to be above 0.
  double since = havePrev_ ? seconds(now - prevAt_) : 0;

  if (auto t = host.systemTimes()) {
    if (havePrev_ && prevTimes_) {
      // Kernel time is taken to include idle time, so idle is subtracted from the total. If kernel
      // grows by 80, user by 20 and idle by 75, the result is 25 percent. The ratio needs no clock
      // time.
      double total = double(t->kernel + t->user) - double(prevTimes_->kernel + prevTimes_->user);
      if (total > 0) m.emplace("cpu_pct", 100 * (total - (double(t->idle) - double(prevTimes_->idle))) / total);
    }
    prevTimes_ = t;
  }
  if (auto mem = host.memoryStatus()) {
    m.emplace("mem_total_mb", static_cast<int64_t>(mem->totalPhys / (1 << 20)));
    m.emplace("mem_used_mb", static_cast<int64_t>((mem->totalPhys - mem->availPhys) / (1 << 20)));
    m.emplace("mem_pct", static_cast<int64_t>(mem->load));
    m.emplace(
        "pagefile_used_mb",
        static_cast<int64_t>((mem->totalPageFile - std::min(mem->availPageFile, mem->totalPageFile)) / (1 << 20)));
  }
  if (auto d = host.diskFree("C:\\")) {
    m.emplace("disk_c_total_gb", double(d->total) / kGiB);
    m.emplace("disk_c_free_gb", double(d->totalFree) / kGiB);
  }
  if (auto tcp = host.tcpStats()) {
    m.emplace("tcp_established", static_cast<int64_t>(tcp->established));
    // The sum may wrap at 32 bits, and the difference below is taken in 32 bits as well, so it
    // still comes out right: from 4294967290 to 10 is 16 new connections.
    uint32_t opens = tcp->activeOpens + tcp->passiveOpens;
    if (havePrev_ && since > 0 && prevOpens_)
      m.emplace("tcp_new_per_s", double(static_cast<uint32_t>(opens - static_cast<uint32_t>(*prevOpens_))) / since);
    prevOpens_ = opens;
  }
  if (auto ift = ifTotals(host)) {
    // Totals can drop when an adapter disappears or its counters restart. The rate is then left
    // out once and the new totals become the next starting point.
    if (havePrev_ && since > 0 && prevIf_ && ift->in >= prevIf_->in && ift->out >= prevIf_->out) {
      // Times 8 turns bytes into bits: 1,000,000 more bytes in 10 s is 800,000 bits per second.
      m.emplace("net_in_bps", double(ift->in - prevIf_->in) * 8 / since);
      m.emplace("net_out_bps", double(ift->out - prevIf_->out) * 8 / since);
    }
    prevIf_ = ift;
  }
  // Set only now, because the rates above still needed the time and state of the previous sample.
  havePrev_ = true;
  prevAt_ = now;

  if (auto disks = fixedDrives(host); !disks.empty()) m.emplace("disks", std::move(disks));
  m.emplace("uptime_s", static_cast<int64_t>(host.tickCountMs() / 1000));

  auto pdh = pdhSample(src_.extraCounters ? src_.extraCounters() : std::vector<std::string>{});
  if (pdh.builtin) {
    // Assigned with [] because emplace() would leave an existing key as it is. The network rates
    // below replace the ones worked out from the interface table for the same reason.
    for (const auto& kv : *pdh.builtin) m[kv.key()] = kv.value();
    // Adds up the adapters that pdhArray() kept: 1000 and 250.5 bytes per second give 10004 bits
    // per second.
    if (auto it = pdh.builtin->find("nic_in_Bps"); it != pdh.builtin->end() && it->value().is_object())
      m["net_in_bps"] = twoDecimals(sumNumbers(it->value().as_object()) * 8);
    if (auto it = pdh.builtin->find("nic_out_Bps"); it != pdh.builtin->end() && it->value().is_object())
      m["net_out_bps"] = twoDecimals(sumNumbers(it->value().as_object()) * 8);
  }
  if (pdh.extra && !pdh.extra->empty()) m.emplace("counters", std::move(*pdh.extra));

  m.emplace("agent", selfMetricsLocked(now));
  // Called with metricsMu held, like the db source below, so a slow source also holds up
  // selfMetrics(). An empty answer leaves the key out.
  if (src_.web)
    if (auto w = src_.web(now); w && !w->empty()) m.emplace("web", std::move(*w));
  if (src_.db)
    if (auto d = src_.db(now); d && !d->empty()) m.emplace("db", std::move(*d));
  return bj::serialize(m);
}

}  // namespace halvarine::agent
