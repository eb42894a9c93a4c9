// libFuzzer target: the replies come from whatever listens on the Redis port. The reader must take
// any bytes within its budget, never nest deeper than asked, never hold more than 1024 elements
// an array, and fail with a text rather than crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/agent/probes/redis.h"

namespace {

size_t depthOf(const halvarine::agent::redisReply& r) {
  size_t d = 0;
  for (const auto& e : r.arr) {
    if (e.arr.size() > 1024) __builtin_trap();
    d = std::max(d, depthOf(e) + 1);
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  using namespace halvarine::agent;
  std::string in(reinterpret_cast<const char*>(data), size);
  for (int maxDepth : {0, 3}) {
    size_t at = 0;
    redisReader r(
        [&](char* buf, size_t n) -> base::Result<size_t> {
          if (at >= in.size()) return base::fail("EOF");
          size_t take = std::min({n, size_t(5), in.size() - at});
          std::memcpy(buf, in.data() + at, take);
          at += take;
          return take;
        },
        int64_t(size));
    for (int i = 0; i < 64; ++i) {
      auto reply = readRedisReplyMax(r, 0, maxDepth);
      if (!reply) break;
      if (reply->arr.size() > 1024 || depthOf(*reply) > size_t(maxDepth) + 1) __builtin_trap();
    }
  }
  return 0;
}
