// Delivery over a real WebSocket session to the test centre: spooled lines of 1 KiB and 100 KiB
// sent under the window until acknowledged and deleted, with acks at once or 10 ms late, with and
// without permessage-deflate. Items are observations, bytes the lines' bytes. Against the
// acknowledging peer the same, and a spool that waits: lines spooled while no session is up (as
// after an outage) and delivered by the next session.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/agent/link/addresses.h"
#include "internal/agent/link/channel.h"
#include "internal/agent/link/chanstate.h"
#include "internal/agent/link/enrolment.h"
#include "internal/agent/link/register.h"
#include "internal/agent/link/session.h"
#include "internal/devkey/devkey.h"
#include "internal/enroll/centre_testutil.h"
#include "internal/httpx/pinned.h"
#include "internal/platform/paths.h"
#include "internal/store/store.h"
#include "internal/base/mutex.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace halvarine;
using namespace halvarine::agent;
using namespace std::chrono_literals;

struct rig {
  // A folder of this process's own: two runs side by side (an old and a new build, or another
  // user's) would otherwise empty each other's spool midway.
  fs::path dir = fs::temp_directory_path() / ("halvarine-ws-bench-" + std::to_string(::getpid()));
  base::logger log;
  std::unique_ptr<Agent> a;
  base::context ctx = base::context::background();
  std::string err;

  bool setUp(testutil::testCentre& c) {
    fs::remove_all(dir);
    fs::create_directories(dir / "platform");
    fs::create_directories(dir / "data");
    platform::setPlatformRoot((dir / "platform").string());
    devkey::setKeyName("ws-bench");
    if (std::getenv("HALVARINE_BENCH_LOG")) log.addSink(std::make_shared<base::consoleSink>());
    auto made = New(log, (dir / "data").string(), "1.0.0");
    if (!made) return fail(made.error().text());
    a = std::move(*made);
    Config cfg;
    cfg.Server = c.origin;
    a->replaceCfg(std::make_shared<const Config>(cfg));
    if (auto s = ensureEnrolled(*a, ctx); !s) return fail(s.error().text());
    if (auto s = openIdentity(*a, ctx); !s) return fail(s.error().text());
    if (auto s = registerNode(*a, ctx); !s) return fail(s.error().text());
    auto sp = NewBuffer((dir / "spool").string(), 1024, a->clock);
    if (!sp) return fail(sp.error().text());
    a->chan.spool = std::move(*sp);
    return true;
  }
  bool fail(std::string e) {
    err = std::move(e);
    return false;
  }
  ~rig() {
    a.reset();
    devkey::DeleteCNG();
    platform::setPlatformRoot("");
    fs::remove_all(dir);
  }
};

testutil::testCentre& centre() {
  static testutil::testCentre c;
  return c;
}

// The agent's CPU time (user and system, every thread of this process) in microseconds.
double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// This thread's CPU time in microseconds: the spooling and the waiting of the bench itself, left
// out of the delivery's figure.
double threadMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// A line of `size` bytes that compresses as real observations do: repeated names, varied values.
std::string benchLine(size_t size, int64_t n, int i) {
  std::string pad;
  for (int k = 0; pad.size() + 80 < size; ++k)
    pad += "\"p" + std::to_string(k) + "\":\"C:\\\\Windows\\\\System32\\\\f" + std::to_string(n * 1000 + i + k) +
           ".dll\",";
  std::string line =
      "{\"schema\":\"kyv.observation.v2\",\"obs_id\":\"b-" + std::to_string(n) + "\"," + pad + "\"x\":\"";
  // Filled up to the size inside the last value: a line the builder makes ends with its closing
  // brace, never with blanks (which the spool's reader would trim off).
  line.resize(std::max(line.size() + 2, size) - 2, 'x');
  line += "\"}";
  return line;
}

// Runs one session and delivers batches of spooled lines of state.range(0) bytes until each batch
// has left the spool; counts the agent's CPU per delivered observation (the process's, less the
// bench thread's spooling and waiting).
void deliver(benchmark::State& state, rig& r) {
  // The sender's own timings: a segment closed while the window has room goes out at once, so
  // the spool tick (which bounds the folder and resumes a stopped window) keeps its 2 s.
  wsTimings t;
  auto [sctx, cancel] = base::context::withCancel(r.ctx);
  auto done = std::async(std::launch::async, [&, sctx = sctx] { return runWS(*r.a, sctx, t); });
  auto& ch = r.a->chan;
  for (int i = 0; i < 500; ++i) {
    {
      base::mutexLock g(ch.wsMu);
      if (ch.wsLive) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  size_t size = size_t(state.range(0));
  const int perBatch = size > 10000 ? 32 : 256;
  int64_t n = 0;
  double cpu0 = cpuMicros(), own0 = threadMicros();
  for (auto _ : state) {
    for (int i = 0; i < perBatch; ++i, ++n) {
      // As the emit pipeline stores: each line in a closed segment before the next.
      if (!ch.spool->appendClosed("obs", benchLine(size, n, i))) state.SkipWithError("append failed");
    }
    while (ch.spool->Stats().segments > 0 && done.wait_for(0ms) != std::future_status::ready)
      std::this_thread::sleep_for(1ms);
  }
  double cpu = cpuMicros() - cpu0 - (threadMicros() - own0);
  cancel();
  auto res = done.get();
  if (!res) state.SkipWithError(res.error().text().c_str());
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * int64_t(size));
  state.counters["agent_cpu_us_per_obs"] = n ? cpu / double(n) : 0;
}

// range(0): line bytes; range(1): ack delay in ms; range(2): 1 with permessage-deflate.
void BM_Deliver(benchmark::State& state) {
  auto& c = centre();
  if (!c.ok()) {
    state.SkipWithError("test centre did not start");
    return;
  }
  c.ctl("clear_faults");
  c.ctl("set_fault", {{"ack_delay_ms", state.range(1)}, {"ws_no_deflate", state.range(2) == 0}});
  rig r;
  if (!r.setUp(c)) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  deliver(state, r);
  c.ctl("clear_faults");
}
BENCHMARK(BM_Deliver)
    ->ArgNames({"line", "ack_ms", "deflate"})
    ->ArgsProduct({{1024, 102400}, {0, 10}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The acknowledging peer of bench/ackpeer, a process of its own so that this process's CPU time is
// the agent's alone; the agent's address is moved to it after enrolling with the test centre.
struct ackPeer {
  pid_t pid = 0;
  std::string base, pin;
  explicit ackPeer(bool deflate) {
    std::string bin = std::string(HALVARINE_BINARY_DIR) + "/bench/ackpeer/ackpeer";
    std::string d = deflate ? "1" : "0";
    std::vector<char*> argv = {bin.data(), const_cast<char*>("-deflate"), d.data(), nullptr};
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string line;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fds[0]);
    boost::system::error_code ec;
    auto v = bj::parse(line, ec);
    if (ec || !v.is_object()) return;
    base = std::string(v.at("base_url").as_string());
    pin = std::string(v.at("pin").as_string());
  }
  bool ok() const { return pid > 0 && !base.empty(); }
  ~ackPeer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};

// The rig enrolled with the test centre and moved to the peer; false (the state told) when not.
bool onAckPeer(benchmark::State& state, rig& r, const ackPeer& peer) {
  auto& c = centre();
  if (!c.ok()) {
    state.SkipWithError("test centre did not start");
    return false;
  }
  if (!peer.ok()) {
    state.SkipWithError("ackpeer did not start (build the ackpeer target)");
    return false;
  }
  c.ctl("clear_faults");
  if (!r.setUp(c)) {
    state.SkipWithError(r.err.c_str());
    return false;
  }
  bj::object doc{{"profile_id", "ackpeer"},
                 {"signature", bj::object{{"value", "x"}}},
                 {"posture_api", bj::object{{"base_url", peer.base},
                                            {"pins", bj::array{bj::object{{"spki", peer.pin}}}},
                                            {"addresses", bj::array{bj::object{{"base_url", peer.base}}}}}}};
  auto prof = store::ParseProfile(bj::serialize(doc));
  if (!prof) {
    state.SkipWithError(prof.error().text().c_str());
    return false;
  }
  loadAddresses(*r.a, *prof);
  return true;
}

// range(0): line bytes; range(1): 1 with permessage-deflate.
void BM_DeliverToAckPeer(benchmark::State& state) {
  ackPeer peer(state.range(1) == 1);
  rig r;
  if (onAckPeer(state, r, peer)) deliver(state, r);
}
BENCHMARK(BM_DeliverToAckPeer)
    ->ArgNames({"line", "deflate"})
    ->ArgsProduct({{1024, 102400}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A spool that waited: each iteration spools lines while no session is up, then one session
// delivers them all. The session's whole CPU counts (its dial, hello and first listing included);
// the spooling does not. range(0): line bytes; range(1): 1 with permessage-deflate.
void BM_DeliverBacklogToAckPeer(benchmark::State& state) {
  ackPeer peer(state.range(1) == 1);
  rig r;
  if (!onAckPeer(state, r, peer)) return;
  auto& ch = r.a->chan;
  size_t size = size_t(state.range(0));
  const int backlog = size > 10000 ? 64 : 2048;
  int64_t n = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < backlog; ++i, ++n)
      if (!ch.spool->appendClosed("obs", benchLine(size, n, i))) state.SkipWithError("append failed");
    state.ResumeTiming();
    double cpu0 = cpuMicros(), own0 = threadMicros();
    auto [sctx, cancel] = base::context::withCancel(r.ctx);
    auto done = std::async(std::launch::async, [&, sctx = sctx] { return runWS(*r.a, sctx, wsTimings{}); });
    // Not as often as the trickle's loop: each look lists and measures the whole backlog.
    while (ch.spool->Stats().segments > 0 && done.wait_for(0ms) != std::future_status::ready)
      std::this_thread::sleep_for(5ms);
    cancel();
    auto res = done.get();
    if (!res) state.SkipWithError(res.error().text().c_str());
    cpu += cpuMicros() - cpu0 - (threadMicros() - own0);
  }
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * int64_t(size));
  state.counters["agent_cpu_us_per_obs"] = n ? cpu / double(n) : 0;
}
BENCHMARK(BM_DeliverBacklogToAckPeer)
    ->ArgNames({"line", "deflate"})
    ->ArgsProduct({{1024, 102400}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
