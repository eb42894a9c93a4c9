// Test helper of the field scanners: each field as "path/name=value", the path joined by "/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/mask/lines.h"

namespace halvarine::mask::scantest {

inline std::vector<std::string> render(std::string_view text, const std::vector<field>& fields) {
  std::vector<std::string> out;
  for (const field& f : fields) {
    std::string s;
    for (const auto& p : f.path) s += p + "/";
    s += f.name + "=" + std::string(text.substr(f.s, f.e - f.s));
    out.push_back(s);
  }
  return out;
}

}  // namespace halvarine::mask::scantest
