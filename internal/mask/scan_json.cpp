#include "internal/mask/scan_json.h"

#include <string>

#include "internal/mask/scan_common.h"

namespace halvarine::mask {
namespace {

// The scanner state: the text, the read position and the fields found. Containers are read by
// recursion bounded by kMaxScanDepth, so the stack use is fixed whatever the text holds.
struct jsonScan {
  std::string_view t;
  size_t pos = 0;
  std::vector<std::string> path;
  std::vector<field> out;

  void skipBlanks() {
    while (pos < t.size() && isScanBlank(t[pos])) ++pos;
  }

  // From an opening quote at pos: the end of the string (the closing quote), or npos with pos
  // moved to the end when it does not close.
  size_t closeQuote() {
    for (size_t i = pos + 1; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '"') {
        return i;
      }
    }
    pos = t.size();
    return std::string_view::npos;
  }

  void emit(std::string_view name, size_t s, size_t e, bool bare) {
    out.push_back({std::string(name), path, s, e, {}, {}, bare});
  }

  // Reads one value named name; false ends the whole scan. nested: the value is a member or an
  // element, so a container adds its name to the path of what lies inside it.
  bool value(std::string_view name, bool nested, size_t depth) {
    skipBlanks();
    if (pos >= t.size()) return false;
    char c = t[pos];
    switch (c) {
      case '"': {
        size_t close = closeQuote();
        if (close == std::string_view::npos) return false;
        emit(name, pos + 1, close, false);
        pos = close + 1;
        return true;
      }
      case ',':
      case ':':
      case ']':
      case '}':
        return false;
      case '[':
      case '{': {
        if (depth >= kMaxScanDepth) return false;
        ++pos;
        if (nested) path.emplace_back(name);
        bool ok = c == '[' ? array(depth + 1) : object(depth + 1);
        if (nested) path.pop_back();
        return ok;
      }
      default: {
        size_t s = pos;
        while (pos < t.size()) {
          char b = t[pos];
          if (b == ',' || b == '}' || b == ']' || b == ' ' || b == '\t' || b == '\r' || b == '\n') break;
          ++pos;
        }
        if (pos == s) return false;
        emit(name, s, pos, true);
        return true;
      }
    }
  }

  bool array(size_t depth) {
    for (size_t index = 0;; ++index) {
      while (pos < t.size() && (isScanBlank(t[pos]) || t[pos] == ',')) ++pos;
      if (pos >= t.size()) return false;
      if (t[pos] == ']') {
        ++pos;
        return true;
      }
      if (!value(std::to_string(index), true, depth)) return false;
    }
  }

  bool object(size_t depth) {
    for (;;) {
      skipBlanks();
      if (pos >= t.size()) return false;
      char c = t[pos];
      if (c == ',') {
        ++pos;
        continue;
      }
      if (c == '}') {
        ++pos;
        return true;
      }
      if (c != '"') return false;
      size_t close = closeQuote();
      if (close == std::string_view::npos) return false;
      std::string_view name = t.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      skipBlanks();
      if (pos >= t.size() || t[pos] != ':') return false;
      ++pos;
      if (!value(name, true, depth)) return false;
    }
  }
};

}  // namespace

std::vector<field> parseJSON(std::string_view text) {
  jsonScan sc{text};
  sc.value({}, false, 0);
  return std::move(sc.out);
}

}  // namespace halvarine::mask
