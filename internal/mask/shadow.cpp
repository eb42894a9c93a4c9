#include "internal/mask/shadow.h"

#include "internal/mask/keysummary.h"
#include "internal/mask/lines.h"

namespace halvarine::mask {

std::vector<span> shadowSpans(std::string_view text) {
  std::vector<span> out;
  for (const physLine& l : splitPhysical(text)) {
    std::string_view line = text.substr(l.s, l.e - l.s);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    size_t end = line.find(':', colon + 1);
    if (end == std::string_view::npos) end = line.size();
    size_t s = colon + 1;
    while (s < end && (line[s] == '!' || line[s] == '*')) ++s;
    if (s == end) continue;
    span sp;
    sp.s = l.s + s;
    sp.e = l.s + end;
    sp.layer = layerWholeFile;
    sp.key = "password";
    sp.group = "password";
    sp.conf = "high";
    sp.ctx = "shadow";
    sp.verifier = true;
    sp.user = std::string(line.substr(0, colon));
    out.push_back(std::move(sp));
  }
  return out;
}

std::string shadowFile(Obs& obs, std::optional<int64_t> file, std::string_view text) {
  Summary whole = fileSummary("shadow", file);
  whole.id = obs.nextId();
  obs.record(std::move(whole));
  return obs.apply(text, shadowSpans(text), file, std::nullopt, {}, {}, true, {});
}

}  // namespace halvarine::mask
