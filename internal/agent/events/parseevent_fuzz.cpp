// libFuzzer target: an event's rendering comes from whatever provider wrote it. No XML crashes
// parseEvent, every data value it keeps stays within its bound and is valid UTF-8, so
// the event is always encodable as the JSON it is reported as.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "internal/agent/events/eventline.h"
#include "internal/base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto e = agent::parseEvent(xml, "Security", base::fromUnix(1'800'000'000));
  if (!e) return 0;
  for (const auto& [k, v] : e->Data) {
    // The cut's broken character becomes at most three U+FFFD, then the ellipsis.
    size_t bound = (k == "UserData" ? agent::kEventUserDataMax : agent::kEventDataMax) + 12;
    if (v.size() > bound || !base::validUTF8(v)) __builtin_trap();
  }
  (void)e->text();
  (void)boost::json::serialize(e->toJSON());
  (void)agent::clearsChannel(*e, "System");
  (void)agent::clearedChannel(*e);
  return 0;
}
