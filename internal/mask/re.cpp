#include <atomic>
#include <cstdint>
#include <cstring>

#include "internal/base/text.h"
#include "internal/mask/facts.h"
#include "internal/mask/re.h"

namespace halvarine::mask {

unsigned nextReplicaSlot() {
  static std::atomic<unsigned> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kReplicaCount;
}

// base::validUTF8 decodes every character; text is mostly ASCII, which is passed eight bytes at
// a time, and only the rest is decoded.
bool validUTF8(std::string_view s) {
  if (const textFacts* f = factsHolding(s))
    if (std::optional<bool> v = f->validPart(s)) return *v;
  return validUTF8Bytes(s);
}

bool validUTF8Bytes(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, w] = base::decodeRune(s, i);
    if (w == 1 && r == 0xFFFD) return false;
    i += w;
  }
  return true;
}

std::string_view matchable(std::string_view s, std::string& buf) {
  if (validUTF8(s)) return s;
  if (const textFacts* f = currentFacts(); f && f->whole(s)) return f->repaired().text;
  buf = asCharText(s).text;
  return buf;
}

bool fullMatch(std::string_view s, const re2::RE2& re) {
  std::string buf;
  std::string_view v = matchable(s, buf);
  return re2::RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re);
}

bool partialMatch(std::string_view s, const re2::RE2& re) {
  std::string buf;
  std::string_view v = matchable(s, buf);
  return re2::RE2::PartialMatch(re2::StringPiece(v.data(), v.size()), re);
}

}  // namespace halvarine::mask
