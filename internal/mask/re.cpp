/*
 * Matches RE2 expressions against text that may hold invalid UTF-8: both match functions pass
 * their input through matchable first, which asks the open facts before it does the work itself.
 */
#include <atomic>

#include "internal/base/text.h"
#include "internal/mask/facts.h"
#include "internal/mask/re.h"

namespace halvarine::mask {

unsigned nextReplicaSlot() {
  // Shared by all threads, so callers get 0, 1, 2, 3, 0 and so on.
  static std::atomic<unsigned> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kReplicaCount;
}

bool validUTF8(std::string_view s) {
  if (const textFacts* f = factsHolding(s))
    if (std::optional<bool> v = f->validPart(s)) return *v;
  return base::validUTF8(s);
}

std::string_view matchable(std::string_view s, std::string& buf) {
  if (validUTF8(s)) return s;
  if (const textFacts* f = currentFacts(); f && f->whole(s)) return f->repaired().text;
  // The result points into buf, which the caller must keep unchanged while using it.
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
