// The masking state of one observation: its placeholder counter, the Summaries made so far and
// its warnings, and `apply`, the only operation that rewrites text. The finders only locate
// secrets; apply merges what they report, writes the numbered placeholders and describes each
// secret it removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <re2/re2.h>

#include "internal/mask/engine.h"

namespace halvarine::mask {

inline constexpr size_t kMaxExtraPatterns = 64;
inline constexpr size_t kMaxExtraPatternBytes = 512;

// The placeholder that stands for the Summary with this id.
std::string placeholder(std::string_view id);

// Byte ranges [first, second) of comments, sorted by start.
using rangeList = std::vector<std::pair<size_t, size_t>>;

class Obs {
 public:
  Obs(std::shared_ptr<const Engine> e, const std::vector<std::string>& extra);

  const Engine& engine() const { return *e_; }

  void SetRow(std::optional<int64_t> row) { row_ = row; }
  void SetColumn(std::string name) { column_ = std::move(name); }

  const std::vector<std::string>& Warnings() const { return warnings_; }
  void warn(std::string_view text);

  const std::vector<Summary>& Summaries() const { return masked_; }
  // The Summaries lent out whole and given back, neither copied: an observation's document
  // holds them while it is sealed and written, and a file of many secrets makes thousands.
  std::vector<Summary> lendSummaries() { return std::move(masked_); }
  void giveBackSummaries(std::vector<Summary> s) { masked_ = std::move(s); }
  void Rollback(size_t count);
  // Of the Summaries after the first mark, keeps those keep holds for, in order.
  void Retain(size_t mark, const std::function<bool(const Summary&)>& keep);

  bool SecretName(std::string_view name) const { return e_->judgeName(name).secret; }

  // The next id ("m" and the advanced counter), for a whole-file summary, and its recording.
  std::string nextId();
  void record(Summary s) { masked_.push_back(std::move(s)); }

  // The text masked by the spans and this observation's own findings (placeholder collisions,
  // extra patterns); one Summary per placeholder.
  std::string apply(std::string_view text, std::vector<span> spans, std::optional<int64_t> file,
                    std::optional<int64_t> row, std::string_view column, std::string_view pointer, bool positions,
                    const rangeList& comments);

  // The Summary of one secret, without id, file, row, column, pointer, position and in_comment.
  Summary summarize(std::string_view value, const span& sp) const;
  // The same, into a Summary made fresh.
  void summarizeInto(Summary& s, std::string_view value, const span& sp) const;

  size_t extraCount() const { return extra_.size(); }

 private:
  std::shared_ptr<const Engine> e_;
  int64_t n_ = 0;
  std::vector<Summary> masked_;
  std::vector<std::string> warnings_;
  std::vector<std::unique_ptr<re2::RE2>> extra_;
  std::optional<int64_t> row_;
  std::string column_;
};

// Overlapping spans merged into one, in order of position; spans that only touch stay apart.
std::vector<span> mergeSpans(std::vector<span> spans);
// mergeSpans by sorting and walking every list, for tests of the list that passes as it is.
std::vector<span> mergeSpansSorting(std::vector<span> spans);
// Folds the members of other into kept, which it overlaps.
void mergeMeta(span& kept, const span& other);
// 1-based line and column (in characters) of the byte at off.
std::pair<int64_t, int64_t> lineCol(std::string_view text, size_t off);

// lineCol for offsets taken in ascending order, each found from where the last one left off.
// Given the offsets of every line feed of the text (in order), it counts lines from them
// instead of searching the text for them.
class lineCursor {
 public:
  explicit lineCursor(std::string_view text, const std::vector<size_t>* feeds = nullptr);
  std::pair<int64_t, int64_t> at(size_t off);

 private:
  std::string_view text_;
  const std::vector<size_t>* feeds_;
  size_t nextFeed_ = 0;  // the first of feeds_ not passed yet
  size_t pos_ = 0;       // where the line search stopped
  int64_t line_ = 1;
  size_t counted_ = 0;  // characters of the line are counted up to here
  size_t chars_ = 0;
};
// The reference type of the first syntax in refs whose pattern matches value, or "".
std::string matchRef(std::string_view value, const std::vector<std::string>& refs);
// How many of lower case, upper case, digits and everything else occur in value.
int charClasses(std::string_view value);

// The JSON object of a Summary, members in their fixed order.
boost::json::object summaryJSON(const Summary& s);

}  // namespace halvarine::mask
