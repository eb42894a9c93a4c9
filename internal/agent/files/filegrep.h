// The "file_grep" item: the lines of files that a regular expression matches, counted over every
// file the item names and listed (at most a line cap of them) with every secret masked, in one
// observation per run. A file the masking engine summarises or treats as secret, or that the item
// marks secret, never has a raw line listed: its lines go out only as the whole-file masking gives
// them back line for line, else they are withheld and only counted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/base/ctx.h"
#include "internal/grant/grant.h"

namespace halvarine::agent {

inline constexpr int64_t kGrepFilesMost = 4096, kGrepFilesDefault = 64, kGrepKeyFilesDefault = 1024;
inline constexpr int64_t kGrepBytesMost = 8'388'608;
inline constexpr int64_t kGrepLinesMost = 500, kGrepLinesDefault = 50;
// A listed line holds at most this many bytes; a line longer than kGrepLineMax (its line feed
// included) ends the search of its file.
inline constexpr size_t kGrepLineText = 1024;
inline constexpr size_t kGrepLineMax = 1'048'576;

// Whether every path of a non-empty list names an authorized_keys or
// administrators_authorized_keys file (the base name after the last slash or backslash, in any
// case).
bool authorizedKeysItem(const std::vector<std::string>& paths);

// The caps of one run: files (rows), bytes searched of each file, lines listed; the item's limits
// within their bounds, lowered to the grant's quota.
struct grepCaps {
  int64_t files = kGrepFilesDefault;
  int64_t bytes = kGrepBytesMost;
  int64_t lines = kGrepLinesDefault;
};
grepCaps grepCapsOf(const planItem& item, const grant::Set& grants);

// The lines of a text that an expression matches: lines end at a line feed, one carriage return
// before it is dropped, a last line without one counts; the search ends quietly at a line over
// kGrepLineMax. Where the pattern allows, one search over the whole text finds the next candidate
// line, so that lines without a match cost no call of the engine each.
class lineMatcher {
 public:
  explicit lineMatcher(const RE2& re);
  // fn(line number from 1, line) for each matching line in order.
  void scan(std::string_view text, const std::function<void(int64_t, std::string_view)>& fn) const;

 private:
  void eachLine(std::string_view text, const std::function<void(int64_t, std::string_view)>& fn) const;
  const RE2& re_;
  std::unique_ptr<RE2> whole_;  // the pattern with ^ and $ at line ends; none where it could miss a line
};

// One run of a "file_grep" item; the context is not watched: a run always goes to its end.
void runFileGrep(fileHost& host, const base::context& ctx, const planItem& item, const grant::Set& grants);

}  // namespace halvarine::agent
