/*
 * Drives the metrics sampler through a scripted host, a settable clock and a text file of
 * performance counters, then checks the JSON it gives back. A rate needs two samples, so most
 * cases take one sample as the baseline, change the host, advance the clock and take another. The
 * fake host, counters file, extra counter list and osqueryd pid are looked up at sample time,
 * which lets a test alter them between samples. The last cases check the rounding and the /proc
 * parsers on fixed texts, and then read the real host.
 */
#include "internal/agent/core/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/paths.h"
#include "internal/base/testing/testutil.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A host whose answers are plain fields. Emptying an optional, or removing a pid from a map, plays
// a reading that fails.
struct fakeHostInfo : platform::hostInfo {
  // Idle, kernel, user, where kernel already includes idle: total time is kernel + user, and busy
  // time is that less idle.
  std::optional<platform::systemTimeInfo> times = platform::systemTimeInfo{1000, 3000, 1000};
  std::optional<platform::memoryStatusInfo> mem =
      platform::memoryStatusInfo{40, 8ull << 30, 3ull << 30, 10ull << 30, 4ull << 30};
  // The figures after the drive type are bytes open to the caller, total and free; used_pct comes
  // from the last two.
  std::map<char, std::pair<uint32_t, platform::diskSpaceInfo>> drives = {
      {'C', {platform::kDriveFixed, {100ull << 30, 200ull << 30, 150ull << 30}}}};
  std::optional<platform::tcpStatsInfo> tcp = platform::tcpStatsInfo{12, 100, 50};
  std::optional<std::vector<platform::interfaceRow>> rows =
      std::vector<platform::interfaceRow>{{"lo", 24, 5000, 5000}, {"eth0", 6, 1000, 2000}};
  std::map<pid_t, platform::processTimeInfo> procs;
  std::map<pid_t, uint64_t> rss;

  std::optional<platform::systemTimeInfo> systemTimes() override { return times; }
  std::optional<platform::memoryStatusInfo> memoryStatus() override { return mem; }
  std::optional<platform::diskSpaceInfo> diskFree(std::string_view p) override {
    // Only the first letter of the path counts. An empty path looks up a blank, which is no drive
    // here, and so has no answer.
    auto it = drives.find(p.empty() ? ' ' : p[0]);
    if (it == drives.end()) return std::nullopt;
    return it->second.second;
  }
  std::optional<platform::tcpStatsInfo> tcpStats() override { return tcp; }
  std::optional<std::vector<platform::interfaceRow>> interfaceTable() override { return rows; }
  uint32_t logicalDrives() override {
    uint32_t m = 0;
    // Bit 0 is A, so C alone gives 1 << 2 = 4. Drive keys must be capital letters for the shift to
    // hold.
    for (const auto& [d, _] : drives) m |= 1u << (d - 'A');
    return m;
  }
  // Throws for a drive that is not in the map, so callers must ask only for drives named in the
  // logicalDrives mask.
  uint32_t driveType(std::string_view root) override { return drives.at(root[0]).first; }
  uint64_t tickCountMs() override { return 123'999; }
  std::optional<platform::processTimeInfo> processTimes(pid_t pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second;
  }
  std::optional<uint64_t> workingSet(pid_t pid) override {
    auto it = rss.find(pid);
    if (it == rss.end()) return std::nullopt;
    return it->second;
  }
  bool processExists(pid_t pid) override { return procs.contains(pid); }
};

// Each test gets its own platform root with a counters file in it, and one live process, pid 100,
// that stands for the agent.
class MetricsTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"metricstest"};
  void SetUp() override {
    root_ = tmp_.str();
    // The platform root is shared by the whole process; without putting the old one back, later
    // tests would look in a deleted directory.
    before_ = platform::platformRoot();
    platform::setPlatformRoot(root_);
    host_.procs[100] = {0, 0};
    host_.rss[100] = 64ull << 20;
  }
  void TearDown() override { platform::setPlatformRoot(before_); }
  // Replaces the whole set of counters. The stream is a temporary, so the text is flushed and
  // closed before the next sample can read it.
  void counters(const std::string& text) { std::ofstream(root_ + "/counters", std::ios::trunc) << text; }
  std::unique_ptr<metricsSampler> sampler() {
    metricsSources s;
    s.clock = &clock_;
    s.host = &host_;
    s.agentStart = clock_.now() - 90s;
    s.selfPid = 100;
    s.counters = &counters_;
    // These callbacks read the fixture's fields at each call, so a test can change the list or the
    // pid under a running sampler. The sampler must not outlive the fixture.
    s.extraCounters = [this] { return extra_; };
    s.osqueryPid = [this] { return osqPid_; };
    s.spool = [] { return spoolFigures{2048, 3, 1}; };
    return std::make_unique<metricsSampler>(std::move(s));
  }
  // Parsing the text again also checks how numbers were written: as_int64 and as_double throw when
  // the kind differs.
  bj::object sample(metricsSampler& m) { return bj::parse(m.metrics()).as_object(); }

  std::string root_, before_;
  base::fakeClock clock_;
  fakeHostInfo host_;
  metricsCounters counters_;
  std::vector<std::string> extra_;
  int osqPid_ = 0;
};

// One path and its value per line, parted by a tab; a value of "invalid" is a counter that exists
// but has no usable reading.
const std::string kStandardCounters =
    "\\PhysicalDisk(_Total)\\Disk Read Bytes/sec\t10.126\n"
    "\\PhysicalDisk(_Total)\\% Idle Time\t97.5\n"
    "\\System\\Processor Queue Length\tinvalid\n"
    "\\Network Interface(eth0)\\Bytes Received/sec\t1000\n"
    "\\Network Interface(eth1)\\Bytes Received/sec\t250\n"
    "\\Network Interface(isatap.x)\\Bytes Received/sec\t99\n"
    "\\Network Interface(eth0)\\Bytes Sent/sec\t10\n";

TEST_F(MetricsTest, FirstSampleThenRates) {
  counters(kStandardCounters);
  auto m = sampler();
  auto first = sample(*m);
  for (const char* k : {"at", "mem_total_mb", "mem_used_mb", "mem_pct", "pagefile_used_mb", "disk_c_total_gb",
                        "disk_c_free_gb", "tcp_established", "disks", "uptime_s", "agent"})
    EXPECT_TRUE(first.contains(k)) << k;
  // With no earlier sample there is nothing to take a difference from, so these keys are left out
  // rather than sent as 0.
  for (const char* k : {"cpu_pct", "tcp_new_per_s", "net_in_bps", "net_out_bps", "counters", "disk_read_Bps"})
    EXPECT_FALSE(first.contains(k)) << k;
  EXPECT_EQ(first.at("at").as_string(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(first.at("mem_total_mb").as_int64(), 8192);
  // 8 GiB total less 3 GiB available is 5 GiB, 5120 MB; the page file figure is likewise 10 - 4 =
  // 6 GiB.
  EXPECT_EQ(first.at("mem_used_mb").as_int64(), 5120);
  EXPECT_EQ(first.at("pagefile_used_mb").as_int64(), 6144);
  EXPECT_EQ(first.at("disk_c_total_gb").as_double(), 200.0);
  EXPECT_EQ(first.at("disk_c_free_gb").as_double(), 150.0);
  // 123,999 ms are cut to whole seconds, not rounded to 124.
  EXPECT_EQ(first.at("uptime_s").as_int64(), 123);
  auto c = first.at("disks").at("C:").as_object();
  EXPECT_EQ(c.at("used_pct").as_double(), 25.0);
  auto agent = first.at("agent").as_object();
  // The agent's own cpu_pct is present at once, as 0, unlike the host's rates.
  EXPECT_EQ(agent.at("cpu_pct").as_double(), 0.0);
  EXPECT_EQ(agent.at("rss_mb").as_double(), 64.0);
  EXPECT_EQ(agent.at("uptime_s").as_int64(), 90);
  EXPECT_EQ(agent.at("spool_bytes").as_int64(), 2048);

  clock_.advance(2s);
  host_.times = platform::systemTimeInfo{1000 + 1500, 3000 + 3000, 1000 + 1000};  // 4000 busy+idle, 1500 idle
  host_.tcp = platform::tcpStatsInfo{12, 110, 60};
  host_.rows = std::vector<platform::interfaceRow>{{"lo", 24, 9000000, 9000000}, {"eth0", 6, 1250, 2500}};
  host_.procs[100] = {5'000'000, 5'000'000};  // 1 s of processor in 2 s
  counters_.bytesOut = 77;
  auto second = sample(*m);
  // (4000 - 1500) / 4000 of the time was busy.
  EXPECT_DOUBLE_EQ(second.at("cpu_pct").as_double(), 62.5);
  // Active and passive opens are added: 150 before and 170 now, 20 in 2 s.
  EXPECT_DOUBLE_EQ(second.at("tcp_new_per_s").as_double(), 10.0);
  // The performance counters answer, so the interface table's figures are replaced.
  EXPECT_DOUBLE_EQ(second.at("net_in_bps").as_double(), 10000.0);
  // 10 bytes/s × 8, and inwards (1000 + 250) × 8 = 10000 with the isatap row left out. The
  // interface table would have given 1000 in and 2000 out.
  EXPECT_DOUBLE_EQ(second.at("net_out_bps").as_double(), 80.0);
  EXPECT_DOUBLE_EQ(second.at("disk_read_Bps").as_double(), 10.13);
  // 100 less the idle share of 97.5; the idle figure itself is not sent.
  EXPECT_DOUBLE_EQ(second.at("disk_busy_pct").as_double(), 2.5);
  EXPECT_FALSE(second.contains("disk_idle_pct"));
  EXPECT_FALSE(second.contains("cpu_queue"));                 // invalid this time
  EXPECT_EQ(second.at("nic_in_Bps").as_object().size(), 2u);  // no isatap
  EXPECT_DOUBLE_EQ(second.at("agent").at("cpu_pct").as_double(), 50.0);
  EXPECT_EQ(second.at("agent").at("bytes_out_total").as_int64(), 77);
}

TEST_F(MetricsTest, InterfaceTableRatesAndWraps) {
  // No performance counters at all.
  auto m = sampler();
  sample(*m);
  clock_.advance(4s);
  host_.rows = std::vector<platform::interfaceRow>{{"lo", 24, 9000000, 9000000}, {"eth0", 6, 1500, 2000}};
  auto s = sample(*m);
  EXPECT_DOUBLE_EQ(s.at("net_in_bps").as_double(), 1000.0);  // 500 octets × 8 / 4 s; loopback adds nothing
  EXPECT_DOUBLE_EQ(s.at("net_out_bps").as_double(), 0.0);
  clock_.advance(4s);
  host_.rows = std::vector<platform::interfaceRow>{{"eth0", 6, 10, 3000}};  // in wrapped
  auto wrapped = sample(*m);
  // In fell from 1500 to 10, so no difference can be trusted. Both directions are dropped, even
  // though out rose by 1000.
  EXPECT_FALSE(wrapped.contains("net_in_bps"));
  EXPECT_FALSE(wrapped.contains("net_out_bps"));
  clock_.advance(4s);
  host_.rows = std::vector<platform::interfaceRow>{{"eth0", 6, 510, 3000}};
  // The wrapped sample still became the baseline: (510 - 10) × 8 / 4 s.
  EXPECT_DOUBLE_EQ(sample(*m).at("net_in_bps").as_double(), 1000.0);

  // The TCP opens are 32-bit counters: a wrap still gives the right rate.
  host_.tcp = platform::tcpStatsInfo{1, 0xFFFFFFF0u, 0};
  clock_.advance(1s);
  // Sets the baseline just below the wrap.
  sample(*m);
  host_.tcp = platform::tcpStatsInfo{1, 0x10u, 0};
  clock_.advance(1s);
  // From 0xFFFFFFF0 to 0x10 is 0x20 = 32 steps modulo 2^32, in one second.
  EXPECT_DOUBLE_EQ(sample(*m).at("tcp_new_per_s").as_double(), 32.0);

  // No time passed: no rates.
  auto same = sample(*m);
  EXPECT_FALSE(same.contains("tcp_new_per_s"));
  EXPECT_FALSE(same.contains("cpu_pct"));
}

TEST_F(MetricsTest, Drives) {
  // D is left out for its type and E for its size of 0, which used_pct would have to divide by. F
  // is kept: (3 - 1) / 3 = 66.67 %.
  host_.drives['D'] = {platform::kDriveRemovable, {1, 1ull << 30, 1}};
  host_.drives['E'] = {platform::kDriveFixed, {0, 0, 0}};
  host_.drives['F'] = {platform::kDriveFixed, {0, 3ull << 30, 1ull << 30}};
  auto d = fixedDrives(host_);
  EXPECT_TRUE(d.contains("C:"));
  EXPECT_FALSE(d.contains("D:"));
  EXPECT_FALSE(d.contains("E:"));
  ASSERT_TRUE(d.contains("F:"));
  EXPECT_DOUBLE_EQ(d.at("F:").at("used_pct").as_double(), 66.67);
  EXPECT_DOUBLE_EQ(d.at("F:").at("free_gb").as_double(), 1.0);
}

TEST_F(MetricsTest, ExtraCounters) {
  std::string src = kStandardCounters;
  for (int i = 0; i < 40; ++i) src += "\\Extra\\C" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
  for (int i = 0; i < 20; ++i) src += "\\Web(site" + std::to_string(i) + ")\\Hits\t1.125\n";
  counters(src);
  for (int i = 0; i < 40; ++i) extra_.push_back("\\Extra\\C" + std::to_string(i));
  auto m = sampler();
  // The first sample opens the query; values come from the second on.
  sample(*m);
  clock_.advance(1s);
  auto s = sample(*m);
  ASSERT_TRUE(s.contains("counters"));
  // Of the 40 listed, the first 32 in list order are taken, C0 to C31.
  EXPECT_EQ(s.at("counters").as_object().size(), 32u);
  EXPECT_TRUE(s.at("counters").as_object().contains("\\Extra\\C31"));
  EXPECT_FALSE(s.at("counters").as_object().contains("\\Extra\\C32"));

  // A new list rebuilds the query: that sample has no counter values, the next has them.
  extra_ = {"Extra\\C1", "\\" + std::string(299, 'x'), "\\Extra\\C2", "\\Web(*)\\Hits", "\\Missing\\Counter"};
  clock_.advance(1s);
  auto rebuilt = sample(*m);
  EXPECT_FALSE(rebuilt.contains("counters"));
  // The standard counters share the query with the extra ones, so they miss this sample too.
  EXPECT_FALSE(rebuilt.contains("disk_busy_pct"));
  clock_.advance(1s);
  auto next = sample(*m);
  auto cs = next.at("counters").as_object();
  EXPECT_EQ(cs.size(), 2u);
  EXPECT_DOUBLE_EQ(cs.at("\\Extra\\C2").as_double(), 2.0);
  ASSERT_TRUE(cs.at("\\Web(*)\\Hits").is_object());
  // Twenty sites match, but a wildcard gives at most 16 instances.
  EXPECT_EQ(cs.at("\\Web(*)\\Hits").as_object().size(), 16u);
  EXPECT_DOUBLE_EQ(cs.at("\\Web(*)\\Hits").at("site0").as_double(), 1.13);
}

TEST_F(MetricsTest, IdleAboveAHundredGivesZeroBusy) {
  counters("\\PhysicalDisk(_Total)\\% Idle Time\t100.2\n");
  auto m = sampler();
  sample(*m);
  // No time has passed, yet the counter answers, since its value does not depend on the sampler's
  // clock. 100 - 100.2 would be below zero and is held at 0.
  auto s = sample(*m);
  EXPECT_DOUBLE_EQ(s.at("disk_busy_pct").as_double(), 0.0);
  EXPECT_FALSE(s.contains("net_in_bps"));
}

TEST_F(MetricsTest, UnusableQueryIsTriedAgainEverySample) {
  auto m = sampler();
  sample(*m);
  sample(*m);
  counters(kStandardCounters);  // the counters appear later
  clock_.advance(1s);
  // This sample is the first whose query finds counters, and as with any new query its values come
  // one sample later.
  EXPECT_FALSE(sample(*m).contains("disk_busy_pct"));
  clock_.advance(1s);
  EXPECT_TRUE(sample(*m).contains("disk_busy_pct"));
}

TEST_F(MetricsTest, OsquerydFootprint) {
  osqPid_ = 200;
  host_.procs[200] = {0, 0};
  host_.rss[200] = 32ull << 20;
  auto m = sampler();
  auto a = sample(*m).at("agent").as_object();
  EXPECT_DOUBLE_EQ(a.at("osquery_cpu_pct").as_double(), 0.0);
  EXPECT_DOUBLE_EQ(a.at("osquery_rss_mb").as_double(), 32.0);
  clock_.advance(1s);
  host_.procs[200] = {2'500'000, 2'500'000};
  // 5,000,000 units of 100 ns are 0.5 s of processor in 1 s.
  EXPECT_DOUBLE_EQ(sample(*m).at("agent").at("osquery_cpu_pct").as_double(), 50.0);

  // A restarted osqueryd: its first sample has no baseline.
  osqPid_ = 201;
  // Against the old process's baseline these 9 s would read as 850 %, hence a new pid has to start
  // afresh.
  host_.procs[201] = {90'000'000, 0};
  clock_.advance(1s);
  EXPECT_DOUBLE_EQ(sample(*m).at("agent").at("osquery_cpu_pct").as_double(), 0.0);
  osqPid_ = 0;
  // Pid 0 means no osqueryd is running, and its keys go away.
  EXPECT_FALSE(sample(*m).at("agent").as_object().contains("osquery_cpu_pct"));

  // Process times that cannot be read: no cpu_pct, rss 0.
  host_.procs.erase(100);
  auto gone = sample(*m).at("agent").as_object();
  EXPECT_FALSE(gone.contains("cpu_pct"));
  // The working set of pid 100 can still be read as 64 MB here; the footprint as a whole is given
  // up once the times fail.
  EXPECT_DOUBLE_EQ(gone.at("rss_mb").as_double(), 0.0);
}

TEST(TwoDecimals, Rounding) {
  EXPECT_DOUBLE_EQ(twoDecimals(2.5), 2.5);
  EXPECT_DOUBLE_EQ(twoDecimals(1.125), 1.13);
  EXPECT_DOUBLE_EQ(twoDecimals(1.005), 1.0);  // 100.49999... in binary
  EXPECT_DOUBLE_EQ(twoDecimals(66.6666), 66.67);
  EXPECT_DOUBLE_EQ(twoDecimals(0.004), 0.0);
}

TEST(HostParsers, ProcTexts) {
  auto t = platform::parseProcStat("cpu  10 2 3 40 5 6 7 0 0 0\ncpu0 1 1 1 1 1 1 1\n", 100);
  ASSERT_TRUE(t);
  // Idle is idle + iowait, 40 + 5 ticks; at 100 ticks a second one tick is 100,000 units of 100
  // ns.
  EXPECT_EQ(t->idle, 45u * 100000);
  EXPECT_EQ(t->kernel, (3u + 6 + 7 + 45) * 100000);
  EXPECT_EQ(t->user, 12u * 100000);
  auto mem = platform::parseMeminfo(
      "MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 250 kB\nSwapTotal: 100 kB\nSwapFree: 50 kB\n");
  ASSERT_TRUE(mem);
  // Taken from MemAvailable, (1000 - 250) / 1000, not from MemFree. The page file figures are
  // memory and swap together: 1000 + 100 and 250 + 50.
  EXPECT_EQ(mem->load, 75u);
  EXPECT_EQ(mem->totalPageFile, 1100u * 1024);
  EXPECT_EQ(mem->availPageFile, 300u * 1024);
  auto tcp = platform::parseSnmp(
      "Ip: Forwarding DefaultTTL\nIp: 1 64\nTcp: RtoAlgorithm RtoMin ActiveOpens PassiveOpens CurrEstab\nTcp: 1 200 "
      "7 9 4\n");
  ASSERT_TRUE(tcp);
  // The header here lacks columns the kernel writes, so values must be found by column name, not
  // by position.
  EXPECT_EQ(tcp->established, 4u);
  EXPECT_EQ(tcp->activeOpens, 7u);
  EXPECT_EQ(tcp->passiveOpens, 9u);
  auto rows = platform::parseNetDev(
      "Inter-|   Receive\n face |bytes packets\n    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n  eth0: 4294967297 "
      "5 0 0 0 0 0 0 77 3 0 0 0 0 0 0\n");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].type, platform::kIfTypeSoftwareLoopback);
  EXPECT_EQ((*rows)[1].inOctets, 1u);  // the low 32 bits, as the interface table keeps them
  EXPECT_EQ((*rows)[1].outOctets, 77u);
}

TEST(linuxHostInfo, ReadsThisHost) {
  auto& h = platform::linuxHost();
  EXPECT_TRUE(h.systemTimes());
  EXPECT_TRUE(h.memoryStatus());
  EXPECT_TRUE(h.diskFree("C:\\"));
  EXPECT_TRUE(h.processTimes(::getpid()));
  EXPECT_GT(h.workingSet(::getpid()).value_or(0), 0u);
  EXPECT_GT(h.tickCountMs(), 0u);
  // Bit 2 is drive C, the drive asked for above.
  EXPECT_TRUE(h.logicalDrives() & (1u << 2));
}

}  // namespace
}  // namespace halvarine::agent
