// libFuzzer target: the rule catalog and the line parser read text from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/mask/catalog.h"
#include "internal/mask/engine.h"
#include "internal/mask/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::mask;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The same bytes serve as catalog and as text, so an accepted catalog has its own JSON parsed
  // under each of its formats.
  if (auto c = ParseCatalog(in)) {
    for (const auto& f : c->formats) parseLines(in, {1, 3}, f.params);
    c->detectFormat(in, in);
  }
  auto e = New(nullptr, nullptr);
  auto fields = parseLines(in, {}, defaultLineFormat());
  e->pairUsers(in, fields);
  for (const auto& f : fields) {
    // A field must lie within the input, start not after end; checked before substr, which throws
    // on a start past the size.
    if (f.s > f.e || f.e > in.size()) __builtin_trap();
    e->judgeName(f.name).keeps(in.substr(f.s, f.e - f.s));
    recognizeHash(in.substr(f.s, f.e - f.s), "shadow");
  }
  return 0;
}
