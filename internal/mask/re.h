// RE2 helpers shared by the finders.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace halvarine::mask {

// Every non-overlapping match of re in text, left to right, as the agent's other regular
// expression users expect: an empty match right after the previous match is skipped and the
// search then moves on by one character. fn gets the groups (0 is the whole match); a group
// that took no part in the match has a null data().
template <typename Fn>
void findAll(const re2::RE2& re, std::string_view text, Fn&& fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  long prevEnd = -1;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), n)) break;
    auto ms = static_cast<size_t>(groups[0].data() - text.data());
    size_t me = ms + groups[0].size();
    bool accept = true;
    if (me == pos) {
      if (static_cast<long>(ms) == prevEnd) accept = false;
      if (pos >= text.size()) {
        pos = text.size() + 1;
      } else {
        auto c = static_cast<unsigned char>(text[pos]);
        size_t w = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        pos += w > text.size() - pos ? 1 : w;
      }
    } else {
      pos = me;
    }
    prevEnd = static_cast<long>(me);
    if (accept) fn(groups);
  }
}

inline bool took(const re2::StringPiece& g) { return g.data() != nullptr; }

}  // namespace halvarine::mask
