/*
 * Turns a JSON catalog document into a map of probes by id, and decides whether a plan item's
 * probe and parameter values may be used. parseProbes decodes the document strictly and compiles
 * its patterns, so matching at admission needs no compile step. probeReason looks the probe up,
 * rewrites the plan's path values in place and then hands each value to probeParam::check, which
 * sends filter texts on to checkLDAPFilter. The first refusal ends the work, so the order of the
 * checks decides which message comes back.
 */
#include "internal/agent/probes/catalog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "internal/agent/plan/admit.h"
#include "internal/agent/plan/paths.h"
#include "internal/agent/plan/strictjson.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace {

using base::json::parseMode;
constexpr std::string_view kCatalogSchema = "kyv.probe-catalog.v1";
// Depth counts from 0 for the outermost filter, so an item inside 16 and/or/not levels still
// passes and one inside 17 is refused.
constexpr int kLDAPDepth = 16;

struct catalogDoc {
  std::string schema;
  int64_t version = 0;
  std::vector<probeDef> probes;
};

// Binds the document's members only; re stays null here and is filled by parseProbes once the
// whole document has been decoded. A member absent from the document keeps its default, while an
// unknown one fails the decode.
base::Status decodeParam(const bj::value& v, probeParam& p) {
  return exactBinder()
      .str("type", p.type)
      .strings("values", p.values)
      .str("pattern", p.pattern)
      .integer("max_len", p.max_len)
      .str("grammar", p.grammar)
      .boolean("required", p.required)
      .decode(v, parseMode::strict);
}

// The value must already be an object, since get_object does not check the kind. An entry that is
// not a string fails the whole map.
base::Status decodeStringMap(const bj::value& v, std::map<std::string, std::string, std::less<>>& out) {
  for (const auto& m : v.get_object()) {
    if (!m.value().is_string()) return base::fail(fmt::format("version_strings.{}: not a string", m.key()));
    out[std::string(m.key())] = std::string(m.value().get_string());
  }
  return base::ok();
}

base::Status decodeProbe(const bj::value& v, probeDef& d) {
  return exactBinder()
      .str("probe_id", d.probe_id)
      .strings("platform", d.platform)
      .str("exe", d.exe)
      .strings("argv", d.argv)
      .object("params",
              [&d](const bj::value& x) -> base::Status {
                for (const auto& m : x.get_object()) {
                  probeParam p;
                  if (!m.value().is_object()) return base::fail(fmt::format("params.{}: not an object", m.key()));
                  if (auto st = decodeParam(m.value(), p); !st) return st;
                  d.params[std::string(m.key())] = std::move(p);
                }
                return base::ok();
              })
      .object("output",
              [&d](const bj::value& x) {
                probeOutput& o = d.output;
                return exactBinder()
                    .integer("max_bytes", o.max_bytes)
                    .integer("timeout_ms", o.timeout_ms)
                    .strings("streams", o.streams)
                    .str("format", o.format)
                    .list("ok_exit",
                          [&o](const bj::value& e) -> base::Status {
                            // A fraction or a number beyond int64 is refused here rather than
                            // rounded into some other exit code.
                            if (!e.is_int64()) return base::fail(base::json::typeError(e, "ok_exit", "int64"));
                            o.ok_exit.push_back(e.get_int64());
                            return base::ok();
                          })
                    .decode(x, parseMode::strict);
              })
      .str("review", d.review)
      .object("version_strings", [&d](const bj::value& x) { return decodeStringMap(x, d.version_strings); })
      .decode(v, parseMode::strict);
}

// Answers null and fills err when the pattern does not compile; err is left alone on success. The
// shared pointer lets definitions be copied although RE2 itself cannot be.
std::shared_ptr<const RE2> compile(const std::string& pattern, std::string& err) {
  RE2::Options o;
  // The error travels back in err, so RE2 must not print it to the log as well.
  o.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, o);
  if (!re->ok()) {
    err = re->error();
    return nullptr;
  }
  return re;
}

// The attribute description and operator of an item, at the start of the text after "(".
const RE2& ldapItemPattern() {
  // Reads from the left: a name or dotted number, options, ":dn", a matching rule, then the
  // operator. "cn;lang-en:dn:=x" matches up to and including ":=", leaving "x" as the value. The
  // name is mandatory, so ":dn:2.4.6.8.10:=Dino" fails, and "cn<a" fails because "<" needs its
  // "=".
  static const RE2 re(
      "^(?:[A-Za-z][A-Za-z0-9-]*|[0-9]+(?:\\.[0-9]+)+)(?:;[A-Za-z0-9-]+)*(?::dn)?"
      "(?::(?:[A-Za-z][A-Za-z0-9-]*|[0-9]+(?:\\.[0-9]+)+))?(?::?=|~=|>=|<=)");
  return re;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A quoted single character, as the messages name a byte: '('.
std::string quoteChar(char c) {
  if (c == '\0') return "'\\x00'";
  return fmt::format("'{}'", c);
}

}  // namespace

base::Result<probeCatalog> parseProbes(std::string_view document) {
  catalogDoc doc;
  auto st = strictJSON(document, [&doc](const bj::value& v) {
    return exactBinder()
        .str("schema", doc.schema)
        .integer("version", doc.version)
        .list("probes",
              [&doc](const bj::value& e) -> base::Status {
                if (!e.is_object()) return base::fail("probes: an element is not an object");
                probeDef d;
                if (auto s = decodeProbe(e, d); !s) return s;
                doc.probes.push_back(std::move(d));
                return base::ok();
              })
        .decode(v, parseMode::strict);
  });
  // A decode failure and a wrong schema share one message. A readable document of another schema
  // shows "<nil>" in the place of the decode error.
  if (!st || doc.schema != kCatalogSchema) {
    return base::fail(fmt::format("probe catalog: schema {}: {}", base::goQuote(doc.schema),
                                  st ? std::string("<nil>") : st.error().text()));
  }
  probeCatalog out;
  for (auto& d : doc.probes) {
    for (auto& [name, p] : d.params) {
      if (!p.pattern.empty()) {
        std::string err;
        p.re = compile(p.pattern, err);
        if (!p.re) return base::fail(fmt::format("probe catalog: {} parameter {}: {}", d.probe_id, name, err));
      }
      // Refused at parse time because check compares the grammar with "ldap_filter" alone: any
      // other name would pass there without a grammar being applied.
      if (!p.grammar.empty() && p.grammar != "ldap_filter") {
        return base::fail("probe catalog: unknown grammar " + p.grammar);
      }
    }
    for (const auto& [name, expr] : d.version_strings) {
      // The test is on the text itself: "nginx/[0-9]+$" is refused for its missing "^" before it
      // is compiled.
      if (!expr.starts_with('^') || !expr.ends_with('$')) {
        return base::fail("probe catalog: version string " + name + " is not anchored");
      }
      std::string err;
      auto re = compile(expr, err);
      if (!re) return base::fail(fmt::format("probe catalog: version string {}: {}", name, err));
      d.versionRE[name] = std::move(re);
    }
    // Each value a plan may choose for version_string needs a compiled pattern under the same
    // name. With values v and w but a pattern for v alone, the catalog is refused here instead of
    // failing on a later lookup of w.
    if (auto vs = d.params.find("version_string"); vs != d.params.end()) {
      for (const auto& value : vs->second.values) {
        if (!d.versionRE.contains(value)) {
          return base::fail("probe catalog: " + d.probe_id + " version_string " + value + " has no pattern");
        }
      }
    }
    std::string id = d.probe_id;
    // Assignment, unlike emplace, lets a later probe with the same id take the place of the
    // earlier one.
    out[id] = std::move(d);
  }
  return out;
}

probeCatalog mustProbes(std::string_view document) {
  auto c = parseProbes(document);
  if (!c) {
    // A broken compiled-in catalog is a broken build: nothing of the agent may start on it.
    std::fprintf(stderr, "%s\n", c.error().text().c_str());
    // abort does not promise to flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*c);
}

const probeCatalog& probesByID() {
  // The language runs this initialisation once even when several threads arrive together; later
  // calls share the same object.
  static const probeCatalog catalog = mustProbes(builtinProbeCatalog());
  return catalog;
}

bool readerInBuild(std::string_view exe) {
  return exe != "redis_info" && exe != "linux_cri" && exe != "linux_firewall";
}

// Works on the plan's own values, so what is checked afterwards is also what stays in the source.
// Unknown names and values that are not strings are passed over here and get their refusal from
// probeReason.
void normalizeProbePaths(const probeDef& probe, planSource& source) {
  for (auto& m : source.params) {
    auto p = probe.params.find(std::string_view(m.key().data(), m.key().size()));
    if (p == probe.params.end() || p->second.type != "path" || !m.value().is_string()) continue;
    // Expansion comes before the slashes are turned, so forward slashes that a variable brings in
    // are turned too.
    std::string v = expandEnv(std::string_view(m.value().get_string()));
    std::replace(v.begin(), v.end(), '/', '\\');
    m.value() = bj::string(v);
  }
}

// Checks run from kind to content: JSON kind, control characters, length, the rule of the type,
// then pattern and grammar. Booleans and integers return early, so max_len, pattern and grammar
// have no effect on them.
probeRefusal probeParam::check(const bj::value& v, const grant::Grant* g) const {
  const std::string invalid = "invalid_value";
  if (type == "boolean") {
    if (!v.is_bool()) return {invalid, "not a boolean"};
    return {};
  }
  if (type == "integer") {
    // The parser gives uint64 for whole numbers above INT64_MAX, so 18446744073709551615 is
    // refused here.
    bool whole = v.is_int64() || (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX));
    if (v.is_double()) {
      double d = v.get_double();
      // The range test must come before the cast, because converting a double outside int64 is
      // undefined. The upper bound is strict since 2^63 itself does not fit. 3.0 survives the
      // round trip and passes; 3.5 becomes 3 and is refused.
      whole = std::isfinite(d) && d >= -9.223372036854775808e18 && d < 9.223372036854775808e18 &&
              static_cast<double>(static_cast<int64_t>(d)) == d;
    }
    if (!whole) return {invalid, "not an integer"};
    return {};
  }
  if (!v.is_string()) return {invalid, "not a string"};
  std::string_view s(v.get_string().data(), v.get_string().size());
  // The explicit length 3 is needed: the set starts with a NUL, and without it the view would be
  // empty and find nothing.
  if (s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return {invalid, "control character"};
  if (max_len > 0 && static_cast<int64_t>(s.size()) > max_len) return {invalid, fmt::format("longer than {}", max_len)};
  if (type == "enum") {
    if (std::find(values.begin(), values.end(), s) == values.end()) {
      return {invalid, base::goQuote(s) + " is not one of the registered values"};
    }
  } else if (type == "path") {
    // The path is compared with its cleaned form and not replaced by it, so "C:\data\..\x" and
    // "C:\data\" are refused. WithinRoots therefore sees no path that cleaning would change.
    if (!isAbsoluteWinPath(s) || base::cleanWindowsPath(s) != s) {
      return {invalid, "not a clean absolute path"};
    }
    // With no grant there are no roots, so even a clean path is refused, under a different code
    // than a malformed one.
    if (!g || !g->WithinRoots(s)) return {"permission_boundary", "path outside the publisher's roots"};
  } else if (type != "string") {
    // parseProbes does not look at type names, so an unknown one shows up when a string value is
    // checked.
    return {invalid, "unknown parameter type " + type};
  }
  // Also applies to enum and path parameters when the catalog gives them a pattern.
  if (re && !RE2::PartialMatch(s, *re)) return {invalid, "does not match the registered pattern"};
  if (grammar == "ldap_filter") {
    if (auto st = checkLDAPFilter(s); !st) return {invalid, "LDAP filter: " + st.error().text()};
  }
  return {};
}

probeRefusal probeReason(planSource& source, std::string_view platform, const grant::Grant* g,
                         const probeCatalog& catalog) {
  const std::string& id = source.probe_id;
  auto it = catalog.find(id);
  if (it == catalog.end()) return {"capability_missing", "probe " + id + " is not in this agent's registry"};
  const probeDef& p = it->second;
  if (std::find(p.platform.begin(), p.platform.end(), platform) == p.platform.end()) {
    return {"capability_missing", "probe " + id + " does not run on " + std::string(platform)};
  }
  if (!readerInBuild(p.exe)) {
    return {"capability_missing", "probe " + id + " needs the " + p.exe + " reader, which this build does not have"};
  }
  // Must precede the checks: a path written with "/" or a variable would otherwise fail as not
  // clean or not absolute.
  normalizeProbePaths(p, source);
  std::vector<std::string> names;
  for (const auto& m : source.params) names.emplace_back(m.key());
  // A JSON object keeps the order of the plan's text. Sorting makes the reported fault independent
  // of it: {"cmdlet":"get-vm","a":1} names "a" first.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto def = p.params.find(name);
    if (def == p.params.end()) {
      return {"invalid_value", fmt::format("probe {} has no parameter {}", id, base::goQuote(name))};
    }
    if (auto [code, detail] = def->second.check(source.params.at(name), g); !code.empty()) {
      return {code, fmt::format("probe {} parameter {}: {}", id, name, detail)};
    }
  }
  // Runs after the given values, so a bad value is reported ahead of a missing one. A null counts
  // as given and has already been refused by check.
  for (const auto& [name, def] : p.params) {
    if (def.required && !source.params.contains(name)) {
      return {"invalid_value", fmt::format("probe {} needs parameter {}", id, name)};
    }
  }
  return {};
}

base::Status checkLDAPFilter(std::string_view text) {
  auto rest = ldapFilter(text, 0);
  if (!rest) return std::unexpected(rest.error());
  if (!rest->empty()) return base::fail("text after the filter: " + base::goQuote(*rest));
  return base::ok();
}

// Recursive descent: each call consumes one parenthesised filter and answers a view of what
// follows, cut from the same text, so that text must outlive the result. For "(cn=a)(cn=b)" it
// answers "(cn=b)", which checkLDAPFilter then refuses.
base::Result<std::string_view> ldapFilter(std::string_view s, int depth) {
  // Tested before anything is read, which bounds the recursion for any input.
  if (depth > kLDAPDepth) return base::fail(fmt::format("nested deeper than {}", kLDAPDepth));
  if (s.empty() || s[0] != '(') return base::fail("expected ( at " + base::goQuote(s));
  s.remove_prefix(1);
  if (!s.empty() && (s[0] == '&' || s[0] == '|')) {
    s.remove_prefix(1);
    int n = 0;
    // Stops at the first character that is not "("; the shared check at the end then demands the
    // closing one.
    while (!s.empty() && s[0] == '(') {
      auto r = ldapFilter(s, depth + 1);
      if (!r) return r;
      s = *r;
      ++n;
    }
    if (n == 0) return base::fail("empty and/or");
  } else if (!s.empty() && s[0] == '!') {
    s.remove_prefix(1);
    // Negation takes exactly one filter. In "(!(cn=a)(cn=b))" the text left after the first is
    // "(cn=b))", which ends as "missing )".
    auto r = ldapFilter(s, depth + 1);
    if (!r) return r;
    s = *r;
  } else {
    re2::StringPiece in(s.data(), s.size());
    re2::StringPiece match;
    if (!ldapItemPattern().Match(in, 0, in.size(), RE2::ANCHOR_START, &match, 1)) {
      return base::fail("bad item at " + base::goQuote(s));
    }
    // Drops the attribute and operator, so the scan below starts at the value, which may be empty
    // as in "(cn=)".
    s.remove_prefix(match.size());
    size_t i = 0;
    while (i < s.size() && s[i] != ')') {
      char c = s[i];
      if (c == '\0' || c == '(') return base::fail("unescaped " + quoteChar(c) + " in a value");
      if (c == '\\') {
        // The length is tested first so that both digits exist before they are read. For "\2)" the
        // second digit is ")", and for "\2" it is past the end; both are bad escapes.
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
          return base::fail("bad escape at " + base::goQuote(s.substr(i)));
        }
        // Steps over the whole escape, so "\28" can carry a "(" that would be refused in plain
        // form.
        i += 3;
        continue;
      }
      ++i;
    }
    s.remove_prefix(i);
  }
  if (s.empty() || s[0] != ')') return base::fail("missing )");
  s.remove_prefix(1);
  return s;
}

}  // namespace halvarine::agent
