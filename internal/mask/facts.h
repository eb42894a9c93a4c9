// What the finders of one masking call share about its text, worked out once for the call
// instead of once by each finder: whether it is valid UTF-8 and, where it is not, its repaired
// copy and offset map; its physical lines; and the prefilter's anchors and anchor lines for it.
// An entry point opens a textScope over its text for the length of the call; the helpers that
// validate, repair and split text read the facts of the scope open on their thread for any
// view that lies inside that text, and work the answer out themselves for other text (a decoded
// value, a test's own input), so that a finder gives the same result with or without a scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mask/lines.h"
#include "internal/mask/re.h"

namespace halvarine::mask {

class textFacts {
 public:
  explicit textFacts(std::string_view text);
  textFacts(const textFacts&) = delete;
  textFacts& operator=(const textFacts&) = delete;

  std::string_view text() const { return text_; }
  // Whether v is a view into this text (the same bytes, not equal bytes elsewhere).
  bool holds(std::string_view v) const {
    return v.data() >= text_.data() && v.data() + v.size() <= text_.data() + text_.size();
  }
  bool whole(std::string_view v) const { return v.data() == text_.data() && v.size() == text_.size(); }
  // For a view it holds: whether it is valid UTF-8, or nullopt when the view starts or ends
  // inside a character, where the answer depends on more than the text's own decoding.
  std::optional<bool> validPart(std::string_view v) const;
  bool valid() const { return invalid().empty(); }
  // The repaired text of the whole text (only meaningful when it is not valid), made once.
  const charText& repaired() const;
  // splitPhysical of the whole text, made once.
  const std::vector<physLine>& lines() const;

  // The prefilter's findings for this text, kept for the prefilter (owner) that made them.
  struct anchorFacts {
    const void* owner = nullptr;
    bool haveAnchors = false;
    uint32_t anchors = 0;
    bool haveLines = false;
    std::vector<std::pair<size_t, size_t>> wordLines;  // lines holding a secret word
    std::vector<std::pair<size_t, size_t>> cmdLines;   // lines holding a secret word or a program
    std::vector<std::pair<size_t, size_t>> progLines;  // lines holding a program
    std::vector<size_t> feeds;                         // with the lines: the offsets of every line feed
  };
  anchorFacts& anchorsFor(const void* owner) const;
  // The findings of that owner, or null when another made them (or none did).
  const anchorFacts* anchorsOf(const void* owner) const { return anchors_.owner == owner ? &anchors_ : nullptr; }

 private:
  // The offsets of the bytes that are no part of a valid character, found on first use.
  const std::vector<size_t>& invalid() const;

  std::string_view text_;
  mutable std::optional<std::vector<size_t>> invalid_;
  mutable std::optional<charText> repaired_;
  mutable std::optional<std::vector<physLine>> lines_;
  mutable anchorFacts anchors_;
};

// The facts of the scope open on this thread, or null.
const textFacts* currentFacts();
// The facts of the open scope when they hold v, else null.
inline const textFacts* factsHolding(std::string_view v) {
  const textFacts* f = currentFacts();
  return f && f->holds(v) ? f : nullptr;
}

// Opens facts over text for this thread until its end. Within a scope whose text already
// holds the new one, the open facts serve it and nothing is opened.
class textScope {
 public:
  explicit textScope(std::string_view text);
  ~textScope();
  textScope(const textScope&) = delete;
  textScope& operator=(const textScope&) = delete;

 private:
  std::optional<textFacts> facts_;
  const textFacts* prev_ = nullptr;
};

// The physical lines of text: the open facts' when text is their whole text, else split into
// store.
const std::vector<physLine>& physicalLines(std::string_view text, std::vector<physLine>& store);

// The repaired form of text (not valid UTF-8): the open facts' when text is their whole text,
// else made into store.
const charText& repairedOf(std::string_view text, charText& store);

}  // namespace halvarine::mask
