// Test helper: the secrets a finder reported, written compactly for tables of cases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/mask/obs.h"

namespace halvarine::mask {

// The merged spans as "key=value" (and "@user" when paired), in order of position; with
// groups, a word group other than password and token is added as "#group".
inline std::string foundSpans(std::string_view text, std::vector<span> spans, bool groups = false) {
  spans = mergeSpans(std::move(spans));
  std::string out;
  for (const auto& sp : spans) {
    if (!out.empty()) out += " ";
    out += sp.key + "=" + std::string(text.substr(sp.s, sp.e - sp.s));
    if (!sp.user.empty()) out += "@" + sp.user;
    if (groups && sp.key != "url password" && !sp.group.empty() && sp.group != "token" && sp.group != "password")
      out += "#" + sp.group;
  }
  return out;
}

}  // namespace halvarine::mask
