// Strict decoding of the documents whose every member must be known (the sensor plan and its
// items, the built-in probe catalog): one JSON value, nothing but white space after it, and member
// names matched exactly, so that a member in another letter case is an unknown member.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace halvarine::agent {

namespace bj = boost::json;

// Parses exactly one JSON value and hands it to decode. Data after the value other than white
// space gives "trailing data after the JSON value"; other errors are the JSON reader's own.
base::Status strictJSON(std::string_view data, const std::function<base::Status(const bj::value&)>& decode);

// The binders of one record, like base::json::Binder, with member names matched exactly: in
// strict mode a member that is not bound by its exact name is refused, in lenient mode it is
// passed over.
class exactBinder {
 public:
  exactBinder& str(std::string_view name, std::string& out) {
    names_.emplace_back(name);
    b_.str(name, out);
    return *this;
  }
  exactBinder& boolean(std::string_view name, bool& out) {
    names_.emplace_back(name);
    b_.boolean(name, out);
    return *this;
  }
  template <typename T>
  exactBinder& integer(std::string_view name, T& out) {
    names_.emplace_back(name);
    b_.integer(name, out);
    return *this;
  }
  exactBinder& strings(std::string_view name, std::vector<std::string>& out) {
    names_.emplace_back(name);
    b_.strings(name, out);
    return *this;
  }
  exactBinder& raw(std::string_view name, bj::value& out) {
    names_.emplace_back(name);
    b_.raw(name, out);
    return *this;
  }
  exactBinder& custom(std::string_view name, base::json::binder::memberFn fn) {
    names_.emplace_back(name);
    b_.custom(name, std::move(fn));
    return *this;
  }
  // A nested object (a null leaves it as it was; any other kind fails).
  exactBinder& object(std::string_view name, std::function<base::Status(const bj::value&)> fn);
  // A list whose elements the callback decodes in turn.
  exactBinder& list(std::string_view name, std::function<base::Status(const bj::value& elem)> fn);

  base::Status decode(const bj::value& v, base::json::parseMode mode) const;

 private:
  std::vector<std::string> names_;
  base::json::binder b_;
};

}  // namespace halvarine::agent
