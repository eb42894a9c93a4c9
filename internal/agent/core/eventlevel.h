// The levels of the agent's own event-log messages: "info", "warn" and "error", and no other.
// A level is written as one of those words, checked when the program is compiled.
#pragma once

#include <string_view>

namespace halvarine::agent {

class eventLevel {
 public:
  enum kind { info, warn, error };
  constexpr eventLevel(kind k) : k_(k) {}
  // Only the three words compile: any other text is not a level the event writer knows.
  consteval eventLevel(const char* word) : k_(parse(word)) {}
  constexpr kind value() const { return k_; }
  constexpr std::string_view word() const { return k_ == warn ? "warn" : k_ == error ? "error" : "info"; }
  constexpr bool operator==(const eventLevel&) const = default;

 private:
  static consteval kind parse(std::string_view w) {
    if (w == "info") return info;
    if (w == "warn") return warn;
    if (w == "error") return error;
    throw "an event level is \"info\", \"warn\" or \"error\"";
  }
  kind k_;
};

}  // namespace halvarine::agent
