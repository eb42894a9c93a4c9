#include "internal/mask/scan_yaml.h"

#include "internal/mask/facts.h"
#include "internal/mask/scan_common.h"

namespace halvarine::mask {
namespace {

// The closing quote of the quoted text opening at q, searched up to limit: inside double quotes
// a backslash makes the next byte ordinary, inside single quotes two quotes stand for one.
// npos when it does not close.
size_t closingQuote(std::string_view t, size_t q, size_t limit) {
  const char quote = t[q];
  for (size_t i = q + 1; i < limit; ++i) {
    if (quote == '"' && t[i] == '\\') {
      ++i;
    } else if (t[i] == quote) {
      if (quote == '\'' && i + 1 < limit && t[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i;
    }
  }
  return std::string_view::npos;
}

bool spaceOrEnd(std::string_view t, size_t i, size_t end) { return i >= end || t[i] == ' '; }

size_t skipSpaces(std::string_view t, size_t i, size_t end) {
  while (i < end && t[i] == ' ') ++i;
  return i;
}

size_t trimTrailing(std::string_view t, size_t s, size_t e) {
  while (e > s && (t[e - 1] == ' ' || t[e - 1] == '\t')) --e;
  return e;
}

struct yamlScan {
  explicit yamlScan(std::string_view text) : t(text), lines(physicalLines(text, ownLines)) {}

  std::string_view t;
  std::vector<physLine> ownLines;
  const std::vector<physLine>& lines;
  std::vector<yamlCtx> stack{yamlCtx{}};
  std::vector<field> out;
  // The line of a key whose value was empty and that is still the innermost level: a scalar
  // may follow on the lines below it (a plain scalar continued on the next line).
  size_t emptyKeyLine = std::string_view::npos;

  size_t indentOf(const physLine& l) const { return skipSpaces(t, l.s, l.e) - l.s; }
  bool blank(const physLine& l) const { return skipSpaces(t, l.s, l.e) == l.e; }

  // The names of the levels above the root, up to (not including) level `upTo`.
  std::vector<std::string> pathTo(size_t upTo) const {
    std::vector<std::string> p;
    if (upTo > 1) p.reserve(upTo - 1);
    for (size_t i = 1; i < upTo; ++i) p.push_back(stack[i].name);
    return p;
  }

  // Pushes a level; false when that would lie deeper than the scanner reads.
  bool push(yamlCtx c) {
    if (stack.size() > kMaxScanDepth) return false;
    stack.push_back(std::move(c));
    return true;
  }

  // A block scalar whose header lies on line li, under a key or item at column parent. Answers
  // the value's range (empty when the block is) and the index of the first line after it.
  std::pair<physLine, size_t> block(size_t li, long parent) const {
    size_t k = li + 1;
    long first = -1;
    physLine v{0, 0};
    bool found = false;
    for (; k < lines.size(); ++k) {
      const physLine& l = lines[k];
      if (blank(l)) continue;
      auto ind = static_cast<long>(indentOf(l));
      if (first < 0) {
        if (ind <= parent) break;
        first = ind;
        v.s = l.s + static_cast<size_t>(ind);
      } else if (ind < first) {
        break;
      }
      v.e = trimTrailing(t, l.s, l.e);
      found = true;
    }
    if (!found) return {{0, 0}, li + 1};
    return {v, k};
  }

  // The line index holding position p, searched from line li on.
  size_t lineOf(size_t p, size_t li) const {
    while (li + 1 < lines.size() && lines[li + 1].s <= p) ++li;
    return li;
  }

  void run() {
    for (size_t li = 0; li < lines.size();) {
      size_t next = li + 1;
      if (!line(li, next)) return;
      li = next;
    }
  }

  // A line without key or item below a key whose value was empty, and deeper than that key:
  // the key's scalar value, plain or quoted, which a plain scalar may continue on the lines
  // below while they stay deeper than the key and hold no key, item or comment.
  bool nextLineValue(size_t li, size_t p, size_t& next) {
    const physLine& l = lines[li];
    const yamlCtx& key = stack.back();
    if (static_cast<long>(p - l.s) <= key.indent) return false;
    const char c = t[p];
    if (c == '{' || c == '[' || c == '|' || c == '>' || c == '&' || c == '*' || c == '!') return false;
    field f{key.name, pathTo(stack.size() - 1), p, l.e, {}, {}};
    if (c == '"' || c == '\'') {
      size_t close = closingQuote(t, p, t.size());
      if (close == std::string_view::npos) {
        f.e = l.e;
      } else {
        f.s = p + 1;
        f.e = close;
        next = lineOf(close, li) + 1;
      }
    } else {
      auto plainEnd = [&](const physLine& ln, size_t from) {
        size_t e = from;
        while (e < ln.e && !(t[e] == '#' && e > from && t[e - 1] == ' ')) ++e;
        return trimTrailing(t, from, e);
      };
      f.e = plainEnd(l, p);
      f.bare = true;
      for (size_t k = li + 1; k < lines.size(); ++k) {
        const physLine& ln = lines[k];
        if (blank(ln)) break;
        size_t q = skipSpaces(t, ln.s, ln.e);
        if (static_cast<long>(q - ln.s) <= key.indent || t[q] == '#' || (t[q] == '-' && spaceOrEnd(t, q + 1, ln.e)) ||
            yamlKey(t, q, ln.e).colon >= 0)
          break;
        f.e = plainEnd(ln, q);
        next = k + 1;
      }
    }
    stack.pop_back();
    out.push_back(std::move(f));
    return true;
  }

  // Reads line li; next is where reading goes on. false ends the scan.
  bool line(size_t li, size_t& next) {
    const physLine& l = lines[li];
    size_t p = skipSpaces(t, l.s, l.e);
    if (p == l.e || t[p] == '#') return true;
    const size_t emptyKey = emptyKeyLine;
    emptyKeyLine = std::string_view::npos;
    std::string_view content = t.substr(l.s, l.e - l.s);
    if (p == l.s && (content.starts_with("---") || content.starts_with("...")) && spaceOrEnd(t, l.s + 3, l.e)) {
      stack.resize(1);
      return true;
    }
    bool opened = false;
    while (p < l.e && t[p] == '-' && spaceOrEnd(t, p + 1, l.e)) {
      auto col = static_cast<long>(p - l.s);
      while (stack.size() > 1 && (stack.back().indent > col || (stack.back().indent == col && stack.back().item)))
        stack.pop_back();
      long index = stack.back().seq++;
      if (!push({col, std::to_string(index), true, 0})) return false;
      p = skipSpaces(t, p + 1, l.e);
      opened = true;
    }
    if (p == l.e || t[p] == '#') return true;

    std::string name;
    std::vector<std::string> path;
    long col = 0;
    size_t v = p;
    yamlKeyAt key = yamlKey(t, p, l.e);
    if (key.colon < 0) {
      if (!opened) {
        if (emptyKey != std::string_view::npos) nextLineValue(li, p, next);
        return true;
      }
      name = stack.back().name;
      path = pathTo(stack.size() - 1);
      col = stack.back().indent;
    } else {
      col = static_cast<long>(p - l.s);
      while (stack.size() > 1 && stack.back().indent >= col) stack.pop_back();
      name = std::string(t.substr(key.s, key.e - key.s));
      path = pathTo(stack.size());
      v = skipSpaces(t, static_cast<size_t>(key.colon) + 1, l.e);
    }

    // A line gives at most one value: its name and path are moved into it.
    auto emit = [&](size_t s, size_t e, bool bare) {
      out.push_back({std::move(name), std::move(path), s, e, {}, {}, bare});
    };
    if (v == l.e || t[v] == '#') {
      if (key.colon >= 0) {
        emptyKeyLine = li;
        return push({col, name, false, 0});
      }
      return true;
    }
    char c = t[v];
    if (c == '|' || c == '>') {
      size_t j = v + 1;
      while (j < l.e && (t[j] == '+' || t[j] == '-' || (t[j] >= '0' && t[j] <= '9'))) ++j;
      size_t after = skipSpaces(t, j, l.e);
      if (after == l.e || (after > j && t[after] == '#')) {
        auto [range, resume] = block(li, col);
        if (range.e > range.s) emit(range.s, range.e, false);
        next = resume;
        return true;
      }
    } else if (c == '"' || c == '\'') {
      size_t close = closingQuote(t, v, t.size());
      if (close == std::string_view::npos) {
        emit(v, l.e, false);
      } else {
        emit(v + 1, close, false);
        next = lineOf(close, li) + 1;
      }
      return true;
    } else if (c == '{' || c == '[') {
      return true;
    }
    size_t e = v;
    while (e < l.e && !(t[e] == '#' && e > v && t[e - 1] == ' ')) ++e;
    emit(v, trimTrailing(t, v, e), true);
    return true;
  }
};

}  // namespace

yamlKeyAt yamlKey(std::string_view text, size_t start, size_t end) {
  yamlKeyAt none;
  if (start >= end) return none;
  char c = text[start];
  if (c == '"' || c == '\'') {
    // Whether the closing quote lies on this line is all that matters, so the search stops at
    // the line's end.
    size_t close = closingQuote(text, start, end);
    if (close == std::string_view::npos) return none;
    size_t colon = skipSpaces(text, close + 1, end);
    if (colon >= end || text[colon] != ':' || !spaceOrEnd(text, colon + 1, end)) return none;
    return {start + 1, close, static_cast<long>(colon)};
  }
  if (c == '{' || c == '[') return none;
  for (size_t i = start; i < end; ++i) {
    if (text[i] == '#' && i > start && text[i - 1] == ' ') return none;
    if (text[i] == ':' && spaceOrEnd(text, i + 1, end)) {
      size_t ke = i;
      while (ke > start && text[ke - 1] == ' ') --ke;
      return {start, ke, static_cast<long>(i)};
    }
  }
  return none;
}

std::vector<field> parseYAML(std::string_view text) {
  yamlScan sc(text);
  sc.run();
  return std::move(sc.out);
}

}  // namespace halvarine::mask
