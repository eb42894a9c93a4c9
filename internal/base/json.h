// JSON documents over Boost.JSON: parsing exactly one value, and explicit binders that decode
// an object into a record strictly (unknown members refused) or leniently (ignored).
//
// In both modes a known member whose value has the wrong JSON type fails the whole document,
// and a null leaves its field as it was. Member names match exactly or, failing that, without
// regard to case, as Go's decoder matches them. Integers take integer texts only ("1.5" and
// "1e3" fail an int64) and must fit the field.
//
// Writing: boost::json::object keeps insertion order and boost::json::serialize writes members
// in it, so a record whose member order is fixed is written by emplacing its members in that
// order:
//   boost::json::object o;
//   o.emplace("id", r.id);
//   o.emplace("seq", r.seq);
//   std::string text = boost::json::serialize(o);
// Boost writes a double such as 1.0 as "1E0"; documents that are hashed or signed go through
// the canonical writer, not through serialize.
#pragma once

#include <boost/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvarine::base::json {

namespace bj = boost::json;

// Nesting deeper than this is refused while parsing, so hostile input cannot exhaust the stack.
inline constexpr size_t kMaxDepth = 256;

// Exactly one JSON value, white space around it allowed; trailing data is refused. As in Go,
// invalid UTF-8 and unpaired surrogate escapes in strings become U+FFFD.
Result<bj::value> parse(std::string_view text, size_t maxDepth = kMaxDepth);

enum class parseMode { strict, lenient };

// The JSON kind of a value as decoding errors name it: "string", "number", "bool", "array",
// "object" or "null".
std::string_view kindName(const bj::value& v);

// The binders of one record. Each call names a member and where its value goes; decode walks
// the object's members once. The Binder keeps references: use it while the targets live.
//   Status decodePlan(const bj::value& v, Plan& p, Mode m) {
//     return Binder()
//         .str("id", p.id)
//         .integer("version", p.version)
//         .array("items", [&](const bj::value& e, size_t) {
//           Item it;
//           if (auto st = decodeItem(e, it, m); !st) return st;
//           p.items.push_back(std::move(it));
//           return ok();
//         })
//         .decode(v, m);
//   }
class binder {
 public:
  // Receives a member's non-null value; an error fails the document as it is.
  using memberFn = std::function<Status(const bj::value&)>;

  binder& str(std::string_view name, std::string& out);
  binder& str(std::string_view name, std::optional<std::string>& out);
  binder& boolean(std::string_view name, bool& out);
  binder& boolean(std::string_view name, std::optional<bool>& out);
  // An integer text that fits T.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  binder& integer(std::string_view name, T& out) {
    return custom(name, [n = std::string(name), &out](const bj::value& v) -> Status {
      auto r = toInt<T>(v, n);
      if (!r) return std::unexpected(r.error());
      out = *r;
      return ok();
    });
  }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  binder& integer(std::string_view name, std::optional<T>& out) {
    return custom(name, [n = std::string(name), &out](const bj::value& v) -> Status {
      auto r = toInt<T>(v, n);
      if (!r) return std::unexpected(r.error());
      out = *r;
      return ok();
    });
  }
  // Any JSON number.
  binder& number(std::string_view name, double& out);
  // An array of strings; a null element becomes "".
  binder& strings(std::string_view name, std::vector<std::string>& out);
  // The value as it is, for members decoded later or passed on.
  binder& raw(std::string_view name, bj::value& out);
  // A nested object; the callback decodes it (with its own Binder).
  binder& object(std::string_view name, std::function<Status(const bj::object&)> fn);
  // An array; the callback gets each element (objects, or null) with its index.
  binder& array(std::string_view name, std::function<Status(const bj::value& elem, size_t index)> fn);
  binder& custom(std::string_view name, memberFn fn);

  // Decodes v, which must be an object (null leaves everything as it was).
  Status decode(const bj::value& v, parseMode mode) const;
  // parse, then decode.
  Status decode(std::string_view text, parseMode mode) const;

 private:
  struct bindSlot {
    std::string name;
    memberFn fn;
  };
  static Result<int64_t> toSigned(const bj::value& v, std::string_view name, std::string_view type, int64_t min,
                                  int64_t max);
  static Result<uint64_t> toUnsigned(const bj::value& v, std::string_view name, std::string_view type, uint64_t max);
  template <typename T>
  static Result<T> toInt(const bj::value& v, std::string_view name) {
    std::string type = (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      auto r = toSigned(v, name, type, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    } else {
      auto r = toUnsigned(v, name, type, std::numeric_limits<T>::max());
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    }
  }
  const bindSlot* find(std::string_view key) const;
  std::vector<bindSlot> slots_;
};

// "json: cannot unmarshal <kind> into field \"name\" of type <type>".
Error typeError(const bj::value& v, std::string_view name, std::string_view type);

}  // namespace halvarine::base::json
