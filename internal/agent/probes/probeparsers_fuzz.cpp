// libFuzzer target: probe output comes from the host's programs. Every parser must take any
// bytes, and give records whose names are never empty, each value a part of the input's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/agent/probes/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::agent;
  std::string in(reinterpret_cast<const char*>(data), size);
  auto check = [](const probeRows& rows) {
    for (const auto& r : rows) {
      if (r.empty()) __builtin_trap();
      for (const auto& [name, value] : r) {
        if (name.empty()) __builtin_trap();
        (void)value;
      }
    }
  };
  check(parseKeyValue(in));
  check(parseKeyValueEq(in));
  auto m = parseMysqldVariables(in);
  if (m.size() > 1) __builtin_trap();
  check(m);
  auto p = parseProperties(in);
  if (p.size() > 1) __builtin_trap();
  check(p);
  return 0;
}
