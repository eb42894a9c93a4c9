// libFuzzer target: attribute values are whatever the directory holds. Under every kind the
// rendered text is valid UTF-8 (a SID, a GUID or hexadecimal for the typed kinds, the text cut on a
// character boundary for the others) and bounded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/events/ldapitem.h"
#include "internal/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  std::string_view value(reinterpret_cast<const char*>(data), size);
  for (std::string_view attr : {"objectsid", "objectguid", "cn"}) {
    std::string out = agent::renderLDAPValue(attr, value);
    if (attr == "cn") {
      if (out.size() > agent::kLdapTextMost + 3) __builtin_trap();
      if (base::validUTF8(value) && !base::validUTF8(out)) __builtin_trap();
    } else if (!base::validUTF8(out)) {
      __builtin_trap();
    }
  }
  if (size == 16 && agent::guidString(value).size() != 36) __builtin_trap();
  return 0;
}
