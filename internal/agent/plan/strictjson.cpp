/*
 * Parses one whole JSON document for a callback, and binds the members of a record by exact name.
 * The binding calls put each name in names_ and its target in the inner binder; decode then checks
 * the document's members against names_ before the inner binder sees them. Bind every member
 * first, then call decode.
 */
#include "internal/agent/plan/strictjson.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"

namespace halvarine::agent {

base::Status strictJSON(std::string_view data, const std::function<base::Status(const bj::value&)>& decode) {
  auto v = base::json::parse(data);
  if (!v) {
    // Tell a second value after a whole first one apart from a broken document.
    bj::parse_options opt;
    opt.max_depth = base::json::kMaxDepth;
    // Reached once the full parse has failed, just to choose the message. For {} x the parser is
    // done with x left over, which gives the trailing data error; for {"a": it is not done, so the
    // first parse's error stands.
    bj::stream_parser p({}, opt);
    boost::system::error_code ec;
    size_t used = p.write_some(data.data(), data.size(), ec);
    if (!ec && p.done() && used < data.size()) {
      auto rest = data.substr(used);
      if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        return base::fail("trailing data after the JSON value");
      }
    }
    return std::unexpected(v.error());
  }
  return decode(*v);
}

exactBinder& exactBinder::object(std::string_view name, std::function<base::Status(const bj::value&)> fn) {
  // Without its entry here a bound member would be refused in strict mode and dropped in lenient
  // mode.
  names_.emplace_back(name);
  b_.custom(name, [n = std::string(name), fn = std::move(fn)](const bj::value& v) -> base::Status {
    if (!v.is_object()) return base::fail(base::json::typeError(v, n, "object"));
    return fn(v);
  });
  return *this;
}

exactBinder& exactBinder::list(std::string_view name, std::function<base::Status(const bj::value& elem)> fn) {
  names_.emplace_back(name);
  b_.custom(name, [n = std::string(name), fn = std::move(fn)](const bj::value& v) -> base::Status {
    if (!v.is_array()) return base::fail(base::json::typeError(v, n, "array"));
    for (const auto& e : v.get_array()) {
      // The first failing element ends the list; whatever fn stored for earlier elements stays.
      if (auto st = fn(e); !st) return st;
    }
    return base::ok();
  });
  return *this;
}

base::Status exactBinder::decode(const bj::value& v, base::json::parseMode mode) const {
  if (!v.is_object()) return b_.decode(v, mode);
  const auto& o = v.get_object();
  auto known = [&](std::string_view key) { return std::find(names_.begin(), names_.end(), key) != names_.end(); };
  bool all = true;
  for (const auto& m : o) {
    std::string_view key(m.key().data(), m.key().size());
    if (known(key)) continue;
    if (mode == base::json::parseMode::strict)
      return base::fail(fmt::format("json: unknown field {}", base::goQuote(key)));
    all = false;
  }
  // With nothing to filter out, the value goes on without a copy.
  if (all) return b_.decode(v, mode);
  // Lenient: only the members named exactly reach the binders.
  bj::object kept;
  for (const auto& m : o) {
    if (known(std::string_view(m.key().data(), m.key().size()))) kept.emplace(m.key(), m.value());
  }
  return b_.decode(bj::value(std::move(kept)), mode);
}

}  // namespace halvarine::agent
