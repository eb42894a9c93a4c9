/*
 * Decodes, checks and evaluates a tree of conditions over the text fields of a record.
 * decodePredicate builds the nodes from JSON, compile then validates them from the root down and
 * stores the regular expressions, and match walks the finished tree without changing it. Operands
 * may be JSON numbers or texts, so number and text bring them to one form before they are compared
 * with a field.
 */
#include "internal/agent/plan/predicate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/agent/plan/strictjson.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace {

// The root counts as depth 0, so nine levels pass and a tenth is refused.
constexpr int kMaxDepth = 8;

// Go's strconv.ParseFloat over 64 bits: decimal and exponent forms, an optional sign, "inf",
// "infinity" and "nan" in any case; a value out of range does not read.
std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    // The sign is taken off by hand because std::from_chars accepts no leading plus.
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string low = base::asciiLower(body);
  if (low == "inf" || low == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  // An operand "nan" therefore passes compile as a number, yet every ordering against it is false.
  if (low == "nan") return std::nan("");
  // std::from_chars would take a second minus itself, so without this check "+-5" would read as
  // -5.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text must be consumed: "12ms" stops at the m and does not read as 12.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return neg ? -v : v;
}

// An empty text counts as no field at all, so "exists" fails on it and "absent" holds. The view
// handed out points into the record, and is left untouched when the answer is false.
bool present(const fieldRecord& r, std::string_view field, std::string_view* value) {
  auto it = r.find(field);
  if (it == r.end() || it->second.empty()) return false;
  *value = it->second;
  return true;
}

// Compares whole tokens, ignoring case. In "gzip, br" the first token ends at 4, the empty stretch
// between comma and space is skipped, and "br" starts at 6. An empty want, or one containing a
// separator, never matches.
bool hasToken(std::string_view value, std::string_view want) {
  size_t i = 0;
  while (i < value.size()) {
    size_t j = value.find_first_of(" \t,;", i);
    if (j == std::string_view::npos) j = value.size();
    if (j > i && base::equalFold(value.substr(i, j - i), want)) return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

// compile refuses a leaf whose operator is not listed here. A name added here also needs a branch
// in match, or it falls through to the final false.
const std::vector<std::string>& predicateOps() {
  static const std::vector<std::string> ops = {"equals", "not_equals", "in",  "not_in", "regex", "not_regex", "exists",
                                               "absent", "lt",         "lte", "gt",     "gte",   "has_token"};
  return ops;
}

std::optional<double> predicate::number(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64:
      return static_cast<double>(v.get_int64());
    case bj::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case bj::kind::double_:
      return v.get_double();
    case bj::kind::string:
      return parseFloat(std::string_view(v.get_string().data(), v.get_string().size()));
    default:
      return std::nullopt;
  }
}

std::string predicate::text(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: {
      // A JSON number is a 64-bit float here, whatever digits it was written with.
      double d = v.is_double()  ? v.get_double()
                 : v.is_int64() ? static_cast<double>(v.get_int64())
                                : static_cast<double>(v.get_uint64());
      // Fixed notation spells out every place, so 1e300 needs 301 characters. Both 200 and 200.0
      // print as "200", which equals a field "200" but not a field "200.0".
      char buf[512];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (ec != std::errc()) return base::goFloat(d);
      return std::string(buf, end);
    }
    case bj::kind::string:
      return std::string(v.get_string().data(), v.get_string().size());
    case bj::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case bj::kind::null:
      return "<nil>";
    default:
      return bj::serialize(v);
  }
}

base::Status predicate::compile(int depth) {
  if (depth > kMaxDepth) return base::fail(fmt::format("nested deeper than {}", kMaxDepth));
  if (op == "all" || op == "any" || op == "not") {
    // Without operands, "all" would hold for every record and "any" for none, so empty lists are
    // refused.
    bool ok = op == "not" ? of.size() == 1 : !of.empty();
    if (!ok) return base::fail(fmt::format("{} needs {}", op, op == "not" ? "one operand" : "operands"));
    for (auto& p : of) {
      if (auto st = p.compile(depth + 1); !st) return st;
    }
    return base::ok();
  }
  const auto& ops = predicateOps();
  if (std::find(ops.begin(), ops.end(), op) == ops.end()) {
    return base::fail(fmt::format("unknown op {}", base::goQuote(op)));
  }
  if (field.empty()) return base::fail(fmt::format("{} without a field", op));
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    if (!value || !number(*value)) return base::fail(fmt::format("{} value must be a number", op));
  } else if (op == "in" || op == "not_in") {
    if (values.empty()) return base::fail(fmt::format("{} without values", op));
  } else if (op == "regex" || op == "not_regex") {
    if (!value || !value->is_string()) return base::fail(fmt::format("{} value must be a string", op));
    RE2::Options o;
    o.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(std::string(value->get_string()), o);
    // RE2 reports a bad pattern through ok() rather than by throwing; re is set only once the
    // pattern has passed.
    if (!compiled->ok()) return base::fail(compiled->error());
    re = std::move(compiled);
  } else if (op == "equals" || op == "not_equals" || op == "has_token") {
    if (!value) return base::fail(fmt::format("{} without a value", op));
  }
  return base::ok();
}

// On a missing field the negated operators hold, while the positive ones and the orderings fail.
// So "not" around "gt" is not the same as "lte": for a field "-" and the operand 500, both
// orderings are false and the "not" is true.
bool predicate::match(const fieldRecord& r) const {
  if (op == "all") {
    return std::all_of(of.begin(), of.end(), [&](const predicate& p) { return p.match(r); });
  }
  if (op == "any") {
    return std::any_of(of.begin(), of.end(), [&](const predicate& p) { return p.match(r); });
  }
  if (op == "not") return of.size() == 1 && !of[0].match(r);
  std::string_view v;
  bool has = present(r, field, &v);
  if (op == "exists") return has;
  if (op == "absent") return !has;
  if (op == "equals") return has && value && base::equalFold(v, text(*value));
  if (op == "not_equals") return !has || !value || !base::equalFold(v, text(*value));
  auto inValues = [&] {
    return std::any_of(values.begin(), values.end(), [&](const bj::value& x) { return base::equalFold(v, text(x)); });
  };
  if (op == "in") return has && inValues();
  if (op == "not_in") return !has || !inValues();
  // The pattern may match anywhere in the field, so "adm" finds "/admin" unless it is anchored.
  // Unlike "equals", case counts unless the pattern says otherwise.
  if (op == "regex") return has && re && RE2::PartialMatch(v, *re);
  if (op == "not_regex") return !has || !re || !RE2::PartialMatch(v, *re);
  if (op == "has_token") return has && value && hasToken(v, text(*value));
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    if (!has || !value) return false;
    auto x = parseFloat(v);
    auto y = number(*value);
    if (!x || !y) return false;
    if (op == "gt") return *x > *y;
    if (op == "gte") return *x >= *y;
    if (op == "lt") return *x < *y;
    return *x <= *y;
  }
  return false;
}

// Lists are appended to, so p should be a fresh node. On failure it may be left partly filled.
base::Status decodePredicate(const bj::value& v, predicate& p, bool strict) {
  return exactBinder()
      .str("field", p.field)
      .str("op", p.op)
      .custom("value",
              [&p](const bj::value& x) {
                p.value = x;
                return base::ok();
              })
      .list("values",
            [&p](const bj::value& x) {
              p.values.push_back(x);
              return base::ok();
            })
      .list("of",
            [&p, strict](const bj::value& x) {
              // The child is decoded apart and joins the list only when its whole subtree has
              // decoded; the strict setting passes down unchanged.
              predicate child;
              if (auto st = decodePredicate(x, child, strict); !st) return st;
              p.of.push_back(std::move(child));
              return base::ok();
            })
      .decode(v, strict ? base::json::parseMode::strict : base::json::parseMode::lenient);
}

}  // namespace halvarine::agent
