// libFuzzer target: a file's version resource is read from bytes anyone may have written, so any
// image must give its resource or "no version resource", and any version information must answer
// its blocks, without a read outside the bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/fileversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::platform;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto res = peVersionResource(bytes);
  if (res && (res->empty() || res->size() > 0xFFFF)) std::abort();
  for (std::string_view info : {bytes, res ? std::string_view(*res) : std::string_view()}) {
    for (std::string_view block : {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\040904b0\\FileVersion"}) {
      auto v = VerQueryValue(info, block);
      if (v && v->data.size() > info.size()) std::abort();
    }
  }
  return 0;
}
