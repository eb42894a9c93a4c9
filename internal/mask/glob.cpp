// Shell pattern matching with the semantics of the path patterns administrators already write
// for the agent: '*' and '?' never cross a '/', and the whole pattern is checked for form even
// when an early part already fails, so a malformed pattern never matches.
#include "internal/mask/catalog.h"
#include "internal/mask/unicode.h"

namespace halvarine::mask {

namespace {

// rest is the unmatched tail of the name and has meaning only when ok is set. With both flags
// false the chunk is well formed but does not match.
struct chunkResult {
  std::string_view rest;
  bool ok = false;
  bool bad = false;
};

// One class bound, with its escape; false when the pattern is malformed.
bool getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto [rune, n] = uni::decodeRune(chunk, 0);
  r = rune;
  if (rune == 0xFFFD && n == 1) return false;
  chunk.remove_prefix(n);
  // A bound that ends the chunk is malformed, because the closing ']' must still follow.
  // matchChunk relies on this when it reads chunk[0] right after a bound.
  return !chunk.empty();
}

// Drops the leading stars, then cuts off the text up to the next star outside a class. "a*b" first
// yields "a" with star false and leaves "*b"; the next call yields "b" with star true.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

chunkResult matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // A mismatch only sets failed. The loop then walks the rest of the chunk without reading s, so
    // a malformed class further on is still reported as bad.
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        auto [rune, n] = uni::decodeRune(s, 0);
        r = rune;
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk[0] == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int nrange = 0;
      for (;;) {
        // A ']' closes the class only after at least one bound, so "[]" goes to getEsc, which
        // rejects it.
        if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = 0, hi = 0;
        if (!getEsc(chunk, lo)) return {{}, false, true};
        hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (!getEsc(chunk, hi)) return {{}, false, true};
        }
        if (lo <= r && r <= hi) match = true;
        ++nrange;
      }
      if (match == negated) failed = true;
      continue;
    }
    if (c == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        s.remove_prefix(uni::decodeRune(s, 0).second);
      }
      chunk.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) return {{}, false, true};
    }
    if (!failed) {
      if (chunk[0] != s[0]) failed = true;
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  if (failed) return {};
  return {s, true, false};
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    chunkResult m = matchChunk(chunk, name);
    // The last chunk must use up the name. For "*a" on "aba" the first "a" matches but leaves
    // "ba", so the star loop below goes on to the final "a".
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.bad) return false;
    bool advanced = false;
    if (star) {
      // The star takes i + 1 bytes here, since taking none was tried above. Stopping at '/' keeps
      // it inside one path segment.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        chunkResult t = matchChunk(chunk, name.substr(i + 1));
        if (t.ok) {
          if (pattern.empty() && !t.rest.empty()) continue;
          name = t.rest;
          advanced = true;
          break;
        }
        if (t.bad) return false;
      }
    }
    if (advanced) continue;
    // The answer is already false; the remaining chunks are run against an empty name only to
    // check their form.
    while (!pattern.empty()) {
      scanChunk(pattern, star, chunk);
      if (matchChunk(chunk, "").bad) return false;
    }
    return false;
  }
  return name.empty();
}

}  // namespace halvarine::mask
