// Whole-file masking throughput: FileAs over configuration, JSON, XML and YAML texts of about
// 64 KiB with a secret every few lines, on one thread and on four threads that share one engine
// and each mask a file of their own; and the field scanners alone over the same texts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "bench/config_tree.h"
#include "internal/mask/fileas.h"
#include "internal/mask/scan_json.h"
#include "internal/mask/scan_xml.h"
#include "internal/mask/scan_yaml.h"

namespace {

using namespace halvarine::mask;

constexpr size_t kBytes = 64 * 1024;
constexpr int kFiles = 4;

std::string repeat(int file, const std::function<std::string(int)>& unit) {
  std::string out;
  for (int i = file * 100000; out.size() < kBytes; ++i) out += unit(i);
  return out;
}

// Each text in kFiles variants with other names and secrets, one for each thread.
using texts = std::vector<std::string>;

texts variants(const std::function<std::string(int)>& make) {
  texts out;
  for (int f = 0; f < kFiles; ++f) out.push_back(make(f));
  return out;
}

const texts& conf() {
  static const texts t = variants([](int f) {
    return repeat(f, [](int i) {
      return "# setting " + std::to_string(i) + "\nhost_" + std::to_string(i) + " = db" + std::to_string(i) +
             ".example.internal\nport = 5432\npassword = Pw-" + std::to_string(i * 7919) + "-x\n";
    });
  });
  return t;
}

const texts& json() {
  static const texts t = variants([](int f) {
    return "[" +
           repeat(f,
                  [f](int i) {
                    return std::string(i != f * 100000 ? "," : "") + R"({"name":"svc)" + std::to_string(i) +
                           R"(","url":"https://h/","token":"tk-)" + std::to_string(i * 7919) + R"(","retries":3})";
                  }) +
           "]";
  });
  return t;
}

const texts& xml() {
  static const texts t = variants([](int f) {
    return "<config>" +
           repeat(f,
                  [](int i) {
                    return "<svc name=\"s" + std::to_string(i) + "\" password=\"Pw-" + std::to_string(i * 7919) +
                           "\"><host>h</host><timeout>30</timeout></svc>";
                  }) +
           "</config>";
  });
  return t;
}

const texts& yaml() {
  static const texts t = variants([](int f) {
    return "services:\n" + repeat(f, [](int i) {
             return "  - name: svc" + std::to_string(i) + "\n    password: Pw-" + std::to_string(i * 7919) +
                    "\n    port: 80\n";
           });
  });
  return t;
}

std::shared_ptr<const Engine> engine() {
  static auto e = [] {
    auto cat = std::make_shared<Catalog>();
    for (const char* p : {"json", "xml", "yaml"}) {
      formatRule f;
      f.id = p;
      f.parser = p;
      cat->formats.push_back(f);
    }
    return New(cat, nullptr);
  }();
  return e;
}

// One engine for all threads; each thread masks its own file.
void fileAs(benchmark::State& state, const texts& (*files)(), std::string_view path, std::string_view format) {
  const std::string& text = files()[static_cast<size_t>(state.thread_index()) % kFiles];
  for (auto _ : state) {
    Obs obs = engine()->Begin({});
    benchmark::DoNotOptimize(FileAs(obs, 0, path, text, format, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void scanner(benchmark::State& state, std::vector<field> (*parse)(std::string_view), const texts& (*files)()) {
  const std::string& text = files()[0];
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Texts and engine are made before any benchmark runs, so that no thread's timing holds the
// set-up.
[[maybe_unused]] const bool madeAtStart = (conf(), json(), xml(), yaml(), engine(), true);

void fileAsThreads(benchmark::internal::Benchmark* b) { b->UseRealTime()->Threads(1)->Threads(4); }

// The whole files of bench/mask_corpus.py (MASK_BENCH_CORPUS/files), read as the agent reads
// them without a catalog: the generic finders for .conf, the built-in formats for the others.
std::string corpusFile(std::string_view name) {
  const char* dir = std::getenv("MASK_BENCH_CORPUS");
  std::ifstream f(std::string(dir ? dir : "/tmp/mask_corpus") + "/files/" + std::string(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void fileAsCorpus(benchmark::State& state, std::string_view name) {
  static const auto plain = New(nullptr, nullptr);
  const std::string text = corpusFile(name);
  if (text.empty()) {
    state.SkipWithError("corpus missing: run bench/mask_corpus.py");
    return;
  }
  const std::string path = "/srv/" + std::string(name);
  for (auto _ : state) {
    Obs obs = plain->Begin({});
    benchmark::DoNotOptimize(FileAs(obs, 0, path, text, "", false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One file of bench/agent_config_bench's tree (4 KiB of settings, a section header now and then
// and a credential every few lines), masked as the config runner masks it: no catalog, the
// generic finders. Each iteration masks the next of 250 such files, whose names and values differ
// as those of the tree do.
void fileAsConfigFile(benchmark::State& state) {
  static const auto plain = New(nullptr, nullptr);
  std::vector<std::string> files;
  for (int f = 0; f < 250; ++f) files.push_back(halvarine::configtree::configFileText(state.thread_index(), f));
  const std::string path = fmt::format("C:\\srv\\app{:02d}\\service000.conf", state.thread_index());
  size_t i = 0;
  for (auto _ : state) {
    Obs obs = plain->Begin({});
    benchmark::DoNotOptimize(FileAs(obs, 0, path, files[i], "", false));
    i = (i + 1) % files.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 4096));
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(fileAsConfigFile)->Apply(fileAsThreads);
BENCHMARK_CAPTURE(fileAsCorpus, conf, "app.conf")->Apply(fileAsThreads)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fileAsCorpus, json, "app.json")->Apply(fileAsThreads)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fileAsCorpus, xml, "app.xml")->Apply(fileAsThreads)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fileAsCorpus, yaml, "app.yaml")->Apply(fileAsThreads)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(fileAs, conf_generic, conf, "/srv/app.conf", "")->Apply(fileAsThreads);
BENCHMARK_CAPTURE(fileAs, json_format, json, "/srv/app.json", "json")->Apply(fileAsThreads);
BENCHMARK_CAPTURE(fileAs, xml_format, xml, "/srv/app.xml", "xml")->Apply(fileAsThreads);
BENCHMARK_CAPTURE(fileAs, yaml_format, yaml, "/srv/app.yaml", "yaml")->Apply(fileAsThreads);
BENCHMARK_CAPTURE(scanner, json, parseJSON, json);
BENCHMARK_CAPTURE(scanner, xml, parseXML, xml);
BENCHMARK_CAPTURE(scanner, yaml, parseYAML, yaml);

}  // namespace

BENCHMARK_MAIN();
