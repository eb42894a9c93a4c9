// libFuzzer target: the XML field scanner reads text from the host.
#include "internal/mask/scan_xml.h"
#include "internal/mask/scan_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::mask;
  return fuzzcheck::run("<r><password>" + std::string(fuzzcheck::kPlanted) + "</password>", parseXML, data, size);
}
