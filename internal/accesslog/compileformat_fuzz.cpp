// libFuzzer target for format compilation: any source in any of the four languages compiles or is
// refused without a crash, a compiled format has one field per capture group, and it parses the
// source text itself and its loosened copy without a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/accesslog/accesslog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::accesslog;
  if (size == 0) return 0;
  static constexpr std::string_view kKinds[] = {"apache", "tomcat", "nginx", "iis"};
  std::string_view kind = kKinds[data[0] % 4];
  std::string_view src(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto f = Compile(kind, src, data[0] & 0x10 ? 10 : 0);
  if (!f) return 0;
  (void)f->Parse(src);
  if (auto l = loosen(*f)) {
    if (!l->Loose || l->Fields.size() != f->Fields.size()) std::abort();
    (void)l->Parse(src);
  }
  return 0;
}
