// Named crash points for the kill tests: a process started with HALVARINE_CRASH_AT=<name> (or
// <name>@<n>, the n-th time the point is passed) ends itself with SIGKILL at that point, so a test
// can stop the agent at an exact moment of a multi-file update and look at what a restart makes
// of it. Without the variable a point does nothing but compare a cached empty text.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

namespace halvarine::store {

namespace detail {
struct crashTarget {
  std::string name;
  long nth = 1;
  std::atomic<long> seen{0};
  crashTarget() {
    const char* v = std::getenv("HALVARINE_CRASH_AT");
    if (!v) return;
    std::string_view s(v);
    if (auto at = s.rfind('@'); at != std::string_view::npos) {
      nth = std::strtol(std::string(s.substr(at + 1)).c_str(), nullptr, 10);
      if (nth < 1) nth = 1;
      s = s.substr(0, at);
    }
    name = std::string(s);
  }
};
inline crashTarget& target() {
  static crashTarget t;
  return t;
}
}  // namespace detail

inline void crashPoint(std::string_view name) {
  auto& t = detail::target();
  if (t.name.empty() || t.name != name) return;
  if (t.seen.fetch_add(1) + 1 >= t.nth) ::raise(SIGKILL);
}

}  // namespace halvarine::store
