// libFuzzer target: the YAML field scanner reads text from the host.
#include "internal/mask/scan_yaml.h"
#include "internal/mask/scan_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::mask;
  return fuzzcheck::run("password: " + std::string(fuzzcheck::kPlanted) + "\n", parseYAML, data, size);
}
