// libFuzzer target: the JSON field scanner reads text from the host.
#include "internal/mask/scan_json.h"
#include "internal/mask/scan_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::mask;
  return fuzzcheck::run(R"({"password":")" + std::string(fuzzcheck::kPlanted) + "\",", parseJSON, data, size);
}
