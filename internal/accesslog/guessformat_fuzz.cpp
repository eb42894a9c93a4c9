// libFuzzer target for format guessing: lines of any content, for each kind, give a format that
// parses at least one of them or the one refusal, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accesslog/accesslog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::accesslog;
  if (size == 0 || size > 1 << 16) return 0;
  static constexpr std::string_view kKinds[] = {"apache", "tomcat", "nginx", "iis"};
  std::string_view kind = kKinds[data[0] % 4];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> samples;
  std::vector<std::string> extras;
  for (size_t s = 0; s <= rest.size() && samples.size() < 16;) {
    size_t e = rest.find('\n', s);
    if (e == std::string_view::npos) e = rest.size();
    std::string_view part = rest.substr(s, e - s);
    if (part.starts_with("#extra ")) {
      extras.emplace_back(part.substr(7));
    } else {
      samples.emplace_back(part);
    }
    s = e + 1;
  }
  auto g = Guess(kind, samples, extras);
  if (!g) return 0;
  int parsed = 0;
  for (const std::string& s : samples) parsed += g->Parse(s) ? 1 : 0;
  if (parsed == 0) std::abort();
  return 0;
}
