/*
 * Decodes the sensor plan's JSON and judges whether the plan as a whole can be used. parsePlan
 * works in two stages: the outer members are bound first, where an error fails the entire plan,
 * and then the items are decoded one by one, where an error costs just that item and leaves a
 * rejection. Optional parts are decoded into a local value and moved in on success, so a part that
 * is present was decoded completely. planReason then checks the decoded plan against the node,
 * while readPlanVersion gets the version from a body without building a document, even when the
 * body is cut short.
 */
#include "internal/agent/plan/plan.h"

#include <fmt/format.h>

#include <charconv>

#include <boost/json/basic_parser_impl.hpp>

#include "internal/agent/plan/paths.h"
#include "internal/agent/plan/strictjson.h"
#include "internal/agent/spool/observation.h"

namespace halvarine::agent {

namespace {

using base::json::parseMode;

constexpr std::string_view kReplacementChar = "\xef\xbf\xbd";  // U+FFFD

// Follows the parse just far enough to see the top-level "version".
struct versionHandler {
  // The parser requires these four limits of its handler; the largest size_t leaves sizes
  // unbounded here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::system::error_code;
  // 1 inside the top-level object. In [{"version":3}] the key stands at depth 2 and is ignored.
  int depth = 0;
  bool atVersion = false;  // the next value is that of the top-level "version"
  // Collects a key that the parser delivers in several pieces.
  std::string key;
  // Stays 0 until an integer version is seen. A repeated "version" overwrites the earlier one,
  // with 0 if its value is no int64.
  int64_t version = 0;

  // Values of every type come through here, containers at their opening, so the flag lasts for
  // exactly one value. Returning true lets the parse go on.
  bool value(std::optional<int64_t> v = std::nullopt) {
    if (atVersion) version = v.value_or(0);
    atVersion = false;
    return true;
  }
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) {
    // Clears the flag before the members arrive: with "version":{"a":5} the version is 0 and the 5
    // is not taken for it.
    value();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ec&) {
    --depth;
    return true;
  }
  bool on_array_begin(ec&) {
    value();
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, ec&) {
    --depth;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, ec&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, ec&) {
    if (depth == 1) {
      // This is the key's last piece, or the whole of it, so the comparison has to wait until
      // here. The buffer is then emptied for the next key.
      key.append(s.data(), s.size());
      atVersion = key == "version";
      key.clear();
    }
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, ec&) { return true; }
  bool on_string(bj::string_view, std::size_t, ec&) { return value(); }
  bool on_number_part(bj::string_view, ec&) { return true; }
  bool on_int64(int64_t v, bj::string_view, ec&) { return value(v); }
  // Reached by integers too large for int64, which count as no version.
  bool on_uint64(uint64_t, bj::string_view, ec&) { return value(); }
  // A number written with a fraction or exponent, such as 3.0, lands here and counts as 0 too.
  bool on_double(double, bj::string_view, ec&) { return value(); }
  bool on_bool(bool, ec&) { return value(); }
  bool on_null(ec&) { return value(); }
  bool on_comment_part(bj::string_view, ec&) { return true; }
  bool on_comment(bj::string_view, ec&) { return true; }
};

parseMode modeOf(bool strict) { return strict ? parseMode::strict : parseMode::lenient; }

// A null element becomes 0, so [1,null,3] gives 1, 0, 3. Any other element that is no int64 fails
// the list, and the numbers before it stay in out, so a caller must drop the target on failure.
base::Status decodeInts(const bj::value& v, std::string_view name, std::vector<int64_t>& out) {
  if (!v.is_array()) return base::fail(base::json::typeError(v, name, "[]int"));
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      out.push_back(0);
    } else if (e.is_int64()) {
      out.push_back(e.get_int64());
    } else {
      return base::fail(base::json::typeError(e, name, "int"));
    }
  }
  return base::ok();
}

// Binds straight into s, which may be partly filled when an error comes back; decodeItem therefore
// passes a local and discards it on failure. The mode is handed on to the nested objects, so that
// strictness holds at every level bound here.
base::Status decodeSource(const bj::value& v, planSource& s, bool strict) {
  parseMode m = modeOf(strict);
  return exactBinder()
      .str("kind", s.kind)
      .strings("paths", s.paths)
      .str("read", s.read)
      .boolean("recursive", s.recursive)
      .boolean("list", s.list)
      .str("after", s.after)
      .strings("exclude", s.exclude)
      .object("limits",
              [&s, m](const bj::value& x) {
                return exactBinder()
                    .integer("max_file_bytes", s.limits.max_file_bytes)
                    .integer("max_files", s.limits.max_files)
                    .decode(x, m);
              })
      .object("privacy",
              [&s, m](const bj::value& x) {
                return exactBinder()
                    .boolean("secret_file", s.privacy.secret_file)
                    .strings("extra_masks", s.privacy.extra_masks)
                    .decode(x, m);
              })
      .str("format", s.format)
      .str("log_syntax", s.log_syntax)
      .str("log_format", s.log_format)
      .str("time_format", s.time_format)
      .str("query", s.query)
      .str("probe_id", s.probe_id)
      .object("params",
              [&s](const bj::value& x) {
                // Kept as raw JSON: the names and types inside params are not checked at this
                // point, whatever the mode.
                s.params = x.get_object();
                return base::ok();
              })
      .str("process_path", s.process_path)
      .object("ldap",
              [&s, m](const bj::value& x) {
                // Moved into the source on success alone, so a set ldap means that the whole
                // object was decoded. An object without members still sets it, with the defaults
                // of planLDAP.
                planLDAP l;
                auto st = exactBinder()
                              .str("base", l.base)
                              .str("scope", l.scope)
                              .str("filter", l.filter)
                              .strings("attributes", l.attributes)
                              .integer("max_entries", l.max_entries)
                              .boolean("decode_sd", l.decode_sd)
                              .decode(x, m);
                if (st) s.ldap = std::move(l);
                return st;
              })
      .strings("keys", s.keys)
      .strings("values", s.values)
      .str("channel", s.channel)
      .custom("event_ids", [&s](const bj::value& x) { return decodeInts(x, "event_ids", s.event_ids); })
      .strings("providers", s.providers)
      .strings("units", s.units)
      .strings("identifiers", s.identifiers)
      .custom("priority_max",
              [&s](const bj::value& x) -> base::Status {
                // A number such as 3.0, or one beyond int64, is refused here rather than rounded
                // or cut.
                if (!x.is_int64()) return base::fail(base::json::typeError(x, "priority_max", "int"));
                s.priority_max = x.get_int64();
                return base::ok();
              })
      .str("transport", s.transport)
      .str("pattern", s.pattern)
      .integer("max_lines", s.max_lines)
      .boolean("presence_only", s.presence_only)
      .integer("port", s.port)
      .str("protocol", s.protocol)
      .str("http_path", s.http_path)
      .str("sni", s.sni)
      .str("address", s.address)
      .boolean("body", s.body)
      .str("sample", s.sample)
      .str("socket", s.socket)
      .decode(v, m);
}

// decodePredicate takes the strict flag itself while the binders take the mode made from it; both
// must come from the same flag, or parts of one filter would be read under different rules.
base::Status decodeFilter(const bj::value& v, planFilter& f, bool strict) {
  parseMode m = modeOf(strict);
  return exactBinder()
      .str("regex", f.regex)
      .object("where",
              [&f, strict](const bj::value& x) {
                predicate p;
                auto st = decodePredicate(x, p, strict);
                if (st) f.where = std::move(p);
                return st;
              })
      .list("count",
            [&f, m](const bj::value& x) {
              // Called once for each element. A counter that fails to decode is not appended, and
              // its error ends the filter.
              planCount c;
              auto st = exactBinder().str("name", c.name).str("regex", c.regex).str("by", c.by).decode(x, m);
              if (st) f.count.push_back(std::move(c));
              return st;
            })
      .decode(v, m);
}

}  // namespace

// Decodes a single item, nested parts included, and stops with an error at what does not fit. The
// item may then be partly filled, which is why parsePlan goes back to the raw JSON for the id and
// publisher of a refused item. Whether a decoded item is permitted is not decided here.
base::Status decodeItem(const bj::value& v, planItem& it, bool strict) {
  parseMode m = modeOf(strict);
  if (!v.is_object()) {
    return base::fail(
        fmt::format("json: cannot unmarshal {} into Go value of type agent.planItem", base::json::kindName(v)));
  }
  return exactBinder()
      .str("id", it.id)
      .str("publisher", it.publisher)
      .str("pack", it.pack)
      .integer("pack_version", it.pack_version)
      .str("watch_point", it.watch_point)
      .str("instance_key", it.instance_key)
      .str("kind", it.kind)
      .str("source_ref", it.source_ref)
      .object("source",
              [&it, strict](const bj::value& x) {
                // An item whose source is absent keeps it unset, which paths() and extraMasks()
                // test for before they read it.
                planSource s;
                auto st = decodeSource(x, s, strict);
                if (st) it.source = std::move(s);
                return st;
              })
      .object("schedule",
              [&it, m](const bj::value& x) {
                return exactBinder()
                    .integer("interval_s", it.schedule.interval_s)
                    .boolean("on_change", it.schedule.on_change)
                    .decode(x, m);
              })
      .str("principal", it.principal)
      .strings("operations", it.operations)
      .custom("hash_max_bytes",
              [&it](const bj::value& x) -> base::Status {
                if (!x.is_int64()) return base::fail(base::json::typeError(x, "hash_max_bytes", "int64"));
                it.hash_max_bytes = x.get_int64();
                return base::ok();
              })
      .strings("actions", it.actions)
      .object("filter",
              [&it, strict](const bj::value& x) {
                // As with the source, a filter is either complete or unset, so later code can test
                // for its presence alone.
                planFilter f;
                auto st = decodeFilter(x, f, strict);
                if (st) it.filter = std::move(f);
                return st;
              })
      .integer("max_records", it.max_records)
      .boolean("summary", it.summary)
      .str("template", it.template_)
      .object("included_from",
              [&it, m](const bj::value& x) {
                includedFrom f;
                auto st = exactBinder().str("item", f.item).integer("depth", f.depth).decode(x, m);
                if (st) it.included_from = std::move(f);
                return st;
              })
      .strings("read_with", it.read_with)
      .object("quota",
              [&it, m](const bj::value& x) {
                // An unset quota differs from one with default numbers: the object has to be
                // present in the plan for it to be set.
                itemQuota q;
                auto st = exactBinder()
                              .integer("records_per_min", q.records_per_min)
                              .integer("bytes_per_day", q.bytes_per_day)
                              .decode(x, m);
                if (st) it.quota = q;
                return st;
              })
      .decode(v, m);
}

// The decoded number is kept as the plan gave it; the shortest interval is applied when the value
// is asked for, not while decoding.
base::duration planSchedule::interval() const { return base::clampedSeconds(interval_s, kShortestIntervalS); }

std::vector<std::string> planItem::extraMasks() const {
  if (!source) return {};
  return source->privacy.extra_masks;
}

std::vector<std::string> planItem::paths() const {
  if (!source) return {};
  std::vector<std::string> out;
  out.reserve(source->paths.size());
  // Expanded at each call, so a changed environment shows in the next one. The source keeps the
  // references as written, and order and count stay those of the plan.
  for (const auto& p : source->paths) out.push_back(expandEnv(p));
  return out;
}

// The item and reason code are written even when empty; publisher and detail are left out instead
// of being sent as empty strings.
bj::object rejectionJSON(const planRejection& r) {
  bj::object o;
  o.emplace("item", r.item);
  if (!r.publisher.empty()) o.emplace("publisher", r.publisher);
  o.emplace("reason_code", r.reason_code);
  if (!r.detail.empty()) o.emplace("detail", r.detail);
  return o;
}

// Of three items with one malformed, the result holds two items and one rejection. An error in the
// outer members, or a body that is no valid JSON, returns the error alone, and what was filled so
// far is dropped.
base::Result<parsedPlan> parsePlan(std::string_view body) {
  parsedPlan out;
  sensorPlan& p = out.plan;
  // The items stay in the parsed document until each is decoded on its own.
  std::vector<const bj::value*> raw;
  auto decodeItems = [&] {
    // Set before the limit is tested, since beyond kMostPlanItems nothing is decoded and no error
    // is raised: items and rejections are both empty, and this count is what tells such a plan
    // from an empty one.
    out.itemsGiven = raw.size();
    if (raw.size() > kMostPlanItems) return;
    for (size_t i = 0; i < raw.size(); ++i) {
      planItem it;
      auto ist = decodeItem(*raw[i], it, true);
      // The reader turns bytes that are no UTF-8 into U+FFFD: such an id names no item of the
      // centre's, and two of them would be one.
      bool badID = ist && it.id.find(kReplacementChar) != std::string::npos;
      if (ist && !badID) {
        p.items.push_back(std::move(it));
        continue;
      }
      planRejection r;
      if (badID) {
        // The position counts from 0, so the third item is "#2". The decoded id cannot be used as
        // a name here, but the publisher can, because the decode itself succeeded.
        r.item = "#" + std::to_string(i);
        r.publisher = it.publisher;
        r.reason_code = "invalid_value";
        r.detail = "item id is not valid UTF-8";
        out.rejections.push_back(std::move(r));
        continue;
      }
      // The decode may have stopped before it reached these members, so they are looked up in the
      // raw object, and only strings are taken. An element that is no object, or has no usable id,
      // is named by its position below.
      if (raw[i]->is_object()) {
        const auto& o = raw[i]->get_object();
        if (auto* id = o.if_contains("id"); id && id->is_string()) r.item = std::string(id->get_string());
        if (auto* pub = o.if_contains("publisher"); pub && pub->is_string()) {
          r.publisher = std::string(pub->get_string());
        }
      }
      if (r.item.empty()) r.item = "#" + std::to_string(i);
      r.reason_code = "invalid_value";
      r.detail = ist.error().text();
      out.rejections.push_back(std::move(r));
    }
  };
  auto st = strictJSON(body, [&](const bj::value& v) -> base::Status {
    if (!v.is_object()) {
      return base::fail(
          fmt::format("json: cannot unmarshal {} into Go value of type agent.sensorPlan", base::json::kindName(v)));
    }
    auto st = exactBinder()
                  .str("schema", p.schema)
                  .str("node_key", p.node_key)
                  .str("tenant_id", p.tenant_id)
                  .integer("version", p.version)
                  .str("generated_at", p.generated_at)
                  .object("grant_versions",
                          [&p](const bj::value& x) -> base::Status {
                            for (const auto& m : x.get_object()) {
                              // A null member is skipped and leaves no entry, so it reads the same
                              // as a publisher that was not listed.
                              if (m.value().is_null()) continue;
                              if (!m.value().is_int64())
                                return base::fail(base::json::typeError(m.value(), "grant_versions", "int"));
                              p.grant_versions[std::string(m.key())] = m.value().get_int64();
                            }
                            return base::ok();
                          })
                  .str("mask_policy_min", p.mask_policy_min)
                  .list("items",
                        [&raw](const bj::value& x) {
                          // Only the address is kept, which avoids a copy; it points into the
                          // parsed document and is good just as long as that document.
                          raw.push_back(&x);
                          return base::ok();
                        })
                  .object("mask_rules",
                          [&p](const bj::value& x) {
                            maskRulesRef r;
                            auto st = exactBinder()
                                          .integer("version", r.version)
                                          .str("sha256", r.sha256)
                                          .decode(x, base::json::parseMode::strict);
                            if (st) p.mask_rules = std::move(r);
                            return st;
                          })
                  .decode(v, base::json::parseMode::strict);
    if (!st) return st;
    // Has to run inside this callback, while the document that raw points into is alive, and after
    // the outer members were accepted, so that a plan refused as a whole costs no item decoding.
    decodeItems();
    return base::ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// With cut set, the body is the beginning of a longer one and its end is no error:
// {"version":7,"items":[ gives 7, but 0 when the same text is passed as whole. A number that the
// cut runs through is not reported by the parser, so a part of its digits is never taken for the
// version.
int64_t readPlanVersion(std::string_view body, bool cut) {
  bj::parse_options opt;
  opt.max_depth = base::json::kMaxDepth;
  bj::basic_parser<versionHandler> p(opt);
  boost::system::error_code ec;
  size_t used = p.write_some(cut, body.data(), body.size(), ec);
  // In a cut body the version read before the error still counts; a whole body must parse to its
  // end.
  if (ec) return cut ? p.handler().version : 0;
  // A whole document: nothing but white space after it.
  if (!cut && body.substr(used).find_first_not_of(" \t\r\n") != std::string_view::npos) return 0;
  return p.handler().version;
}

// "kyv-mask@6" gives 6. Another prefix, missing digits, text after the digits ("kyv-mask@6x") or a
// number too large for int64 gives 0.
int64_t policyNumber(std::string_view policy) {
  size_t at = policy.rfind('@');
  if (at == std::string_view::npos || !policy.starts_with("kyv-mask@")) return 0;
  std::string_view digits = policy.substr(at + 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return n;
}

// Answers the reason code and detail of the first check that fails, or two empty strings when all
// pass, so the order decides what is reported for a plan with several faults. The schema comes
// first because the other members have their meaning under that schema.
std::pair<std::string, std::string> planReason(const sensorPlan& p, std::string_view nodeKey, std::string_view tenant) {
  if (p.schema != kPlanSchema) return {"invalid_value", "schema " + p.schema};
  if (p.version <= 0) return {"invalid_value", "plan version missing"};
  if (p.node_key != nodeKey) return {"invalid_value", "plan addressed to another node"};
  // An empty tenant from the caller switches this check off.
  if (!tenant.empty() && p.tenant_id != tenant) return {"tenant_mismatch", "plan tenant " + p.tenant_id};
  // Presence alone is asked for; the catalog's version and digest are not looked at here.
  if (!p.mask_rules) return {"mask_rules_invalid", "plan names no mask catalog"};
  // Compared as numbers, since as text "10" would sort before "9". A minimum equal to the agent's
  // own policy passes, and a plan that states none is not held to one.
  if (!p.mask_policy_min.empty() && policyNumber(p.mask_policy_min) > policyNumber(kMaskPolicy)) {
    return {"unsupported_version",
            "mask policy " + p.mask_policy_min + " needed, agent has " + std::string(kMaskPolicy)};
  }
  return {};
}

}  // namespace halvarine::agent
