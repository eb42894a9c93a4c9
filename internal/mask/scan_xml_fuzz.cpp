// libFuzzer target: the XML field scanner reads text from the host.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/mask/scan_xml.h"
#include "internal/mask/scan_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::mask;
  std::string text = "<r><password>" + std::string(fuzzcheck::kPlanted) + "</password>";
  text.append(reinterpret_cast<const char*>(data), size);
  fuzzcheck::check(text, parseXML(text));
  std::string_view bare(reinterpret_cast<const char*>(data), size);
  for (const field& f : parseXML(bare))
    if (f.s > f.e || f.e > bare.size()) __builtin_trap();
  return 0;
}
