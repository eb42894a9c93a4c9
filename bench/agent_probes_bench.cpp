// The service probes inside a real agent (its masking engine, observation books and spool):
//   parseKeyValue: the "keyvalue" parser over 1 MiB of Format-List output (records of twelve
//     properties, one value wrapped over two lines), MB/s of output;
//   maskedRows: the same output parsed and masked into the rows an observation carries;
//   binVersion: one "bin.version" item run with -v against a running nginx (nginx -c with a
//     configuration of the benchmark's own, its digest trusted): the open with read sharing only,
//     the image and signature checks, the run under a reduced token, the observation. Beside it,
//     bench/probes_compare.sh times `nginx -v` with hyperfine.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/agent_rig.h"
#include "internal/agent/probes/parsers.h"
#include "internal/agent/spool/agentobs.h"
#include "internal/base/text.h"

#include <openssl/evp.h>

namespace {

namespace fs = std::filesystem;
using namespace halvarine;
using namespace halvarine::agent;

fs::path workDir() { return fs::temp_directory_path() / "halvarine-probes-bench"; }

std::string formatList(size_t bytes) {
  std::string out = "\r\n\r\n";
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format(
        "Name                  : share{0}\r\nScopeName             : *\r\nPath                  : "
        "D:\\Shares\\share{0}\r\n"
        "Description           : Team share {0} for the finance group, kept on the second\r\n"
        "                        volume since 2021\r\nCurrentUsers          : {0}\r\nShareState            : Online\r\n"
        "FolderEnumerationMode : AccessBased\r\nCachingMode           : Manual\r\nEncryptData           : True\r\n"
        "ShareType             : FileSystemDirectory\r\nSpecial               : False\r\n"
        "Temporary             : False\r\n\r\n",
        i);
  }
  out.resize(bytes);
  return out;
}

void BM_ParseKeyValue(benchmark::State& state) {
  std::string text = formatList(1 << 20);
  size_t records = 0;
  for (auto _ : state) {
    auto rows = parseKeyValue(text);
    records = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["records"] = double(records);
}
BENCHMARK(BM_ParseKeyValue)->Unit(benchmark::kMillisecond);

void BM_MaskedRows(benchmark::State& state) {
  bench::benchAgent rig;
  if (!rig.setUp(workDir(), workDir())) {
    state.SkipWithError(rig.err.c_str());
    return;
  }
  std::string text = formatList(1 << 20);
  obsHub* hub = obsHubOf(*rig.a);
  for (auto _ : state) {
    auto b = hub->beginObs("probe");
    auto rows = maskProbeRows(b, parseKeyValue(text));
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_MaskedRows)->Unit(benchmark::kMillisecond);

// nginx in the foreground with a configuration of the benchmark's own; ended when it goes.
struct runningNginx {
  pid_t pid = -1;
  explicit runningNginx(const fs::path& dir) {
    fs::create_directories(dir / "logs");
    std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\npid " << (dir / "nginx.pid").string()
                                      << ";\nerror_log " << (dir / "logs/error.log").string()
                                      << ";\nevents { worker_connections 16; }\n";
    pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/sbin/nginx", "/usr/sbin/nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), "-e",
              (dir / "logs/error.log").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == "/usr/sbin/nginx") break;
      ::usleep(10'000);
    }
  }
  ~runningNginx() {
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

std::string sha256Of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

void BM_BinVersion(benchmark::State& state) {
  bench::benchAgent rig;
  if (!rig.setUp(workDir(), workDir())) {
    state.SkipWithError(rig.err.c_str());
    return;
  }
  std::ofstream(workDir() / "platform" / "trusted") << sha256Of("/usr/sbin/nginx") << "\n";
  runningNginx nginx(workDir() / "nginx");
  planItem item;
  item.id = "nginx-version";
  item.publisher = "kyv";
  item.kind = "probe";
  item.source = planSource{};
  item.source->kind = "probe";
  item.source->probe_id = "bin.version";
  item.source->process_path = "C:\\usr\\sbin\\nginx";
  item.source->params = {{"flag", "-v"}, {"stream", "stderr"}};
  auto sink = std::make_shared<base::captureSink>();
  rig.log.addSink(sink);
  auto ctx = base::context::background();
  for (auto _ : state) {
    rig.a->probes->runProbe(ctx, item, rig.grants);
  }
  state.counters["runs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  // Every run must have run nginx: a refusal is quick and would flatter the figure.
  size_t ok = 0;
  for (const auto& line : sink->grep("probe observation")) ok += line.find("status=ok") != std::string::npos;
  if (ok != size_t(state.iterations()))
    state.SkipWithError(fmt::format("{} of {} runs ok", ok, state.iterations()).c_str());
}
BENCHMARK(BM_BinVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
