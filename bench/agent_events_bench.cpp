// The event collector inside a real agent (its masking engine, observation books and spool), over
// the Event Log stand-in:
//   backlog: 20,000 Security events 4688 (a command line each) written behind a saved bookmark, read
//     by the profile's channel from the stand-in to the spool: events/s, CPU per event, and bookmark
//     writes (each flushed to disk) a second;
//   paced: a writer thread appends 10,000 events a second for 3 s while the channel follows: the
//     agent's CPU per event (the writer's own CPU taken out) and how far it lags at the end;
//   storm: the backlog at the profile's rate of 600 a minute: 600 kept, the rest counted as dropped;
//   parseEvents: the range task's reading of wevtutil.exe's XML for the same events, events/s.
// HALVARINE_EVENTS_DIR names where events.xml (the wevtutil form of the events) is written for
// bench/events_compare.sh to read with xmlstarlet; without it, under the temporary folder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "bench/agent_rig.h"
#include "internal/agent/core/fileutil.h"
#include "internal/agent/events/rangetask.h"
#include "internal/agent/events/subscribe.h"
#include "internal/platform/eventlog.h"

namespace {

namespace fs = std::filesystem;
using namespace halvarine;
using namespace halvarine::agent;

constexpr int kBacklog = 20'000;

fs::path workDir() { return fs::temp_directory_path() / "halvarine-events-bench"; }
fs::path outDir() {
  const char* v = std::getenv("HALVARINE_EVENTS_DIR");
  return v && *v ? fs::path(v) : workDir() / "out";
}

platform::eventRecord processEvent(int i) {
  platform::eventRecord r;
  r.provider = "Microsoft-Windows-Security-Auditing";
  r.eventId = 4688;
  r.level = 0;
  r.task = 13312;
  r.userSid = "S-1-5-18";
  r.data = {{"SubjectUserName", "svc-web"},
            {"NewProcessName", fmt::format("C:\\Apps\\tool{}.exe", i % 97)},
            {"CommandLine", fmt::format("tool{}.exe --user app --password=Bench-Pw-{} --item {}", i % 97, i % 13, i)},
            {"ParentProcessName", "C:\\Windows\\System32\\services.exe"}};
  return r;
}

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// An agent whose Security channel holds one event and a bookmark at it, so that what is written
// next is read from there.
struct eventsRig {
  bench::benchAgent rig;
  std::shared_ptr<base::captureSink> sink = std::make_shared<base::captureSink>();
  std::string bookmark;

  bool setUp() {
    fs::remove_all(workDir() / "platform");  // each run's channel anew
    if (!rig.setUp(workDir(), workDir())) return false;
    rig.log.addSink(sink);
    if (!platform::appendEvent("Security", processEvent(0))) return rig.fail("append");
    std::string events = dataFile(rig.a->DataDir, "events");
    (void)ensureDataDir(events);
    bookmark = dataFile(events, "bookmark-Security.xml");
    return bool(writeFileAtomic(bookmark,
                                "<BookmarkList>\r\n  <Bookmark Channel='Security' RecordId='1' "
                                "IsCurrent='true'/>\r\n</BookmarkList>",
                                0600));
  }
  void start(int64_t rate) {
    rig.a->events->startEvents(base::context::background(),
                               fmt::format(R"({{"channels":[{{"name":"Security","event_ids":[4688]}}],)"
                                           R"("max_rate_per_min":{}}})",
                                           rate));
  }
  // Waits until the bookmark names the record.
  void waitFor(uint64_t record) {
    for (;;) {
      auto text = readRegular(bookmark, 4096);
      if (text && bookmarkRecord(*text) >= record) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  size_t batches() { return sink->grep("event batch").size(); }
};

void BM_Backlog(benchmark::State& state, int64_t rate) {
  for (auto _ : state) {
    state.PauseTiming();
    eventsRig r;
    if (!r.setUp()) {
      state.SkipWithError(r.rig.err.c_str());
      return;
    }
    for (int i = 1; i <= kBacklog; ++i) (void)platform::appendEvent("Security", processEvent(i));
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    r.start(rate);
    r.waitFor(kBacklog + 1);
    state.PauseTiming();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    r.rig.a->events->stopEvents();
    state.counters["events_per_s"] = kBacklog / wall;
    state.counters["cpu_us_per_event"] = cpu * 1e6 / kBacklog;
    state.counters["bookmark_writes_per_s"] = double(r.batches()) / wall;
    // The last minute's counts, as its report at the collector's stop logs them.
    for (const auto& line : r.sink->grep("event guard window")) {
      int64_t kept = 0, dropped = 0;
      if (RE2::PartialMatch(line, R"(kept=(\d+) dropped=(\d+))", &kept, &dropped)) {
        state.counters["kept"] = double(kept);
        state.counters["dropped"] = double(dropped);
      }
    }
    r.rig.drain();
    state.ResumeTiming();
  }
}

void BM_Paced(benchmark::State& state) {
  constexpr int kPerSecond = 10'000, kSeconds = 3;
  for (auto _ : state) {
    eventsRig r;
    if (!r.setUp()) {
      state.SkipWithError(r.rig.err.c_str());
      return;
    }
    r.start(1'000'000'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double writerCPU = 0;
    uint64_t last = 1;
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
      double c0 = threadCPU();
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kPerSecond * kSeconds; ++i) {
        auto due = start + std::chrono::microseconds(int64_t(i) * 1'000'000 / kPerSecond);
        std::this_thread::sleep_until(due);
        if (auto n = platform::appendEvent("Security", processEvent(i))) last = *n;
      }
      writerCPU = threadCPU() - c0;
    });
    writer.join();
    auto written = std::chrono::steady_clock::now();
    r.waitFor(last);
    auto caught = std::chrono::steady_clock::now();
    double cpu = cpuSeconds(RUSAGE_SELF) - cpu0 - writerCPU;
    r.rig.a->events->stopEvents();
    const double n = kPerSecond * kSeconds;
    state.counters["offered_per_s"] = n / std::chrono::duration<double>(written - t0).count();
    state.counters["agent_cpu_us_per_event"] = cpu * 1e6 / n;
    state.counters["lag_ms_at_end"] = std::chrono::duration<double, std::milli>(caught - written).count();
    state.counters["bookmark_writes_per_s"] = double(r.batches()) / std::chrono::duration<double>(caught - t0).count();
    r.rig.drain();
  }
}

void BM_ParseEvents(benchmark::State& state) {
  std::string xml;
  for (int i = 0; i < kBacklog; ++i)
    xml += platform::eventXml("Security", uint64_t(i + 1), processEvent(i), base::fromUnix(1'800'000'000 + i));
  fs::create_directories(outDir());
  std::ofstream(outDir() / "events.xml", std::ios::binary) << "<Events>" << xml << "</Events>";
  size_t n = 0;
  for (auto _ : state) {
    auto evs = parseEvents(xml);
    n += evs.size();
    benchmark::DoNotOptimize(evs);
  }
  state.counters["events_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(xml.size()) * int64_t(state.iterations()));
}

BENCHMARK_CAPTURE(BM_Backlog, unlimited, int64_t{1'000'000'000})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Backlog, storm600, int64_t{600})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
