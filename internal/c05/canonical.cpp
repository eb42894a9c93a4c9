// The canonical form and the signing inputs built on it. The writer checks again what the
// reader refuses, because a value may also have been built by hand.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "internal/c05/c05.h"
#include "internal/c05/detail.h"

namespace halvarine::c05 {

namespace detail {

// Appends to out as it goes, so after false the opening quote and part of the text are already
// there and the caller has to discard them.
bool writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Bytes that are copied as they stand: printable ASCII other than the quote and backslash.
  static constexpr auto plain = [] {
    // Entries from 0x80 up stay false, which stops a run at each multi-byte character so that it
    // can be checked. 0x7F counts as plain and is not escaped.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  out.push_back('"');
  while (p != end) {
    const unsigned char* run = p;
    while (p != end && plain[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      size_t n = utf8SeqLen(p, end);
      if (n == 0) return false;
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.push_back('"');
  return true;
}

base::Error duplicateName(std::string_view name) {
  std::string quoted;
  // A name that cannot be quoted is itself invalid UTF-8, and that error is reported in place of
  // the duplicate.
  if (!writeString(quoted, name)) return base::Error(std::string(kInvalidUTF8));
  return base::Error("duplicate member name " + quoted);
}

base::Error tooDeep() { return base::Error(fmt::format("JSON nesting deeper than {} levels", kMaxDepth)); }

}  // namespace detail

namespace {

constexpr int64_t kSafeMax = 9007199254740991;  // 2^53 - 1

// The position of a code point in UTF-16 order: U+E000..U+FFFF come after every character
// that needs a surrogate pair, whose first unit lies in D800..DBFF.
uint32_t utf16Rank(const unsigned char* p, const unsigned char* end) {
  // Reads p[0] without a check, so p must be before end.
  size_t n = detail::utf8SeqLen(p, end);
  uint32_t c = p[0];
  switch (n) {
    case 2:
      c = ((c & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      c = ((c & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3F);
      break;
    case 4:
      return ((c & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3F);
    default:
      break;  // ASCII, or a byte of invalid UTF-8 that the writer refuses anyway
  }
  // The shift lifts U+E000..U+FFFF above 0x10FFFF, the highest code point: U+FF5E ranks as
  // 0x20FF5E, after U+1F600 at 0x1F600.
  return c >= 0xE000 ? c + 0x200000 : c;
}

// Go's %q for the text of a number; only a value built by hand can hold anything unusual.
std::string quoteNumber(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// A signed 64-bit decimal integer, as Go's strconv.ParseInt(text, 10, 64) reads one.
std::optional<int64_t> parseInt64(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed by hand. The second test keeps
  // "+-5" from then passing as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: for "1.0" or "1e3" from_chars stops after the 1, and the
  // number is refused. Empty text fails through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

class canonicalWriter {
 public:
  explicit canonicalWriter(std::string& out) : out_(out) {}

  // depth counts the arrays and objects around v, starting from 0. Each container passes on one
  // more, so the outermost is level 1 and level 513 is the first one refused.
  base::Status value(const jsonValue& v, int depth) {
    switch (v.valueKind()) {
      case jsonValue::Kind::null:
        out_.append("null");
        return base::ok();
      case jsonValue::Kind::boolean:
        out_.append(v.asBool() ? "true" : "false");
        return base::ok();
      case jsonValue::Kind::number:
        return number(v.text());
      case jsonValue::Kind::string:
        return string(v.text());
      case jsonValue::Kind::array:
        return array(v, depth + 1);
      case jsonValue::Kind::object:
        return object(v, depth + 1);
    }
    return base::fail("unknown JSON value kind");
  }

 private:
  base::Status number(std::string_view text) {
    auto n = parseInt64(text);
    if (!n)
      return base::fail(
          fmt::format("number {} is not an integer (fractions/exponents are forbidden)", quoteNumber(text)));
    if (*n > kSafeMax || *n < -kSafeMax) return base::fail(fmt::format("integer {} outside IEEE-754 safe range", *n));
    char buf[24];
    // Written from the parsed value, not from the input text, so that one integer has a single
    // form: "+7" and "007" both become 7, and "-0" becomes 0.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, *n);
    out_.append(buf, ptr);
    return base::ok();
  }

  base::Status string(std::string_view s) {
    if (!detail::writeString(out_, s)) return base::fail(std::string(detail::kInvalidUTF8));
    return base::ok();
  }

  base::Status array(const jsonValue& v, int depth) {
    if (depth > kMaxDepth) return base::fail(detail::tooDeep());
    out_.push_back('[');
    bool first = true;
    for (const jsonValue& item : v.items()) {
      if (!first) out_.push_back(',');
      first = false;
      if (auto st = value(item, depth); !st) return st;
    }
    out_.push_back(']');
    return base::ok();
  }

  base::Status object(const jsonValue& v, int depth) {
    if (depth > kMaxDepth) return base::fail(detail::tooDeep());
    // Pointers are sorted instead of members, which leaves the caller's value untouched and copies
    // no subtrees.
    std::vector<const memberEntry*> order;
    order.reserve(v.members().size());
    for (const memberEntry& m : v.members()) order.push_back(&m);
    std::sort(order.begin(), order.end(),
              [](const memberEntry* a, const memberEntry* b) { return lessUTF16(a->name, b->name); });
    out_.push_back('{');
    for (size_t i = 0; i < order.size(); ++i) {
      if (i > 0) {
        // Sorting puts equal names side by side, so comparing neighbours finds every duplicate.
        // The first of the pair is already in out_ by then; Canonical drops that text.
        if (order[i]->name == order[i - 1]->name) return base::fail(detail::duplicateName(order[i]->name));
        out_.push_back(',');
      }
      if (auto st = string(order[i]->name); !st) return st;
      out_.push_back(':');
      if (auto st = value(order[i]->value, depth); !st) return st;
    }
    out_.push_back('}');
    return base::ok();
  }

  std::string& out_;
};

}  // namespace

bool lessUTF16(std::string_view a, std::string_view b) {
  auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  size_t n = std::min(a.size(), b.size());
  size_t i = std::mismatch(pa, pa + n, pb).first - pa;
  // One string is a prefix of the other, or they are equal; equal names give false, as std::sort
  // requires of its ordering.
  if (i == n) return a.size() < b.size();
  // Both strings agree up to i, so the character that differs starts at the same place in
  // both: step back over continuation bytes to its first byte.
  while (i > 0 && (pa[i] & 0xC0) == 0x80 && (pb[i] & 0xC0) == 0x80) --i;
  return utf16Rank(pa + i, pa + a.size()) < utf16Rank(pb + i, pb + b.size());
}

base::Result<std::string> Canonical(const jsonValue& value) {
  std::string out;
  // The writer fills a local string, and on failure only the error leaves this function.
  if (auto st = canonicalWriter(out).value(value, 0); !st) return std::unexpected(st.error());
  return out;
}

base::Result<std::string> SigningInput(std::string_view tag, const jsonValue& value,
                                       std::optional<std::string_view> extra) {
  auto canon = Canonical(value);
  if (!canon) return canon;
  std::string out;
  out.reserve(tag.size() + 1 + canon->size() + (extra ? 1 + extra->size() : 0));
  out.append(tag);
  out.push_back('\0');
  out.append(*canon);
  // An extra that is present but empty still adds its zero byte, so it differs from no extra at
  // all. The canonical text escapes control characters and holds no zero byte itself, which keeps
  // the boundary unambiguous.
  if (extra) {
    out.push_back('\0');
    out.append(*extra);
  }
  return out;
}

base::Result<std::string> DocumentInput(std::string_view tag, std::string_view document) {
  auto v = Decode(document);
  if (!v) return std::unexpected(v.error());
  // Only the top level loses the member; a "signature" inside a nested object remains part of the
  // signed bytes.
  if (v->valueKind() == jsonValue::Kind::object) v->erase("signature");
  return SigningInput(tag, *v);
}

}  // namespace halvarine::c05
