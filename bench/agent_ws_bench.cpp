// Delivery over a real WebSocket session to the test centre: spooled lines of 1 KiB and 100 KiB
// sent under the window until acknowledged and deleted, with acks at once or 10 ms late, with and
// without permessage-deflate. Items are observations, bytes the lines' bytes.
#include <benchmark/benchmark.h>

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

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace halvarine;
using namespace halvarine::agent;
using namespace std::chrono_literals;

struct rig {
  fs::path dir = fs::temp_directory_path() / "halvarine-ws-bench";
  base::Logger log;
  std::unique_ptr<Agent> a;
  base::Ctx ctx = base::Ctx::background();
  std::string err;

  bool setUp(testutil::TestCentre& c) {
    fs::remove_all(dir);
    fs::create_directories(dir / "platform");
    fs::create_directories(dir / "data");
    platform::setPlatformRoot((dir / "platform").string());
    devkey::SetKeyName("ws-bench");
    if (std::getenv("HALVARINE_BENCH_LOG")) log.addSink(std::make_shared<base::ConsoleSink>());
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

testutil::TestCentre& centre() {
  static testutil::TestCentre c;
  return c;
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
  wsTimings t;
  t.spoolTick = 5ms;
  auto [sctx, cancel] = base::Ctx::withCancel(r.ctx);
  auto done = std::async(std::launch::async, [&, sctx = sctx] { return runWS(*r.a, sctx, t); });
  auto& ch = r.a->chan;
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard g(ch.wsMu);
      if (ch.wsLive) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Lines that compress as real observations do: repeated names, varied values.
  size_t size = size_t(state.range(0));
  const int perBatch = size > 10000 ? 32 : 256;
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < perBatch; ++i) {
      std::string pad;
      for (int k = 0; pad.size() + 80 < size; ++k)
        pad += "\"p" + std::to_string(k) + "\":\"C:\\\\Windows\\\\System32\\\\f" + std::to_string(n * 1000 + i + k) +
               ".dll\",";
      std::string line =
          "{\"schema\":\"kyv.observation.v2\",\"obs_id\":\"b-" + std::to_string(n++) + "\"," + pad + "\"x\":1}";
      line.resize(std::max(line.size(), size), ' ');
      if (!ch.spool->Append("obs", line)) state.SkipWithError("append failed");
      if (i % 16 == 15) (void)ch.spool->CloseKind("obs");
    }
    (void)ch.spool->CloseKind("obs");
    while (ch.spool->Stats().segments > 0 && done.wait_for(0ms) != std::future_status::ready)
      std::this_thread::sleep_for(200us);
  }
  cancel();
  auto res = done.get();
  if (!res) state.SkipWithError(res.error().text().c_str());
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * int64_t(size));
  c.ctl("clear_faults");
}
BENCHMARK(BM_Deliver)
    ->ArgNames({"line", "ack_ms", "deflate"})
    ->ArgsProduct({{1024, 102400}, {0, 10}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
