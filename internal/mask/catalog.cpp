/*
 * Turns raw JSON bytes into a checked Catalog and answers which of its rules fits a given file.
 * ParseCatalog reads one JSON value, binds it through the nested decode functions into plain
 * records, then compiles the expressions and checks what the records say of each other. The first
 * failure ends the parse, so a caller gets a whole catalog or an error. Decoding fills in only the
 * text of an expression; until the compile pass has run, every expression counts as absent. The
 * look-ups are const and compare names and extensions without regard to case.
 */
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/mask/catalog.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/mask/re.h"

namespace halvarine::mask {

namespace json = boost::json;
using base::fail;
using base::ok;
using base::Result;
using base::Status;

namespace {

// The catalog is bound strictly: an unknown member at any depth is refused.
using base::json::binder;
constexpr auto kStrict = base::json::parseMode::strict;

// Appends each element of a JSON array, a null element as an empty record.
template <typename T>
binder& list(binder& b, std::string_view name, std::vector<T>& out, Status (*dec)(const json::value&, T&)) {
  // The lambda holds a reference to out, so the record being filled must outlive the binder's
  // decode call.
  return b.array(name, [&out, dec](const json::value& e, size_t) -> Status {
    T value{};
    // A null element skips dec and is still appended, so the elements after it keep their
    // positions.
    if (!e.is_null()) {
      if (auto st = dec(e, value); !st) return st;
    }
    out.push_back(std::move(value));
    return ok();
  });
}

// An element of an integer list or map, which the binders only offer for members.
Status intValue(const json::value& v, std::string_view field, int64_t& out) {
  // Boost.JSON stores an integer as int64 whenever it fits, so a uint64 here is above
  // 9223372036854775807. A double is refused even when its value is whole, such as 2.0.
  if (v.is_int64()) {
    out = v.get_int64();
    return ok();
  }
  if (v.is_uint64() || v.is_double()) {
    std::string n = v.is_uint64() ? std::to_string(v.get_uint64()) : fmt::format("{}", v.get_double());
    return fail(fmt::format("json: cannot unmarshal number {} into field {} of type int64", n, base::goQuote(field)));
  }
  return fail(base::json::typeError(v, field, "int64"));
}

binder& integers(binder& b, std::string_view name, std::vector<int64_t>& out) {
  // The lambda keeps its own copy of the name for error texts, so it does not depend on the
  // storage behind the view.
  return b.array(name, [&out, n = std::string(name)](const json::value& e, size_t) -> Status {
    int64_t v = 0;
    if (!e.is_null()) {
      if (auto st = intValue(e, n, v); !st) return st;
    }
    out.push_back(v);
    return ok();
  });
}

Status intMap(const json::value& v, std::string_view field, std::map<std::string, int64_t>& out) {
  if (!v.is_object()) return fail(base::json::typeError(v, field, "map[string]int64"));
  for (const auto& kv : v.get_object()) {
    int64_t n = 0;
    if (!kv.value().is_null()) {
      if (auto st = intValue(kv.value(), field, n); !st) return st;
    }
    // A null value still creates its key: {"cost": null} is stored as cost 0, not left out.
    out[std::string(kv.key())] = n;
  }
  return ok();
}

binder& integerMap(binder& b, std::string_view name, std::map<std::string, int64_t>& out) {
  return b.custom(name, [&out, n = std::string(name)](const json::value& v) { return intMap(v, n, out); });
}

// Fits intMap to the two-argument decoder that list takes. The field name is fixed, so an error
// names the list and not the key inside it.
Status decodeMapEntry(const json::value& v, std::map<std::string, int64_t>& out) {
  return intMap(v, "equivalent", out);
}

// Only the expression texts are bound here; compileMatch builds their programs later, and until
// then found answers false for both.
Status decodeMatch(const json::value& v, fileMatch& m) {
  return binder()
      .strings("names", m.names)
      .strings("globs", m.globs)
      .str("path_regex", m.pathRegex.text)
      .strings("sections", m.sections)
      .str("header_regex", m.headerRegex.text)
      .decode(v, kStrict);
}

binder& matchOf(binder& b, fileMatch& m) {
  return b.custom("match", [&m](const json::value& v) { return decodeMatch(v, m); });
}

Status decodeValueFormat(const json::value& v, valueFormat& f) {
  return binder()
      .str("id", f.id)
      .str("re2", f.re2.text)
      .str("kind", f.kind)
      .str("validate", f.validate)
      .decode(v, kStrict);
}

Status decodeSecretFile(const json::value& v, secretFileRule& r) {
  // A named binder is needed because list, integers and matchOf take it by non-const reference,
  // which a temporary cannot bind to.
  binder b;
  b.str("id", r.id).strings("secret_keys", r.secretKeys).strings("hash_fields", r.hashFields).str("format", r.format);
  integers(matchOf(b, r.match), "secret_columns", r.secretColumns);
  return b.decode(v, kStrict);
}

Status decodeSummary(const json::value& v, summaryRule& r) {
  binder b;
  b.str("id", r.id).str("summary", r.summary);
  return matchOf(b, r.match).decode(v, kStrict);
}

Status decodePattern(const json::value& v, patternRule& p) {
  return binder()
      .str("id", p.id)
      .str("re2", p.re2.text)
      .integer("secret_group", p.secretGroup)
      .integer("name_group", p.nameGroup)
      .str("kind", p.kind)
      .decode(v, kStrict);
}

Status decodeParams(const json::value& v, formatParams& p) {
  binder b;
  b.strings("separators", p.separators)
      .strings("comment", p.comment)
      .str("continuation", p.continuation)
      .str("section", p.section)
      .str("terminator", p.terminator)
      .strings("quotes", p.quotes)
      .str("key_style", p.keyStyle)
      .strings("references", p.references);
  return list(b, "patterns", p.patterns, decodePattern).decode(v, kStrict);
}

Status decodeDetect(const json::value& v, formatDetect& d) {
  return binder()
      .strings("extensions", d.extensions)
      .strings("names", d.names)
      .str("header_regex", d.headerRegex.text)
      .decode(v, kStrict);
}

Status decodeFormat(const json::value& v, formatRule& r) {
  // Each nested object gets a binder of its own and is given kStrict again, which is how a
  // misspelt member inside params is refused.
  return binder()
      .str("id", r.id)
      .str("parser", r.parser)
      .custom("detect", [&r](const json::value& d) { return decodeDetect(d, r.detect); })
      .custom("params", [&r](const json::value& p) { return decodeParams(p, r.params); })
      .decode(v, kStrict);
}

// The built-in-only members of cmdlineRule are not bound, so under strict decoding a catalog that
// tries to set one is refused.
Status decodeCmdline(const json::value& v, cmdlineRule& r) {
  return binder()
      .str("program", r.program)
      .strings("options", r.options)
      .strings("userinfo_options", r.userinfoOptions)
      .decode(v, kStrict);
}

Status decodePolicyRule(const json::value& v, policyRule& r) {
  binder b;
  b.str("algorithm", r.algorithm).str("status_if_ok", r.statusIfOk);
  integerMap(b, "min", r.min);
  integerMap(b, "exact", r.exact);
  return list(b, "equivalent", r.equivalent, decodeMapEntry).decode(v, kStrict);
}

Status decodePolicy(const json::value& v, passwordPolicy& p) {
  binder b;
  b.str("version", p.version);
  return list(b, "rules", p.rules, decodePolicyRule).decode(v, kStrict);
}

// Checks names and types only. A missing version stays 0 here and is turned down by ParseCatalog
// afterwards.
Status decodeCatalog(const json::value& v, Catalog& c) {
  binder b;
  b.str("schema", c.schema)
      .integer("version", c.version)
      .strings("words", c.words)
      .custom("password_policy", [&c](const json::value& p) { return decodePolicy(p, c.passwordPolicy); });
  list(b, "value_formats", c.valueFormats, decodeValueFormat);
  list(b, "secret_files", c.secretFiles, decodeSecretFile);
  list(b, "summary_files", c.summaryFiles, decodeSummary);
  list(b, "formats", c.formats, decodeFormat);
  list(b, "cmdline", c.cmdline, decodeCmdline);
  return b.decode(v, kStrict);
}

// Reads the first JSON value of the bytes; what follows it is not looked at.
Result<json::value> readFirstValue(std::string_view bytes) {
  // Blanks are skipped by hand so that input of nothing but whitespace reports "EOF" like empty
  // input, not "unexpected EOF".
  size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (i == bytes.size()) return fail("EOF");
  json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value, unlike write, which would report trailing
  // bytes as an error.
  p.write_some(bytes.data() + i, bytes.size() - i, ec);
  // finish says that no more input comes. A bare number such as 12 is complete only then, while an
  // object cut short becomes the incomplete error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (ec == json::error::incomplete) return fail("unexpected EOF");
    return fail(fmt::format("json: {}", ec.message()));
  }
  return p.release();
}

// Fills r from its text, which must already be decoded. Empty text is no error: the expression
// just stays absent. The name only labels errors.
Status compile(regex& r, std::string_view name) {
  if (r.text.empty()) {
    r.re.reset();
    return ok();
  }
  // The limit counts bytes, not characters, and is tested before RE2 spends any work: 512 passes,
  // 513 is refused.
  if (r.text.size() > kMaxCatalogRegex)
    return fail(fmt::format("mask catalog: {} regex longer than {} bytes", name, kMaxCatalogRegex));
  RE2::Options opts;
  // RE2 logs a bad expression by default; here the message travels in the returned status instead.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(r.text, opts);
  if (!re->ok()) return fail(fmt::format("mask catalog: {}: {}", name, re->error()));
  // The program is stored only after ok(), so present() implies a usable one. The copies are built
  // from the same text and options and therefore match alike.
  r.re = std::move(re);
  r.copies = std::make_shared<const sharedReOpts>(r.text, opts);
  return ok();
}

// One to three groups of lower-case letters or digits, parted by single spaces. \p{Ll} covers
// every script, so "şifre" passes while "API key" and "api-key" do not. The static is built once,
// on first use.
const re2::RE2& wordPattern() {
  static const sharedRe re("^[\\p{Ll}0-9]+( [\\p{Ll}0-9]+){0,2}$");
  return re.get();
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

// Errors from here name the member but not the rule it belongs to.
Status compileMatch(fileMatch& m) {
  if (auto st = compile(m.pathRegex, "path_regex"); !st) return st;
  return compile(m.headerRegex, "header_regex");
}

// An absent expression matches nothing rather than everything. present() has to come first,
// because get() dereferences the program.
bool found(const regex& r, std::string_view text) { return r.present() && partialMatch(text, r.get()); }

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
  if (auto st = decodeCatalog(*doc, c); !st) return fail("mask catalog", st.error());
  // Runs after strict decoding, so a document of another schema that also has unfamiliar members
  // is refused for those members first.
  if (c.schema != kCatalogSchema || c.version < 1)
    return fail(fmt::format("mask catalog: schema {} version {}", base::goQuote(c.schema), c.version));
  for (const auto& w : c.words) {
    if (!re2::RE2::FullMatch(w, wordPattern()))
      return fail(fmt::format("mask catalog: word {} is not normalised", base::goQuote(w)));
  }
  for (auto& f : c.valueFormats) {
    // compile already puts "mask catalog: " in front of its errors, so they are passed on without
    // a second prefix.
    if (auto st = compile(f.re2, "value_formats " + f.id); !st) return fail(st.error());
    // A value format must have an expression, whereas match, detect and pattern records may leave
    // theirs out. validate may be empty; kind may not.
    if (!f.re2.present() || !oneOf(f.kind, {"token", "key_material", "hash", "plaintext"}) ||
        !oneOf(f.validate, {"", "none", "base64", "base64url_json", "luhn"}))
      return fail(fmt::format("mask catalog: value format {}: empty re2, or kind {} / validate {} outside the schema",
                              f.id, base::goQuote(f.kind), base::goQuote(f.validate)));
  }
  for (auto& r : c.secretFiles)
    if (auto st = compileMatch(r.match); !st) return fail(st.error());
  for (auto& r : c.summaryFiles)
    if (auto st = compileMatch(r.match); !st) return fail(st.error());
  for (auto& f : c.formats) {
    if (auto st = compile(f.detect.headerRegex, "format " + f.id); !st) return fail(st.error());
    for (auto& p : f.params.patterns) {
      if (auto st = compile(p.re2, "pattern " + p.id); !st) return fail(st.error());
      // RE2 does not count group 0, the whole match, so "(a)" has one group and secret_group 2 is
      // refused. Without an expression there is no program to ask, hence the present() test first.
      if (p.re2.present() &&
          (p.secretGroup > p.re2.re->NumberOfCapturingGroups() || p.nameGroup > p.re2.re->NumberOfCapturingGroups()))
        return fail(fmt::format("mask catalog: pattern {} names a group it does not have", p.id));
    }
  }
  // A separate pass over the finished records, so a secret file may name a format that stands
  // later in the document. Ids are compared exactly, case included.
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
  // The result is a view into path and lives no longer than it. A path ending in a slash gives an
  // empty name.
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

// One matching name, glob or expression is enough. The sections member plays no part in the
// answer.
bool fileMatch::matchFile(std::string_view path, std::string_view head) const {
  std::string_view name = baseName(path);
  for (const auto& n : names) {
    // A name with a separator is compared with the whole path, not its tail: "conf/db.ini" does
    // not cover "C:\app\conf\db.ini". Both sides are slashed first, so either separator style will
    // do.
    if (n.find_first_of("/\\") != std::string::npos) {
      if (base::equalFold(slashed(n), slashed(path))) return true;
    } else if (base::equalFold(n, name)) {
      return true;
    }
  }
  if (!globs.empty()) {
    // Globs see only the file name. Lowering both the pattern and the name makes the match ignore
    // case, and a malformed pattern such as "[z-" counts as no match.
    std::string lowerName = base::toLower(name);
    for (const auto& g : globs)
      if (base::pathMatch(base::toLower(g), lowerName).value_or(false)) return true;
  }
  return found(pathRegex, path) || found(headerRegex, head);
}

// The pointer leads into formats, so it is valid only while this catalog lives and that vector is
// unchanged.
const formatRule* Catalog::detectFormat(std::string_view path, std::string_view head) const {
  std::string name = base::toLower(baseName(path));
  size_t dot = name.rfind('.');
  // Kept apart from ext because "trailing." has an extension that is empty, while "Makefile" has
  // none; only the first can match a listed "".
  bool hasExt = dot != std::string::npos;
  std::string_view ext = hasExt ? std::string_view(name).substr(dot + 1) : std::string_view();
  // Exact names are tried across all formats before any extension or header, so a later format's
  // name beats an earlier format's extension.
  for (const auto& f : formats)
    for (const auto& n : f.detect.names)
      if (base::equalFold(n, name)) return &f;
  // Here the order of the catalog decides: the first format whose extension or header fits wins.
  for (const auto& f : formats) {
    if (hasExt) {
      for (const auto& e : f.detect.extensions) {
        std::string_view x = e;
        // One leading dot is dropped, so ".conf" and "conf" mean the same.
        if (!x.empty() && x[0] == '.') x.remove_prefix(1);
        if (base::equalFold(x, ext)) return &f;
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
