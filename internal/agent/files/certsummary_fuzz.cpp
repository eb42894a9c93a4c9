// libFuzzer target: certificate, key and keystore files come from the host. A summary must be
// one JSON object of a known kind, read nothing past the bytes given (the sanitizers watch), and
// never carry the bytes of a private-key block planted beside the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/serialize.hpp>

#include "internal/agent/files/certsummary.h"
#include "internal/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  const std::string planted = "PLANTED-private-key-bytes";
  const std::string body = base::base64Std(planted);
  std::string in(reinterpret_cast<const char*>(data), size);
  if (in.find(planted) != std::string::npos || in.find(body) != std::string::npos) return 0;
  const base::Time now = base::fromUnix(1'750'000'000);
  auto check = [&](const std::string& content) {
    auto s = agent::certSummary(content, now);
    if (!s) return;
    const boost::json::value* kind = s->if_contains("kind");
    if (!kind || !kind->is_string()) __builtin_trap();
    std::string text = boost::json::serialize(*s);
    if (text.find(planted) != std::string::npos || text.find(body) != std::string::npos) __builtin_trap();
  };
  check(in);
  check(in + "\n-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n");
  check("-----BEGIN EC PRIVATE KEY-----\n" + body + "\n-----END EC PRIVATE KEY-----\n" + in);
  return 0;
}
