// libFuzzer target: agent.conf is written by administrators, so any bytes must parse or be refused
// with a message, and every line must classify, without a fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agent/core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::agent;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = ParseConfig(text);
  if (!cfg && cfg.error().text().empty()) std::abort();
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    (void)confLine(text.substr(at, nl - at));
    at = nl + 1;
  }
  return 0;
}
