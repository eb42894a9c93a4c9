/*
 * Shortens text and splits lists; the split pieces are views into the input, which must outlive
 * them.
 */
#include "internal/httpx/util.h"

#include "internal/base/text.h"

namespace halvarine::httpx::util {

std::string boundText(std::string_view s, size_t limit) {
  if (limit >= s.size()) return std::string(s);
  // With limit 2, "aé" would be cut inside its two-byte letter, so k drops to 1.
  size_t k = limit;
  while (k > 0 && !base::validUTF8(s.substr(0, k))) --k;
  return std::string(s.substr(0, k)) + "\xe2\x80\xa6";
}

std::vector<std::string_view> fields(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(seps, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace halvarine::httpx::util
