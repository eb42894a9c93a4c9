/*
 * Pins down what ParseCatalog accepts, the exact text of its refusals, and how a file is matched
 * to rules and formats. Most documents come from doc, which supplies the schema and version around
 * the members under test; errorOf then folds success and failure into one string, so both fit in a
 * single table. The look-up tests parse a catalog too, because matching needs the programs that
 * parsing compiles. No file is opened: paths and heads are plain strings.
 */
#include "internal/mask/catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace halvarine::mask {
namespace {

// A catalog with the required members and the given further members (JSON text, no braces).
std::string doc(const std::string& more = "") {
  // The closing brace is held back so that further members can follow a comma. Schema and version
  // are already in place, so cases that vary either of them write out their whole document
  // instead.
  std::string d = R"j({"schema":"kyv.mask-rules.v1","version":3)j";
  if (!more.empty()) d += "," + more;
  return d + "}";
}

// Yields the word "accepted" on success. It cannot be mistaken for a refusal, since those begin
// with "mask catalog: ".
std::string errorOf(const std::string& bytes) {
  auto c = ParseCatalog(bytes);
  return c ? std::string("accepted") : c.error().text();
}

// Has every top-level member at once, so a binding with a wrong name would fail under strict
// decoding. The secret file names format "ini" before the document defines it, which shows that
// order does not matter. The pattern "(a)(b)" has two groups, so secret_group 2 is the highest
// that can pass.
TEST(ParseCatalog, AcceptsAFullCatalog) {
  auto c = ParseCatalog(doc(R"j(
    "words": ["api key", "x509 cert"],
    "value_formats": [{"id": "acme", "re2": "acme_[a-z0-9]{20}", "kind": "token", "validate": "none"}],
    "secret_files": [{"id": "s", "match": {"names": ["a.conf"], "path_regex": "x"}, "secret_keys": ["k"],
                      "secret_columns": [2, 5], "hash_fields": ["h"], "format": "ini"}],
    "summary_files": [{"id": "keys", "match": {"globs": ["*.pem"], "header_regex": "^-----BEGIN"}, "summary": "pem"}],
    "formats": [{"id": "ini", "parser": "lines", "detect": {"extensions": [".ini"], "names": ["php.ini"]},
                 "params": {"separators": ["="], "comment": [";"], "patterns": [{"id": "p", "re2": "(a)(b)",
                 "secret_group": 2, "name_group": 1, "kind": "token"}], "references": ["${VAR}"]}}],
    "cmdline": [{"program": "mysql", "options": ["-p"], "userinfo_options": ["-u"]}],
    "password_policy": {"version": "p1", "rules": [{"algorithm": "bcrypt", "status_if_ok": "ok", "min": {"cost": 10},
                        "exact": {"v": 1}, "equivalent": [{"cost": 8, "x": 1}]}]}
  )j"));
  // An assertion that stops the test, because the lines below dereference c.
  ASSERT_TRUE(c) << c.error().text();
  // The 3 is the version that doc writes.
  EXPECT_EQ(c->RulesVersion(), "kyv-mask-rules@3");
  EXPECT_EQ(c->words.size(), 2u);
  ASSERT_EQ(c->valueFormats.size(), 1u);
  EXPECT_TRUE(c->valueFormats[0].re2.present());
  EXPECT_EQ(c->secretFiles[0].secretColumns, (std::vector<int64_t>{2, 5}));
  EXPECT_TRUE(c->secretFiles[0].match.pathRegex.present());
  // The match gives a path_regex but no header_regex, so the second stays without a program.
  EXPECT_FALSE(c->secretFiles[0].match.headerRegex.present());
  EXPECT_TRUE(c->summaryFiles[0].match.headerRegex.present());
  EXPECT_EQ(c->formats[0].params.patterns[0].secretGroup, 2);
  EXPECT_EQ(c->cmdline[0].userinfoOptions, std::vector<std::string>{"-u"});
  EXPECT_EQ(c->passwordPolicy.rules[0].min.at("cost"), 10);
  EXPECT_EQ(c->passwordPolicy.rules[0].equivalent[0].at("x"), 1);
}

TEST(ParseCatalog, Refusals) {
  // One byte over kMaxCatalogRegex and, below it, exactly at the limit, so that a shift of the
  // boundary by one either way is noticed.
  const std::string long513(513, 'a');
  const std::string long512(512, 'a');
  // Each want is the full text, not a part of it. The cases with a broken expression therefore
  // also hold RE2's own wording, such as "missing ): (", and would change with it. A missing
  // version and an explicit 0 expect the same text, because an unset version stays 0. The three
  // value format cases for re2, kind and validate share one message, and only the quoted values
  // tell them apart.
  struct tc {
    std::string name, bytes, want;
  } cases[] = {
      {"unknown top member", doc(R"j("extra": 1)j"), R"j(mask catalog: json: unknown field "extra")j"},
      {"unknown nested member", doc(R"j("formats": [{"id": "f", "params": {"sepparators": []}}])j"),
       R"j(mask catalog: json: unknown field "sepparators")j"},
      {"member in another case", R"j({"SCHEMA":"kyv.mask-rules.v1","Version":1})j", "accepted"},
      {"data after the value", doc() + " trailing {", "accepted"},
      {"empty input", "", "mask catalog: EOF"},
      {"cut short", R"j({"schema":"kyv.mask-rules.v1")j", "mask catalog: unexpected EOF"},
      {"wrong type", R"j({"schema":"kyv.mask-rules.v1","version":"1"})j",
       R"j(mask catalog: json: cannot unmarshal string into field "version" of type int64)j"},
      {"wrong element type", doc(R"j("secret_files": [{"id": "s", "secret_columns": [1, "2"]}])j"),
       R"j(mask catalog: json: cannot unmarshal string into field "secret_columns" of type int64)j"},
      {"wrong map value", doc(R"j("password_policy": {"rules": [{"min": {"cost": 1.5}}]})j"),
       R"j(mask catalog: json: cannot unmarshal number 1.5 into field "min" of type int64)j"},
      {"record of wrong type", doc(R"j("formats": [{"id": "f", "params": []}])j"),
       "mask catalog: json: cannot unmarshal array into an object"},
      {"fraction", R"j({"schema":"kyv.mask-rules.v1","version":1.5})j",
       R"j(mask catalog: json: cannot unmarshal number 1.5 into field "version" of type int64)j"},
      {"version 0", R"j({"schema":"kyv.mask-rules.v1","version":0})j",
       R"j(mask catalog: schema "kyv.mask-rules.v1" version 0)j"},
      {"version missing", R"j({"schema":"kyv.mask-rules.v1"})j",
       R"j(mask catalog: schema "kyv.mask-rules.v1" version 0)j"},
      {"other schema", R"j({"schema":"kyv.mask-rules.v2","version":4})j",
       R"j(mask catalog: schema "kyv.mask-rules.v2" version 4)j"},
      {"word api key", doc(R"j("words": ["api key", "x509 cert"])j"), "accepted"},
      {"word upper case", doc(R"j("words": ["API key"])j"), R"j(mask catalog: word "API key" is not normalised)j"},
      {"word two spaces", doc(R"j("words": ["api  key"])j"), R"j(mask catalog: word "api  key" is not normalised)j"},
      {"word hyphen", doc(R"j("words": ["api-key"])j"), R"j(mask catalog: word "api-key" is not normalised)j"},
      {"word four groups", doc(R"j("words": ["one two three four"])j"),
       R"j(mask catalog: word "one two three four" is not normalised)j"},
      {"word non-latin lower case", doc(R"j("words": ["şifre"])j"), "accepted"},
      {"value format empty re2", doc(R"j("value_formats": [{"id": "v", "re2": "", "kind": "token"}])j"),
       R"j(mask catalog: value format v: empty re2, or kind "token" / validate "" outside the schema)j"},
      {"value format kind secret", doc(R"j("value_formats": [{"id": "v", "re2": "x", "kind": "secret"}])j"),
       R"j(mask catalog: value format v: empty re2, or kind "secret" / validate "" outside the schema)j"},
      {"value format validate hex",
       doc(R"j("value_formats": [{"id": "v", "re2": "x", "kind": "hash", "validate": "hex"}])j"),
       R"j(mask catalog: value format v: empty re2, or kind "hash" / validate "hex" outside the schema)j"},
      {"value format validate none",
       doc(R"j("value_formats": [{"id": "v", "re2": "x", "kind": "hash", "validate": "none"}])j"), "accepted"},
      {"value format 512 bytes",
       doc(R"j("value_formats": [{"id": "v", "re2": ")j" + long512 + R"j(", "kind": "token"}])j"), "accepted"},
      {"value format 513 bytes",
       doc(R"j("value_formats": [{"id": "v9", "re2": ")j" + long513 + R"j(", "kind": "token"}])j"),
       "mask catalog: value_formats v9 regex longer than 512 bytes"},
      {"value format bad re2", doc(R"j("value_formats": [{"id": "v", "re2": "(", "kind": "token"}])j"),
       "mask catalog: value_formats v: missing ): ("},
      {"secret file path regex", doc(R"j("secret_files": [{"id": "s", "match": {"path_regex": "[a"}}])j"),
       "mask catalog: path_regex: missing ]: [a"},
      {"summary header regex",
       doc(R"j("summary_files": [{"id": "s", "match": {"header_regex": ")j" + long513 + R"j("}}])j"),
       "mask catalog: header_regex regex longer than 512 bytes"},
      {"format header regex", doc(R"j("formats": [{"id": "f1", "detect": {"header_regex": "a**"}}])j"),
       "mask catalog: format f1: bad repetition operator: **"},
      {"pattern group too high",
       doc(R"j("formats": [{"id": "f", "params": {"patterns": [{"id": "p1", "re2": "(a)", "secret_group": 2}]}}])j"),
       "mask catalog: pattern p1 names a group it does not have"},
      {"pattern name group too high",
       doc(R"j("formats": [{"id": "f", "params": {"patterns": [{"id": "p1", "re2": "a", "name_group": 1}]}}])j"),
       "mask catalog: pattern p1 names a group it does not have"},
      {"pattern groups within",
       doc(R"j("formats": [{"id": "f", "params": {"patterns": [{"id": "p", "re2": "(a)", "secret_group": 1, "name_group": 0}]}}])j"),
       "accepted"},
      {"pattern without expression",
       doc(R"j("formats": [{"id": "f", "params": {"patterns": [{"id": "p", "secret_group": 3}]}}])j"), "accepted"},
      {"pattern negative group",
       doc(R"j("formats": [{"id": "f", "params": {"patterns": [{"id": "p", "re2": "a", "secret_group": -1}]}}])j"),
       "accepted"},
      {"secret file unknown format",
       doc(R"j("secret_files": [{"id": "s1", "format": "nope"}], "formats": [{"id": "ini"}])j"),
       "mask catalog: secret file s1 names unknown format nope"},
      {"secret file empty format", doc(R"j("secret_files": [{"id": "s1", "format": ""}])j"), "accepted"},
      {"top level array", "[1]", "mask catalog: json: cannot unmarshal array into an object"},
  };
  // A mismatch does not stop the loop, so one run shows every failing case; the name tells which
  // one it was.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.bytes), c.want) << c.name;
}

// Covers null in its two positions. As a member it leaves the default, so words stays empty; as a
// list element it adds an empty record, so formats has size 1.
TEST(ParseCatalog, NullLeavesMembersAsTheyAre) {
  auto c = ParseCatalog(doc(R"j("words": null, "formats": [null], "password_policy": null)j"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->words.empty());
  ASSERT_EQ(c->formats.size(), 1u);
  // An empty format record passes, since it has no expression to compile and its id is not
  // checked.
  EXPECT_EQ(c->formats[0].id, "");
  // The same null in value_formats is refused, because an empty record has neither an expression
  // nor a listed kind. The blank before the colon is where the empty id is printed.
  EXPECT_EQ(errorOf(doc(R"j("value_formats": [null])j")),
            R"j(mask catalog: value format : empty re2, or kind "" / validate "" outside the schema)j");
}

// Gives a match record with its expressions compiled, from the JSON text of the match object
// alone. It travels in a summary rule, which needs nothing else to be accepted.
fileMatch compiled(const std::string& json) {
  auto c = ParseCatalog(doc(R"j("summary_files": [{"id": "m", "match": )j" + json + "}]"));
  // ASSERT_TRUE would not compile here, as it returns without a value. After a failed parse the
  // empty record returned below covers no file.
  EXPECT_TRUE(c) << c.error().text();
  return c ? c->summaryFiles[0].match : fileMatch{};
}

TEST(MatchFile, Cases) {
  // A bare name is held against the last part of the path, so "web.config" fits "Web.Config" in
  // any folder but not "web.config.bak". A name with separators must equal the whole path, drive
  // included, which is why "D:" and the partial "conf/db.ini" fail. Expressions search anywhere
  // unless anchored: "inetpub" is found inside "C:\inetpub\x.txt", while "^inetpub" is not. The
  // last case shows that a match with no criteria covers nothing.
  struct tc {
    std::string match, path, head;
    bool want;
  } cases[] = {
      {R"j({"names": ["web.config"]})j", R"j(C:\inetpub\wwwroot\Web.Config)j", "", true},
      {R"j({"names": ["web.config"]})j", R"j(C:\inetpub\wwwroot\web.config.bak)j", "", false},
      {R"j({"names": ["C:/App/conf/db.ini"]})j", R"j(c:\app\CONF\db.ini)j", "", true},
      {R"j({"names": ["C:/App/conf/db.ini"]})j", R"j(D:\app\conf\db.ini)j", "", false},
      {R"j({"names": ["conf/db.ini"]})j", R"j(C:\app\conf\db.ini)j", "", false},
      {R"j({"globs": ["*.ini"]})j", R"j(C:\App\Settings.INI)j", "", true},
      {R"j({"globs": ["s?ttings.[a-j]ni"]})j", "/etc/SETTINGS.INI", "", true},
      {R"j({"globs": ["[z-"]})j", "/etc/z-", "", false},
      {R"j({"globs": ["*.ini"]})j", "/etc/settings.ini.d", "", false},
      {R"j({"path_regex": "inetpub"})j", R"j(C:\inetpub\x.txt)j", "", true},
      {R"j({"path_regex": "^inetpub"})j", R"j(C:\inetpub\x.txt)j", "", false},
      {R"j({"header_regex": "BEGIN [A-Z]+ KEY"})j", "/k", "junk\n-----BEGIN RSA KEY-----", true},
      {R"j({"header_regex": "BEGIN [A-Z]+ KEY", "sections": ["a"]})j", "/k", "nothing here", false},
      {R"j({})j", "/k", "x", false},
  };
  // The match text and path are printed because these cases carry no name of their own.
  for (const auto& c : cases)
    EXPECT_EQ(compiled(c.match).matchFile(c.path, c.head), c.want) << c.match << " " << c.path;
}

// The formats are listed so that order matters. "settings" stands after "json" yet takes
// app.settings.json, because names are tried in a pass of their own; other.settings.JSON has no
// such name and falls to "json" by extension.
TEST(DetectFormat, ByNameThenExtensionOrHeader) {
  auto c = ParseCatalog(doc(R"j("formats": [
      {"id": "json", "parser": "json", "detect": {"extensions": ["json"]}},
      {"id": "make", "detect": {"header_regex": "^all:"}},
      {"id": "settings", "detect": {"names": ["App.Settings.JSON", "Makefile"], "extensions": [".conf"]}},
      {"id": "dotless", "detect": {"extensions": [""]}}
  ])j"));
  ASSERT_TRUE(c) << c.error().text();
  // An empty want means that no format is found. GNUmakefile has no dot, so only its header can
  // decide: "all: x" gives "make" and an empty head gives nothing. "trailing." ends in a dot and
  // so reaches the format that lists an empty extension.
  struct tc {
    std::string path, head, want;
  } cases[] = {
      {R"j(C:\x\app.settings.json)j", "", "settings"},
      {R"j(C:\x\other.settings.JSON)j", "", "json"},
      {"/src/Makefile", "", "settings"},
      {"/src/GNUmakefile", "all: x", "make"},
      {"/src/GNUmakefile", "", ""},
      {"/etc/a.CONF", "", "settings"},
      {"/etc/trailing.", "", "dotless"},
  };
  for (const auto& t : cases) {
    const formatRule* f = c->detectFormat(t.path, t.head);
    // A null result is mapped to the empty string before the comparison, so a missing format fails
    // the case instead of crashing the test.
    EXPECT_EQ(f ? f->id : "", t.want) << t.path;
  }
  // The free function takes a null catalog as one without formats; with a catalog it answers as
  // the method does.
  EXPECT_EQ(detectFormat(nullptr, "/etc/a.json", ""), nullptr);
  EXPECT_EQ(detectFormat(&*c, "/etc/a.json", "")->id, "json");
}

}  // namespace
}  // namespace halvarine::mask
