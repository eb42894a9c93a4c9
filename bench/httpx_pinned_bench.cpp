// Requests per second over one reused pinned connection to a local TLS server, and the
// handshakes that took (one per 1,000 requests is the goal: the connection is kept).
#include <benchmark/benchmark.h>

#include "internal/httpx/pinned.h"
#include "internal/httpx/testing/servers.h"
#include "internal/base/text.h"
#include "internal/httpx/util.h"

namespace ht = halvarine::httpx::testing;
namespace hx = halvarine::httpx;

// Starts a TLS server in this process, pins its certificate and sends GET requests in turn through
// one client. Key, certificate, server and client are made before the timed loop, so set-up is not
// in the measured time. The library may call this function several times while it looks for an
// iteration count, and each call builds its own server.
static void BM_PinnedGetJSON(benchmark::State& state) {
  auto key = ht::makeKey();
  auto cert = ht::makeCert("kyv.bench", key);
  ht::tlsServerOptions o;
  o.chain = {cert};
  o.key = key;
  o.handler = [](const ht::httpRequest&) {
    ht::httpResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"status":"ok","interval":60})";
    return r;
  };
  ht::tlsServer srv(o);
  // The pin is derived from the very certificate the server presents, as the key is made anew on
  // each call and no fixed pin could match it.
  const std::string pin = halvarine::base::base64Std(ht::spkiDigest(cert));
  hx::Client client = hx::Pinned(std::chrono::seconds(10), {pin});
  auto ctx = halvarine::base::context::background();
  const std::string url = "https://" + srv.target() + "/v1/agent/poll";
  boost::json::value answer;
  int64_t failures = 0;
  for (auto _ : state) {
    if (hx::GetJSON(ctx, client, url, hx::intoJSON(answer)).err) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  // Scaled to 1,000 requests: 2 handshakes over 50,000 iterations give 0.04.
  state.counters["handshakes_per_1000"] =
      benchmark::Counter(1000.0 * srv.handshakes() / static_cast<double>(state.iterations()));
  state.counters["failures"] = static_cast<double>(failures);
  hx::CloseIdle();
}
// Real time, because a request is mostly waiting on the socket, which this thread's CPU time would
// leave out.
BENCHMARK(BM_PinnedGetJSON)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
// Exactly 1,000 requests: handshakes_per_1000 is then the count of handshakes itself.
BENCHMARK(BM_PinnedGetJSON)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1000);

static void BM_PinnedPostJSON(benchmark::State& state) {
  auto key = ht::makeKey();
  auto cert = ht::makeCert("kyv.bench", key);
  ht::tlsServerOptions o;
  o.chain = {cert};
  o.key = key;
  o.handler = [](const ht::httpRequest& r) {
    ht::httpResponse res;
    res.headers = {{"Content-Type", "application/json"}};
    res.body = "{\"got\":" + std::to_string(r.body.size()) + "}";
    return res;
  };
  ht::tlsServer srv(o);
  hx::Client client = hx::Pinned(std::chrono::seconds(10), {halvarine::base::base64Std(ht::spkiDigest(cert))});
  auto ctx = halvarine::base::context::background();
  const std::string url = "https://" + srv.target() + "/v1/agent/observations";
  boost::json::array lines;
  // Boost.JSON turns a braced list made up only of pairs led by a string into an object, so this
  // adds 64 objects, not nested arrays.
  for (int i = 0; i < 64; ++i) lines.push_back(boost::json::value{{"id", i}, {"kind", "file"}, {"path", "C:\\x\\y"}});
  boost::json::value body{{"messages", lines}};
  boost::json::value answer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hx::PostJSON(ctx, client, url, body, hx::intoJSON(answer)).err);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["handshakes_per_1000"] =
      benchmark::Counter(1000.0 * srv.handshakes() / static_cast<double>(state.iterations()));
  // Called while srv still exists, since srv is destroyed only on return.
  hx::CloseIdle();
}
BENCHMARK(BM_PinnedPostJSON)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
