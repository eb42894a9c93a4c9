#include "internal/mask/catalog.h"

#include <functional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/mask/unicode.h"

namespace halvarine::mask {

namespace json = boost::json;
using base::fail;
using base::ok;
using base::Result;
using base::Status;

namespace {

// Strict binding of the catalog document: an unknown member at any depth is refused, member
// names are matched exactly first and then without regard to letter case, null leaves a
// member as it was, and a value of the wrong type fails the document.

const char* jsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Status typeError(const json::value& v, std::string_view field, std::string_view want) {
  return fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), field, want));
}

std::string join(std::string_view a, std::string_view b) {
  return a.empty() ? std::string(b) : fmt::format("{}.{}", a, b);
}

using binder = std::function<Status(const json::value&, const std::string& field)>;

struct member {
  std::string_view name;
  binder bind;
};

bool asciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

Status bindObject(const json::value& v, const std::string& field, std::string_view record,
                  const std::vector<member>& members) {
  if (v.is_null()) return ok();
  if (!v.is_object()) {
    if (field.empty()) return fail(fmt::format("json: cannot unmarshal {} into value of type {}", jsonKind(v), record));
    return typeError(v, field, record);
  }
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const member* m = nullptr;
    for (const auto& c : members) {
      if (c.name == key) {
        m = &c;
        break;
      }
    }
    if (!m) {
      for (const auto& c : members) {
        if (asciiFold(c.name, key)) {
          m = &c;
          break;
        }
      }
    }
    if (!m) return fail(fmt::format("json: unknown field {}", uni::quote(key)));
    if (kv.value().is_null()) continue;
    if (auto st = m->bind(kv.value(), join(field, m->name)); !st) return st;
  }
  return ok();
}

binder text(std::string& out) {
  return [&out](const json::value& v, const std::string& field) -> Status {
    if (!v.is_string()) return typeError(v, field, "string");
    out.assign(v.get_string().data(), v.get_string().size());
    return ok();
  };
}

Status intValue(const json::value& v, const std::string& field, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return ok();
  }
  if (v.is_uint64()) {
    if (v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v.get_uint64());
      return ok();
    }
    return fail(fmt::format("json: cannot unmarshal number {} into field {} of type integer", v.get_uint64(), field));
  }
  if (v.is_double()) return fail(fmt::format("json: cannot unmarshal number {} into field {} of type integer",
                                             v.get_double(), field));
  return typeError(v, field, "integer");
}

binder integer(int64_t& out) {
  return [&out](const json::value& v, const std::string& field) { return intValue(v, field, out); };
}

template <typename T>
binder list(std::vector<T>& out, std::function<Status(const json::value&, const std::string&, T&)> elem) {
  return [&out, elem](const json::value& v, const std::string& field) -> Status {
    if (!v.is_array()) return typeError(v, field, "list");
    out.clear();
    for (const auto& item : v.get_array()) {
      T value{};
      if (!item.is_null()) {
        if (auto st = elem(item, field, value); !st) return st;
      }
      out.push_back(std::move(value));
    }
    return ok();
  };
}

binder texts(std::vector<std::string>& out) {
  return list<std::string>(out, [](const json::value& v, const std::string& field, std::string& s) {
    return text(s)(v, field);
  });
}

binder integers(std::vector<int64_t>& out) { return list<int64_t>(out, intValue); }

Status intMap(const json::value& v, const std::string& field, std::map<std::string, int64_t>& out) {
  if (!v.is_object()) return typeError(v, field, "map");
  for (const auto& kv : v.get_object()) {
    int64_t n = 0;
    if (!kv.value().is_null()) {
      if (auto st = intValue(kv.value(), field, n); !st) return st;
    }
    out[std::string(kv.key())] = n;
  }
  return ok();
}

binder integerMap(std::map<std::string, int64_t>& out) {
  return [&out](const json::value& v, const std::string& field) { return intMap(v, field, out); };
}

Status bindRegex(const json::value& v, const std::string& field, regex& out) { return text(out.text)(v, field); }

binder regexText(regex& out) {
  return [&out](const json::value& v, const std::string& field) { return bindRegex(v, field, out); };
}

Status bindMatch(const json::value& v, const std::string& field, fileMatch& m) {
  return bindObject(v, field, "fileMatch",
                    {{"names", texts(m.names)},
                     {"globs", texts(m.globs)},
                     {"path_regex", regexText(m.pathRegex)},
                     {"sections", texts(m.sections)},
                     {"header_regex", regexText(m.headerRegex)}});
}

binder matchOf(fileMatch& m) {
  return [&m](const json::value& v, const std::string& field) { return bindMatch(v, field, m); };
}

Status bindValueFormat(const json::value& v, const std::string& field, valueFormat& f) {
  return bindObject(v, field, "valueFormat",
                    {{"id", text(f.id)}, {"re2", regexText(f.re2)}, {"kind", text(f.kind)}, {"validate", text(f.validate)}});
}

Status bindSecretFile(const json::value& v, const std::string& field, secretFileRule& r) {
  return bindObject(v, field, "secretFileRule",
                    {{"id", text(r.id)},
                     {"match", matchOf(r.match)},
                     {"secret_keys", texts(r.secretKeys)},
                     {"secret_columns", integers(r.secretColumns)},
                     {"hash_fields", texts(r.hashFields)},
                     {"format", text(r.format)}});
}

Status bindSummary(const json::value& v, const std::string& field, summaryRule& r) {
  return bindObject(v, field, "summaryRule", {{"id", text(r.id)}, {"match", matchOf(r.match)}, {"summary", text(r.summary)}});
}

Status bindPattern(const json::value& v, const std::string& field, patternRule& p) {
  return bindObject(v, field, "patternRule",
                    {{"id", text(p.id)},
                     {"re2", regexText(p.re2)},
                     {"secret_group", integer(p.secretGroup)},
                     {"name_group", integer(p.nameGroup)},
                     {"kind", text(p.kind)}});
}

Status bindFormat(const json::value& v, const std::string& field, formatRule& r) {
  formatDetect& d = r.detect;
  formatParams& p = r.params;
  binder detect = [&d](const json::value& dv, const std::string& f) {
    return bindObject(dv, f, "formatDetect",
                      {{"extensions", texts(d.extensions)}, {"names", texts(d.names)}, {"header_regex", regexText(d.headerRegex)}});
  };
  binder params = [&p](const json::value& pv, const std::string& f) {
    return bindObject(pv, f, "formatParams",
                      {{"separators", texts(p.separators)},
                       {"comment", texts(p.comment)},
                       {"continuation", text(p.continuation)},
                       {"section", text(p.section)},
                       {"terminator", text(p.terminator)},
                       {"quotes", texts(p.quotes)},
                       {"key_style", text(p.keyStyle)},
                       {"patterns", list<patternRule>(p.patterns, bindPattern)},
                       {"references", texts(p.references)}});
  };
  return bindObject(v, field, "formatRule",
                    {{"id", text(r.id)}, {"parser", text(r.parser)}, {"detect", detect}, {"params", params}});
}

Status bindCmdline(const json::value& v, const std::string& field, cmdlineRule& r) {
  return bindObject(v, field, "cmdlineRule",
                    {{"program", text(r.program)}, {"options", texts(r.options)}, {"userinfo_options", texts(r.userinfoOptions)}});
}

Status bindPolicyRule(const json::value& v, const std::string& field, policyRule& r) {
  return bindObject(v, field, "policyRule",
                    {{"algorithm", text(r.algorithm)},
                     {"status_if_ok", text(r.statusIfOk)},
                     {"min", integerMap(r.min)},
                     {"exact", integerMap(r.exact)},
                     {"equivalent", list<std::map<std::string, int64_t>>(r.equivalent, intMap)}});
}

Status bindCatalog(const json::value& v, Catalog& c) {
  passwordPolicy& pol = c.passwordPolicy;
  binder policy = [&pol](const json::value& pv, const std::string& f) {
    return bindObject(pv, f, "passwordPolicy",
                      {{"version", text(pol.version)}, {"rules", list<policyRule>(pol.rules, bindPolicyRule)}});
  };
  return bindObject(v, "", "Catalog",
                    {{"schema", text(c.schema)},
                     {"version", integer(c.version)},
                     {"words", texts(c.words)},
                     {"value_formats", list<valueFormat>(c.valueFormats, bindValueFormat)},
                     {"secret_files", list<secretFileRule>(c.secretFiles, bindSecretFile)},
                     {"summary_files", list<summaryRule>(c.summaryFiles, bindSummary)},
                     {"formats", list<formatRule>(c.formats, bindFormat)},
                     {"cmdline", list<cmdlineRule>(c.cmdline, bindCmdline)},
                     {"password_policy", policy}});
}

// Reads the first JSON value of the bytes; what follows it is not looked at.
Result<json::value> readFirstValue(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (i == bytes.size()) return fail("EOF");
  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(bytes.data() + i, bytes.size() - i, ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (ec == json::error::incomplete) return fail("unexpected EOF");
    return fail(fmt::format("json: {}", ec.message()));
  }
  return p.release();
}

Status compile(regex& r, std::string_view name) {
  if (r.text.empty()) {
    r.re.reset();
    return ok();
  }
  if (r.text.size() > maxCatalogRegex)
    return fail(fmt::format("mask catalog: {} regex longer than {} bytes", name, maxCatalogRegex));
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(r.text, opts);
  if (!re->ok()) return fail(fmt::format("mask catalog: {}: {}", name, re->error()));
  r.re = std::move(re);
  return ok();
}

const re2::RE2& wordPattern() {
  static const re2::RE2 re("^[\\p{Ll}0-9]+( [\\p{Ll}0-9]+){0,2}$");
  return re;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

Status compileMatch(fileMatch& m) {
  if (auto st = compile(m.pathRegex, "path_regex"); !st) return st;
  return compile(m.headerRegex, "header_regex");
}

bool found(const regex& r, std::string_view text) { return r.present() && re2::RE2::PartialMatch(text, *r.re); }

std::string slashed(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace

Result<Catalog> ParseCatalog(std::string_view bytes) {
  auto doc = readFirstValue(bytes);
  if (!doc) return fail("mask catalog", doc.error());
  Catalog c;
  if (auto st = bindCatalog(*doc, c); !st) return fail("mask catalog", st.error());
  if (c.schema != catalogSchema || c.version < 1)
    return fail(fmt::format("mask catalog: schema {} version {}", uni::quote(c.schema), c.version));
  for (const auto& w : c.words) {
    if (!re2::RE2::FullMatch(w, wordPattern()))
      return fail(fmt::format("mask catalog: word {} is not normalised", uni::quote(w)));
  }
  for (auto& f : c.valueFormats) {
    if (auto st = compile(f.re2, "value_formats " + f.id); !st) return fail(st.error());
    if (!f.re2.present() || !oneOf(f.kind, {"token", "key_material", "hash", "plaintext"}) ||
        !oneOf(f.validate, {"", "none", "base64", "base64url_json", "luhn"}))
      return fail(fmt::format("mask catalog: value format {}: empty re2, or kind {} / validate {} outside the schema", f.id,
                              uni::quote(f.kind), uni::quote(f.validate)));
  }
  for (auto& r : c.secretFiles)
    if (auto st = compileMatch(r.match); !st) return fail(st.error());
  for (auto& r : c.summaryFiles)
    if (auto st = compileMatch(r.match); !st) return fail(st.error());
  for (auto& f : c.formats) {
    if (auto st = compile(f.detect.headerRegex, "format " + f.id); !st) return fail(st.error());
    for (auto& p : f.params.patterns) {
      if (auto st = compile(p.re2, "pattern " + p.id); !st) return fail(st.error());
      if (p.re2.present() && (p.secretGroup > p.re2.re->NumberOfCapturingGroups() ||
                              p.nameGroup > p.re2.re->NumberOfCapturingGroups()))
        return fail(fmt::format("mask catalog: pattern {} names a group it does not have", p.id));
    }
  }
  for (const auto& r : c.secretFiles) {
    if (r.format.empty()) continue;
    bool known = false;
    for (const auto& f : c.formats) known = known || f.id == r.format;
    if (!known) return fail(fmt::format("mask catalog: secret file {} names unknown format {}", r.id, r.format));
  }
  return c;
}

std::string_view baseName(std::string_view path) {
  size_t i = path.find_last_of("/\\");
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

bool fileMatch::matchFile(std::string_view path, std::string_view head) const {
  std::string_view name = baseName(path);
  for (const auto& n : names) {
    if (n.find_first_of("/\\") != std::string::npos) {
      if (uni::equalFold(slashed(n), slashed(path))) return true;
    } else if (uni::equalFold(n, name)) {
      return true;
    }
  }
  if (!globs.empty()) {
    std::string lowerName = uni::toLower(name);
    for (const auto& g : globs)
      if (globMatch(uni::toLower(g), lowerName)) return true;
  }
  return found(pathRegex, path) || found(headerRegex, head);
}

const formatRule* Catalog::detectFormat(std::string_view path, std::string_view head) const {
  std::string name = uni::toLower(baseName(path));
  size_t dot = name.rfind('.');
  bool hasExt = dot != std::string::npos;
  std::string_view ext = hasExt ? std::string_view(name).substr(dot + 1) : std::string_view();
  for (const auto& f : formats)
    for (const auto& n : f.detect.names)
      if (uni::equalFold(n, name)) return &f;
  for (const auto& f : formats) {
    if (hasExt) {
      for (const auto& e : f.detect.extensions) {
        std::string_view x = e;
        if (!x.empty() && x[0] == '.') x.remove_prefix(1);
        if (uni::equalFold(x, ext)) return &f;
      }
    }
    if (found(f.detect.headerRegex, head)) return &f;
  }
  return nullptr;
}

std::string Catalog::RulesVersion() const { return fmt::format("kyv-mask-rules@{}", version); }

const formatRule* detectFormat(const Catalog* cat, std::string_view path, std::string_view head) {
  return cat ? cat->detectFormat(path, head) : nullptr;
}

}  // namespace halvarine::mask
