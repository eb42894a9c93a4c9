// The reader of signed documents. It keeps numbers as their literal text, which a general
// JSON library would turn into doubles, and it refuses what would let two readers disagree
// about which document was signed (duplicate names, lone surrogates, invalid UTF-8).
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/c05/c05.h"
#include "internal/c05/detail.h"

namespace halvarine::c05 {

jsonValue jsonValue::boolean(bool b) {
  jsonValue v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}

// The text is stored as given, in the same field string() uses, so only kind_ tells the number 7
// from the string "7".
jsonValue jsonValue::number(std::string text) {
  jsonValue v;
  v.kind_ = Kind::number;
  v.text_ = std::move(text);
  return v;
}

jsonValue jsonValue::string(std::string s) {
  jsonValue v;
  v.kind_ = Kind::string;
  v.text_ = std::move(s);
  return v;
}

jsonValue jsonValue::array(std::vector<jsonValue> items) {
  jsonValue v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  return v;
}

jsonValue jsonValue::object(std::vector<memberEntry> members) {
  jsonValue v;
  v.kind_ = Kind::object;
  v.members_ = std::move(members);
  return v;
}

// Scans in document order and gives the first match, or nullptr when there is none. The pointer
// leads into members_, so an erase() or the end of this value makes it dangle.
const jsonValue* jsonValue::find(std::string_view name) const {
  for (const memberEntry& m : members_)
    if (m.name == name) return &m.value;
  return nullptr;
}

// Removes every member of that name, keeps the rest in order and answers how many went, 0 when the
// name is absent.
size_t jsonValue::erase(std::string_view name) {
  return std::erase_if(members_, [&](const memberEntry& m) { return m.name == name; });
}

namespace {

// Just the four whitespace characters of JSON. std::isspace would also let \v and \f through and
// depends on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The character as the reader's messages show it: 'x', '\'', '"', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  if (c < 0xA0) return fmt::format("'\\u{:04x}'", c);
  // A lone byte is shown as the Latin-1 character of that value.
  return fmt::format("'{}{}'", static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)));
}

// The digit's value, or -1 for a character that is not hexadecimal; hex4() relies on the negative
// answer.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive descent reader with one character of lookahead. p_ only moves towards end_, apart
// from one step back for a bad escape code. Every parsing method that returns false has set err_
// first, and document() dereferences err_ on that promise, so a new failure path must go through
// error() or fill err_ itself.
class jsonReader {
 public:
  explicit jsonReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  base::Result<jsonValue> document() {
    skipSpace();
    // Input that is empty or just whitespace gets its own message, apart from the "unexpected EOF"
    // of a value that is cut short.
    if (p_ == end_) return base::fail("EOF");
    jsonValue v;
    if (!value(v, 0)) return base::fail(std::move(*err_));
    skipSpace();
    // One document is one value: in "1 2" the 2 is refused here.
    if (p_ != end_) return base::fail("trailing data after JSON value");
    return v;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  bool error(std::string text) {
    err_.emplace(std::move(text));
    return false;
  }
  bool unexpectedEOF() { return error("unexpected EOF"); }
  // Reads *p_ for the message, so p_ must stand on the offending character and callers have to
  // rule out end_ beforehand.
  bool invalid(std::string_view context) {
    return error(fmt::format("invalid character {} {}", quoteChar(static_cast<unsigned char>(*p_)), context));
  }

  // depth counts the arrays and objects already open around this value. Scalars add nothing, and
  // the outermost array or object runs at depth 1.
  bool value(jsonValue& out, int depth) {
    if (p_ == end_) return unexpectedEOF();
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = jsonValue::string(std::move(s));
        return true;
      }
      case 't':
        return literal(out, "true", jsonValue::boolean(true));
      case 'f':
        return literal(out, "false", jsonValue::boolean(false));
      case 'n':
        return literal(out, "null", jsonValue());
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return invalid("looking for beginning of value");
    }
  }

  // The switch in value() has already matched the first letter, so comparing starts at index 1.
  // For "trux" the message names 'x' and the expected 'e'. Letters after a full word, as in
  // "truex", are left for the caller to refuse.
  bool literal(jsonValue& out, std::string_view word, jsonValue v) {
    ++p_;
    for (size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return unexpectedEOF();
      if (*p_ != word[i]) return invalid(fmt::format("in literal {} (expecting '{}')", word, word[i]));
    }
    out = std::move(v);
    return true;
  }

  bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }
  void digits() {
    while (digit()) ++p_;
  }

  // Walks the JSON number grammar without computing a value and copies the characters passed over,
  // so 1.50 and 1e2 stay exactly as written.
  bool number(jsonValue& out) {
    const char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return unexpectedEOF();
      if (!digit()) return invalid("in numeric literal");
    }
    // A leading zero ends the integer part. In "01" the number is 0 and the 1 is left over, which
    // the caller then refuses.
    if (*p_ == '0')
      ++p_;
    else
      digits();
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return unexpectedEOF();
      if (!digit()) return invalid("after decimal point in numeric literal");
      digits();
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return unexpectedEOF();
      if (!digit()) return invalid("in exponent of numeric literal");
      digits();
    }
    out = jsonValue::number(std::string(start, p_));
    return true;
  }

  // Takes four digits, the most significant first: 00e9 gives 0, 0, 14, 233. On a bad digit p_
  // stays on it, so the message can name it.
  bool hex4(char32_t& r) {
    r = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return unexpectedEOF();
      int h = hexVal(*p_);
      if (h < 0) return invalid("in \\u hexadecimal character escape");
      r = r * 16 + static_cast<char32_t>(h);
    }
    return true;
  }

  bool loneSurrogate(char32_t r) {
    return error(fmt::format("lone surrogate \\u{:04x} in string", static_cast<unsigned>(r)));
  }

  // At the opening quote; leaves p_ past the closing one.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      // Plain ASCII is gathered into a run and appended in one go; the loop stops at a quote, a
      // backslash, a control character or the start of a multi-byte sequence.
      const char* run = p_;
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return unexpectedEOF();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // JSON allows control characters in a string only as escapes, so a raw newline ends the
      // reading here.
      if (c < 0x20) return invalid("in string literal");
      if (c >= 0x80) {
        auto* u = reinterpret_cast<const unsigned char*>(p_);
        // The length is checked against end_, so a sequence cut off by the end of input gives 0
        // and counts as invalid UTF-8.
        size_t n = detail::utf8SeqLen(u, reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return error(std::string(detail::kInvalidUTF8));
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash.
      ++p_;
      if (p_ == end_) return unexpectedEOF();
      char e = *p_++;
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t r;
          if (!hex4(r)) return false;
          // A low surrogate can only be the second half of a pair, so meeting one first is an
          // error at once.
          if (r >= 0xDC00 && r <= 0xDFFF) return loneSurrogate(r);
          if (r >= 0xD800 && r <= 0xDBFF) {
            // Only a low-surrogate escape right after completes it.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              if (end_ - p_ < 2 && (p_ == end_ || p_[0] == '\\')) return unexpectedEOF();
              return loneSurrogate(r);
            }
            p_ += 2;
            char32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return loneSurrogate(r);
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::appendRune(out, r);
          break;
        }
        default:
          // p_ is already past the escape letter; stepping back lets invalid() name that letter.
          --p_;
          return invalid("in string escape code");
      }
    }
  }

  bool array(jsonValue& out, int depth) {
    // Checked before anything nested is read, so hostile nesting cannot drive the recursion, and
    // with it the stack, deeper than kMaxDepth containers.
    if (depth > kMaxDepth) {
      err_.emplace(detail::tooDeep());
      return false;
    }
    ++p_;
    std::vector<jsonValue> items;
    skipSpace();
    // The empty array is accepted only here. In "[1,]" the loop asks value() for another element,
    // which refuses the bracket.
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = jsonValue::array(std::move(items));
      return true;
    }
    for (;;) {
      skipSpace();
      // The element is read straight into its slot. The reference holds because nested values grow
      // vectors of their own, not this one.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skipSpace();
      if (p_ == end_) return unexpectedEOF();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        out = jsonValue::array(std::move(items));
        return true;
      }
      return invalid("after array element");
    }
  }

  bool object(jsonValue& out, int depth) {
    if (depth > kMaxDepth) {
      err_.emplace(detail::tooDeep());
      return false;
    }
    ++p_;
    std::vector<memberEntry> members;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = jsonValue::object(std::move(members));
      return true;
    }
    for (;;) {
      skipSpace();
      if (p_ == end_) return unexpectedEOF();
      // Also refuses a trailing comma: after {"a":1, a closing brace is not a quote.
      if (*p_ != '"') return invalid("looking for beginning of object key string");
      members.emplace_back();
      memberEntry& m = members.back();
      if (!string(m.name)) return false;
      skipSpace();
      if (p_ == end_) return unexpectedEOF();
      if (*p_ != ':') return invalid("after object key");
      ++p_;
      skipSpace();
      if (!value(m.value, depth)) return false;
      skipSpace();
      if (p_ == end_) return unexpectedEOF();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        if (!uniqueNames(members)) return false;
        out = jsonValue::object(std::move(members));
        return true;
      }
      return invalid("after object key:value pair");
    }
  }

  bool uniqueNames(const std::vector<memberEntry>& members) {
    // Up to eight members are compared pair by pair, at most 28 comparisons and no allocation.
    // This way reports the first member that repeats an earlier one; the sorted way below reports
    // the smallest repeated name.
    if (members.size() <= 8) {
      for (size_t i = 1; i < members.size(); ++i)
        for (size_t j = 0; j < i; ++j)
          if (members[i].name == members[j].name) return duplicate(members[i].name);
      return true;
    }
    // Sorting views brings equal names together while the members keep their document order. The
    // views point into members, which must not change meanwhile.
    std::vector<std::string_view> names;
    names.reserve(members.size());
    for (const memberEntry& m : members) names.push_back(m.name);
    std::sort(names.begin(), names.end());
    auto dup = std::adjacent_find(names.begin(), names.end());
    return dup == names.end() || duplicate(*dup);
  }

  bool duplicate(std::string_view name) {
    err_.emplace(detail::duplicateName(name));
    return false;
  }

  // Both point into the caller's buffer, which has to outlive the reader.
  const char* p_;
  const char* end_;
  std::optional<base::Error> err_;
};

}  // namespace

// A reader serves one document. The values hold copies of their text, so the buffer is needed only
// during this call.
base::Result<jsonValue> Decode(std::string_view document) { return jsonReader(document).document(); }

}  // namespace halvarine::c05
