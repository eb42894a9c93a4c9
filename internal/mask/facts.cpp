#include "internal/mask/facts.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/mask/strings.h"

namespace halvarine::mask {
namespace {

thread_local const textFacts* current = nullptr;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

textFacts::textFacts(std::string_view text) : text_(text) {}

// Most texts meet no finder that reads characters, so the text is read for invalid bytes only
// when one asks.
const std::vector<size_t>& textFacts::invalid() const {
  if (invalid_) return *invalid_;
  invalid_.emplace();
  // Most texts are ASCII, and so valid without being decoded.
  if (asciiText(text_) || base::validUTF8(text_)) return *invalid_;
  for (size_t i = 0; i < text_.size();) {
    auto [r, w] = base::decodeRune(text_, i);
    if (r == 0xFFFD && w == 1) invalid_->push_back(i);
    i += w;
  }
  return *invalid_;
}

std::optional<bool> textFacts::validPart(std::string_view v) const {
  if (v.empty()) return true;
  const size_t s = static_cast<size_t>(v.data() - text_.data());
  const size_t e = s + v.size();
  // Every byte that is no continuation byte starts a step of the text's decoding, so a view
  // whose ends fall on such bytes decodes as its part of the whole text does.
  if (continuation(text_[s]) || (e < text_.size() && continuation(text_[e]))) return std::nullopt;
  const std::vector<size_t>& bad = invalid();
  auto it = std::lower_bound(bad.begin(), bad.end(), s);
  return it == bad.end() || *it >= e;
}

const charText& textFacts::repaired() const {
  if (!repaired_) repaired_ = asCharText(text_);
  return *repaired_;
}

const std::vector<physLine>& textFacts::lines() const {
  if (!lines_) lines_ = splitPhysical(text_);
  return *lines_;
}

textFacts::anchorFacts& textFacts::anchorsFor(const void* owner) const {
  if (anchors_.owner != owner) anchors_ = anchorFacts{owner};
  return anchors_;
}

const textFacts* currentFacts() { return current; }

textScope::textScope(std::string_view text) {
  if (factsHolding(text)) return;
  facts_.emplace(text);
  prev_ = current;
  current = &*facts_;
}

textScope::~textScope() {
  if (facts_) current = prev_;
}

const std::vector<physLine>& physicalLines(std::string_view text, std::vector<physLine>& store) {
  if (const textFacts* f = currentFacts(); f && f->whole(text)) return f->lines();
  store = splitPhysical(text);
  return store;
}

const charText& repairedOf(std::string_view text, charText& store) {
  if (const textFacts* f = currentFacts(); f && f->whole(text) && !f->valid()) return f->repaired();
  store = asCharText(text);
  return store;
}

}  // namespace halvarine::mask
