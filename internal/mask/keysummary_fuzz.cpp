// libFuzzer target: private-key and shadow files come from the host. The key summary must be
// one JSON object that never carries the key material planted in the file, and the shadow
// spans must cover a planted password hash whatever surrounds it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

#include "internal/base/text.h"
#include "internal/mask/keysummary.h"
#include "internal/mask/shadow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  using namespace halvarine::mask;
  const std::string planted = "PLANTED-private-key-bytes";
  const std::string body = base::base64Std(planted);
  std::string in(reinterpret_cast<const char*>(data), size);
  // Text the input holds itself may rightly reach the summary (a PuTTY header's algorithm name is
  // copied from the file); the check below is for the planted key block alone.
  if (in.find(planted) != std::string::npos || in.find(body) != std::string::npos) return 0;
  std::string text = in + "\n-----BEGIN RSA PRIVATE KEY-----\n" + body + "\n-----END RSA PRIVATE KEY-----\n" + in;

  std::string summary = keySummaryText(text);
  boost::system::error_code ec;
  auto v = boost::json::parse(summary, ec);
  if (ec || !v.is_object() || summary.find(planted) != std::string::npos || summary.find(body) != std::string::npos)
    __builtin_trap();
  keySummaryText(in);

  const std::string hash = "$6$PLANTEDsalt$PLANTEDhash";
  std::string shadow = in + "\nroot:" + hash + ":19000:0:::\n" + in;
  bool covered = false;
  for (const span& s : shadowSpans(shadow)) {
    if (s.s > s.e || s.e > shadow.size()) __builtin_trap();
    if (shadow.compare(s.s, s.e - s.s, hash) == 0) covered = true;
  }
  if (!covered) __builtin_trap();
  return 0;
}
