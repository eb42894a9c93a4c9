// Whole-file masking throughput: FileAs over configuration, JSON, XML and YAML texts of about
// 64 KiB with a secret every few lines, and the field scanners alone over the same texts.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "internal/mask/fileas.h"
#include "internal/mask/scan_json.h"
#include "internal/mask/scan_xml.h"
#include "internal/mask/scan_yaml.h"

namespace {

using namespace halvarine::mask;

constexpr size_t kBytes = 64 * 1024;

std::string repeat(const std::function<std::string(int)>& unit) {
  std::string out;
  for (int i = 0; out.size() < kBytes; ++i) out += unit(i);
  return out;
}

const std::string& conf() {
  static const std::string t = repeat([](int i) {
    return "# setting " + std::to_string(i) + "\nhost_" + std::to_string(i) + " = db" + std::to_string(i) +
           ".example.internal\nport = 5432\npassword = Pw-" + std::to_string(i * 7919) + "-x\n";
  });
  return t;
}

const std::string& json() {
  static const std::string t = "[" + repeat([](int i) {
    return std::string(i ? "," : "") + R"({"name":"svc)" + std::to_string(i) + R"(","url":"https://h/","token":"tk-)" +
           std::to_string(i * 7919) + R"(","retries":3})";
  }) + "]";
  return t;
}

const std::string& xml() {
  static const std::string t = "<config>" + repeat([](int i) {
    return "<svc name=\"s" + std::to_string(i) + "\" password=\"Pw-" + std::to_string(i * 7919) +
           "\"><host>h</host><timeout>30</timeout></svc>";
  }) + "</config>";
  return t;
}

const std::string& yaml() {
  static const std::string t = "services:\n" + repeat([](int i) {
    return "  - name: svc" + std::to_string(i) + "\n    password: Pw-" + std::to_string(i * 7919) + "\n    port: 80\n";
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

void fileAs(benchmark::State& state, const std::string& text, std::string_view path, std::string_view format) {
  for (auto _ : state) {
    Obs obs = engine()->Begin({});
    benchmark::DoNotOptimize(FileAs(obs, 0, path, text, format, false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void scanner(benchmark::State& state, std::vector<field> (*parse)(std::string_view), const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(fileAs, conf_generic, conf(), "/srv/app.conf", "");
BENCHMARK_CAPTURE(fileAs, json_format, json(), "/srv/app.json", "json");
BENCHMARK_CAPTURE(fileAs, xml_format, xml(), "/srv/app.xml", "xml");
BENCHMARK_CAPTURE(fileAs, yaml_format, yaml(), "/srv/app.yaml", "yaml");
BENCHMARK_CAPTURE(scanner, json, parseJSON, json());
BENCHMARK_CAPTURE(scanner, xml, parseXML, xml());
BENCHMARK_CAPTURE(scanner, yaml, parseYAML, yaml());

}  // namespace

BENCHMARK_MAIN();
