#include "internal/mask/shadow.h"

#include "internal/mask/keysummary.h"
#include "internal/mask/lines.h"

namespace halvarine::mask {

std::vector<span> shadowSpans(std::string_view text) {
  std::vector<span> out;
  eachSecondField(text, [&](std::string_view user, size_t s, size_t e) {
    // A locked or disabled account's "!" or "*" marks are not part of the hash.
    while (s < e && (text[s] == '!' || text[s] == '*')) ++s;
    if (s == e) return;
    span sp;
    sp.s = s;
    sp.e = e;
    sp.layer = layerWholeFile;
    sp.key = "password";
    sp.group = "password";
    sp.conf = "high";
    sp.ctx = "shadow";
    sp.verifier = true;
    sp.user = std::string(user);
    out.push_back(std::move(sp));
  });
  return out;
}

std::string shadowFile(Obs& obs, std::optional<int64_t> file, std::string_view text) {
  Summary whole = fileSummary("shadow", file);
  whole.id = obs.nextId();
  obs.record(std::move(whole));
  return obs.apply(text, shadowSpans(text), file, std::nullopt, {}, {}, true, {});
}

}  // namespace halvarine::mask
