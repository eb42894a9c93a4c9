/*
 * Turns JSON text into a Boost value tree and moves members of an object into C++ variables
 * through registered callbacks. Text is first patched where Go's decoder would be more forgiving
 * than Boost, then parsed. The binder methods append name and callback slots, each callback
 * checking the JSON kind before it writes its target. Decoding then walks the document's members,
 * looks up a slot for each and stops at the first error, so fields written before that error keep
 * their new values. Failures come back as error results, and exceptions from parsing or from a
 * callback are turned into the same form.
 */
#include "internal/base/json.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace halvarine::base::json {

namespace {
// Reads four hex digits starting at at, so "d83d" gives 0xD83D. Too few characters or a non-hex
// one give -1, which lies outside every surrogate range the callers test, so they need no separate
// failure check.
int hexUnit(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; k++) {
    char c = s[k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Go's decoder takes strings with invalid UTF-8 or unpaired surrogate escapes and puts U+FFFD
// in their place; Boost refuses both. Rewrites just those spots so such documents decode the
// same way; answers nullopt when nothing needs rewriting.
std::optional<std::string> goCompatible(std::string_view text) {
  bool needed = !validUTF8(text);
  // A cheap scan that may say yes too often: a proper pair or an escaped backslash before "ud800"
  // also sets needed. That costs only a copy, because the loop below decides exactly what to
  // replace.
  for (size_t i = 0; !needed && i + 5 < text.size(); i++) {
    if (text[i] == '\\' && text[i + 1] == 'u') {
      int u = hexUnit(text, i + 2);
      needed = u >= 0xD800 && u <= 0xDFFF;
    }
  }
  if (!needed) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    auto [r, w] = decodeRune(text, i);
    // A real U+FFFD takes three bytes in UTF-8, so width 1 marks a byte that could not be decoded.
    if (w == 1 && r == 0xFFFD) {
      out += "\xef\xbf\xbd";  // each invalid byte, as Go's decoder does
      i++;
      continue;
    }
    char c = text[i];
    // Outside strings a backslash has no meaning, so text is copied unchanged and the parser
    // judges it.
    if (!inString) {
      if (c == '"') inString = true;
      out.append(text.substr(i, w));
      i += w;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      int u = text[i + 1] == 'u' ? hexUnit(text, i + 2) : -1;
      if (u >= 0xD800 && u <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
        int lo = hexUnit(text, i + 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (u >= 0xD800 && u <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
        continue;
      }
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    out.append(text.substr(i, w));
    i += w;
  }
  return out;
}
}  // namespace

Result<bj::value> parse(std::string_view text, size_t maxDepth) {
  bj::parse_options opt;
  opt.max_depth = maxDepth;
  boost::system::error_code ec;
  try {
    std::optional<std::string> fixed = goCompatible(text);
    // The view now points into fixed, which must stay alive until the parse below has finished.
    if (fixed) text = *fixed;
    bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, opt);
    if (ec) return fail("json: " + ec.message());
    return v;
  } catch (const std::exception& e) {  // allocation failure
    return fail(std::string("json: ") + e.what());
  }
}

std::string_view kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return "string";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    case bj::kind::null:
      return "null";
  }
  return "value";
}

Error typeError(const bj::value& v, std::string_view name, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindName(v), goQuote(name), type));
}

namespace {
// For a value of the right kind that does not fit the field. The number is printed from the
// decoded value, so its spelling can differ from the document's.
Error numberError(std::string_view number, std::string_view name, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal number {} into field {} of type {}", number, goQuote(name), type));
}
}  // namespace

Result<int64_t> binder::toSigned(const bj::value& v, std::string_view name, std::string_view type, int64_t min,
                                 int64_t max) {
  // Boost parses an integer text to int64 when it fits and to uint64 above that, while a fraction
  // or exponent gives a double. So 1.0 and 1e3 are refused below although their values are whole.
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    if (n < min || n > max) return fail(numberError(std::to_string(n), name, type));
    return n;
  }
  if (v.is_uint64()) return fail(numberError(std::to_string(v.get_uint64()), name, type));  // above int64
  if (v.is_double()) return fail(numberError(goFloat(v.get_double()), name, type));
  return fail(typeError(v, name, type));
}

Result<uint64_t> binder::toUnsigned(const bj::value& v, std::string_view name, std::string_view type, uint64_t max) {
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and let it
    // pass for a uint64.
    if (n < 0 || static_cast<uint64_t>(n) > max) return fail(numberError(std::to_string(n), name, type));
    return static_cast<uint64_t>(n);
  }
  if (v.is_uint64()) {
    uint64_t n = v.get_uint64();
    if (n > max) return fail(numberError(std::to_string(n), name, type));
    return n;
  }
  if (v.is_double()) return fail(numberError(goFloat(v.get_double()), name, type));
  return fail(typeError(v, name, type));
}

// Slots are kept in call order without a check for duplicates; when a name is bound twice, the
// lookup returns the earlier slot.
binder& binder::custom(std::string_view name, memberFn fn) {
  slots_.push_back(bindSlot{std::string(name), std::move(fn)});
  return *this;
}

binder& binder::str(std::string_view name, std::string& out) {
  // The name is copied because the callback runs later, when the caller's view may be gone. The
  // target is held by reference and must outlive decoding.
  return custom(name, [n = std::string(name), &out](const bj::value& v) -> Status {
    if (!v.is_string()) return fail(typeError(v, n, "string"));
    out.assign(v.get_string().data(), v.get_string().size());
    return ok();
  });
}

binder& binder::str(std::string_view name, std::optional<std::string>& out) {
  return custom(name, [n = std::string(name), &out](const bj::value& v) -> Status {
    if (!v.is_string()) return fail(typeError(v, n, "string"));
    // An empty JSON string still engages the optional, which keeps "" distinct from a missing or
    // null member.
    out.emplace(v.get_string().data(), v.get_string().size());
    return ok();
  });
}

binder& binder::boolean(std::string_view name, bool& out) {
  return custom(name, [n = std::string(name), &out](const bj::value& v) -> Status {
    if (!v.is_bool()) return fail(typeError(v, n, "bool"));
    out = v.get_bool();
    return ok();
  });
}

binder& binder::boolean(std::string_view name, std::optional<bool>& out) {
  return custom(name, [n = std::string(name), &out](const bj::value& v) -> Status {
    if (!v.is_bool()) return fail(typeError(v, n, "bool"));
    out = v.get_bool();
    return ok();
  });
}

binder& binder::number(std::string_view name, double& out) {
  return custom(name, [n = std::string(name), &out](const bj::value& v) -> Status {
    if (!v.is_number()) return fail(typeError(v, n, "float64"));
    // Integers beyond 2^53 may be rounded: 9007199254740993 is stored as 9007199254740992.
    out = v.is_double()  ? v.get_double()
          : v.is_int64() ? static_cast<double>(v.get_int64())
                         : static_cast<double>(v.get_uint64());
    return ok();
  });
}

binder& binder::strings(std::string_view name, std::vector<std::string>& out) {
  return custom(name, [n = std::string(name), &out](const bj::value& v) -> Status {
    if (!v.is_array()) return fail(typeError(v, n, "[]string"));
    // Elements are gathered aside and moved in at the end, so a bad element leaves out untouched
    // and success replaces the old contents.
    std::vector<std::string> got;
    got.reserve(v.get_array().size());
    for (const bj::value& e : v.get_array()) {
      if (e.is_null()) {
        got.emplace_back();
      } else if (e.is_string()) {
        got.emplace_back(e.get_string().data(), e.get_string().size());
      } else {
        return fail(typeError(e, n, "string"));
      }
    }
    out = std::move(got);
    return ok();
  });
}

binder& binder::raw(std::string_view name, bj::value& out) {
  return custom(name, [&out](const bj::value& v) -> Status {
    // A copy, since the parsed tree is gone once decoding from text returns. A null member never
    // gets here, because decode skips it.
    out = v;
    return ok();
  });
}

binder& binder::object(std::string_view name, std::function<Status(const bj::object&)> fn) {
  return custom(name, [n = std::string(name), fn = std::move(fn)](const bj::value& v) -> Status {
    if (!v.is_object()) return fail(typeError(v, n, "object"));
    return fn(v.get_object());
  });
}

binder& binder::array(std::string_view name, std::function<Status(const bj::value&, size_t)> fn) {
  return custom(name, [n = std::string(name), fn = std::move(fn)](const bj::value& v) -> Status {
    if (!v.is_array()) return fail(typeError(v, n, "array"));
    const bj::array& a = v.get_array();
    for (size_t i = 0; i < a.size(); i++) {
      // Unlike null members, null elements do reach the callback. Whatever it did for earlier
      // elements stays when a later one fails.
      if (auto st = fn(a[i], i); !st) return st;
    }
    return ok();
  });
}

const binder::bindSlot* binder::find(std::string_view key) const {
  // The exact pass runs over all slots first. With "name" bound before "NAME", a single case-blind
  // pass would give the key "NAME" to the wrong slot.
  for (const bindSlot& s : slots_) {
    if (s.name == key) return &s;
  }
  for (const bindSlot& s : slots_) {
    if (equalFold(s.name, key)) return &s;
  }
  return nullptr;
}

Status binder::decode(const bj::value& v, parseMode mode) const {
  if (v.is_null()) return ok();
  if (!v.is_object()) return fail(fmt::format("json: cannot unmarshal {} into an object", kindName(v)));
  // The walk follows the document, not the slots, so a bound name that is absent is not reported
  // and its target keeps its value.
  for (const auto& member : v.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const bindSlot* s = find(key);
    if (!s) {
      if (mode == parseMode::strict) return fail(fmt::format("json: unknown field {}", goQuote(key)));
      continue;
    }
    // This comes after the lookup, so an unknown member fails strict mode even when its value is
    // null.
    if (member.value().is_null()) continue;
    try {
      if (auto st = s->fn(member.value()); !st) return st;
    } catch (const std::exception& e) {  // allocation failure inside a binder
      return fail(std::string("json: ") + e.what());
    }
  }
  return ok();
}

Status binder::decode(std::string_view text, parseMode mode) const {
  // The tree lives in v until decoding ends, and the default depth limit applies.
  auto v = parse(text);
  if (!v) return fail(v.error());
  return decode(*v, mode);
}

}  // namespace halvarine::base::json
