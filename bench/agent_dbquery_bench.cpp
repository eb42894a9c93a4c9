// The database questions as the agent asks them, against real servers on loopback:
//   dbAskPostgres: dbAsk of "SELECT 1" to PostgreSQL 15 (the guard, finding psql under
//     %ProgramFiles%, the child in its job, the CSV rows), as the agent's trusted role;
//   dbAskMariaDB: the same to MariaDB 10.11 through mariadb with the monitoring account.
// bench/db_compare.sh starts the servers, hands their ports over (KYV_BENCH_PG_PORT,
// KYV_BENCH_MARIA_PORT) and times the same client command lines with hyperfine; without the
// ports the benchmark starts servers of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/agent/probes/dbquery.h"
#include "internal/agent/probes/dbservers_testutil.h"
#include "internal/platform/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace halvarine;
using namespace halvarine::agent;
using namespace std::chrono_literals;

constexpr std::string_view kUser = "kyvmonitor";
constexpr std::string_view kPassword = "Mon1tor-Pass.77";

struct oneAccount final : dbAccountSource {
  base::Result<dbAccount> account(std::string_view) override {
    return dbAccount{std::string(kUser), std::string(kPassword), true};
  }
  void noteRefused(std::string_view) override {}
};

// P:\Program Files with the clients, and the server's port (started here unless given).
struct dbRig {
  fs::path dir = fs::temp_directory_path() / "halvarine-dbquery-bench";
  std::unique_ptr<agent::testutil::loopbackDB> own;
  std::string port;
  dbRig(const char* portVar, const std::string& kind) {
    fs::remove_all(dir);
    for (auto [rel, to] : {std::pair{"Program Files/PostgreSQL/15/bin", "/usr/lib/postgresql/15/bin/psql"},
                           std::pair{"Program Files/MariaDB 10.11/bin", "/usr/bin/mariadb"}}) {
      fs::create_directories(dir / rel);
      fs::create_symlink(to, dir / rel / (fs::path(to).filename().string() + ".exe"));
    }
    platform::volumes().setVolume('P', dir.string());
    ::setenv("ProgramFiles", "P:\\Program Files", 1);
    if (const char* p = std::getenv(portVar)) {
      port = p;
    } else {
      own = std::make_unique<agent::testutil::loopbackDB>(kind);
      port = own->port;
    }
  }
};

planItem question(const std::string& probe, const std::string& port) {
  planItem it;
  it.id = "bench";
  it.source = planSource{};
  it.source->probe_id = probe;
  it.source->params = {{"query", "SELECT 1"}, {"port", port}};
  return it;
}

void ask(benchmark::State& state, const planItem& item) {
  auto ctx = base::context::background();
  for (auto _ : state) {
    auto a = dbAsk(ctx, 5s, 1 << 20, 500, item);
    if (!a.result.answered()) {
      state.SkipWithError(a.result.err->text().c_str());
      return;
    }
    benchmark::DoNotOptimize(a);
  }
}

void BM_DBAskPostgres(benchmark::State& state) {
  dbRig rig("KYV_BENCH_PG_PORT", "postgres");
  useDBAccounts(nullptr);
  ask(state, question("win.pg_query", rig.port));
}
BENCHMARK(BM_DBAskPostgres)->Unit(benchmark::kMillisecond);

void BM_DBAskMariaDB(benchmark::State& state) {
  dbRig rig("KYV_BENCH_MARIA_PORT", "mariadb");
  useDBAccounts(std::make_shared<oneAccount>());
  ask(state, question("win.mysql_query", rig.port));
  useDBAccounts(nullptr);
}
BENCHMARK(BM_DBAskMariaDB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
