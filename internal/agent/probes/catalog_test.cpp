/*
 * Exercises the catalog from three sides: the built-in document and its totals, the messages for
 * broken documents, and the admission of single values, whole probe sources and LDAP filters. Most
 * tests are tables whose rows hold an input and the expected message, run in a loop under
 * SCOPED_TRACE so that a failure names its row. The admission tests run against the built-in
 * catalog, so changing a probe's limits or patterns there can change their expected texts.
 */
#include "internal/agent/probes/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <set>
#include <string>

namespace halvarine::agent {
namespace {

namespace bj = boost::json;

// Pins totals of the built-in catalog, so adding or removing a probe means changing the numbers
// here too. It also ties argument templates to parameters in both directions: each placeholder
// needs a parameter, and each parameter needs a placeholder or an exempt reader.
TEST(ProbeCatalogTest, BuiltinPassesAndEveryPlaceholderNamesAParameter) {
  const probeCatalog& c = probesByID();
  ASSERT_EQ(c.size(), 36u);
  int windows = 0;
  // A placeholder is a lower-case name in braces. Other text in braces, such as one with a space
  // or a capital, is not taken for one.
  RE2 placeholder("\\{([a-z][a-z0-9_]*)\\}");
  for (const auto& [id, p] : c) {
    SCOPED_TRACE(id);
    EXPECT_EQ(id, p.probe_id);
    if (std::find(p.platform.begin(), p.platform.end(), "windows") != p.platform.end()) ++windows;
    EXPECT_FALSE(p.review.empty());
    std::set<std::string> used;
    for (const auto& a : p.argv) {
      re2::StringPiece in(a);
      std::string name;
      // FindAndConsume moves the input past each match, so several placeholders in one argument
      // are all seen and the loop ends.
      while (RE2::FindAndConsume(&in, placeholder, &name)) {
        EXPECT_TRUE(p.params.contains(name)) << "placeholder " << name;
        used.insert(name);
      }
    }
    // A parameter no template uses is either read by a built-in reader or steers the runner.
    for (const auto& [name, def] : p.params) {
      // These programs may take parameters without naming them in argv, so an unused name is
      // accepted for them.
      bool reader =
          p.exe == "instance_process" || p.exe == "tomcat_server_info" || p.exe == "db_query" || p.exe == "redis_info";
      EXPECT_TRUE(used.contains(name) || reader) << "parameter " << name << " is used by nothing";
      // An enum without values would refuse whatever a plan gives, because check looks the value
      // up in that list.
      if (def.type == "enum") {
        EXPECT_FALSE(def.values.empty()) << name;
      }
    }
  }
  EXPECT_EQ(windows, 20);
  EXPECT_EQ(c.at("win.cmdlet_settings").params.at("cmdlet").values.size(), 40u);
  EXPECT_EQ(c.at("bin.version").versionRE.size(), 5u);
  // ElementsAre compares order as well as content, so reordering the exit codes in the catalog
  // fails here.
  EXPECT_THAT(c.at("linux.dnf_check_update").output.ok_exit, ::testing::ElementsAre(0, 100));
  EXPECT_THAT(c.at("mac.codesign_verify").output.streams, ::testing::ElementsAre("stdout", "stderr"));
}

// A catalog document of one probe, changed by the case.
std::string oneProbe(std::string_view params, std::string_view extra = "",
                     std::string_view schema = "kyv.probe-catalog.v1") {
  // Pastes raw JSON text: params must be a complete object, and extra, which lands after the last
  // member of the probe, must bring its own leading comma. With "{}" and the defaults the document
  // is valid, so each case below breaks one thing.
  return std::string(R"({"schema":")") + std::string(schema) +
         R"(","version":2,"probes":[{"probe_id":"x.one","platform":["windows"],"exe":"powershell","argv":[],"params":)" +
         std::string(params) +
         R"(,"output":{"max_bytes":1,"timeout_ms":1,"streams":["stdout"],"format":"text"},"review":"r")" +
         std::string(extra) + "}]}";
}

// Covers both stages of parseProbes: failures while decoding, which carry the schema in their
// message, and failures in the checks on decoded probes, which name the probe, parameter or
// pattern.
TEST(ProbeCatalogTest, BrokenDocumentsStopWithTheirMessage) {
  struct brokenCase {
    std::string doc;
    std::string message;  // a part of it
  };
  // The first row decodes well and fails on the schema alone, hence "<nil>"; the second has the
  // right schema and fails on an unknown member. The first row is used again by the death check at
  // the end, so it should stay a broken document.
  const brokenCase cases[] = {
      {oneProbe("{}", "", "kyv.probe-catalog.v0"), "probe catalog: schema \"kyv.probe-catalog.v0\": <nil>"},
      {oneProbe("{}", R"(,"extra":1)"), "probe catalog: schema \"kyv.probe-catalog.v1\": "},
      {oneProbe("{}") + " {}", "trailing data after the JSON value"},
      {oneProbe(R"({"a":{"type":"string","pattern":"("}})"), "probe catalog: x.one parameter a: missing )"},
      {oneProbe(R"({"a":{"type":"string","grammar":"sql"}})"), "probe catalog: unknown grammar sql"},
      {oneProbe(R"({"a":{"type":"string","colour":"red"}})"), "probe catalog: schema"},
      {oneProbe("{}", R"(,"version_strings":{"v":"nginx/[0-9]+$"})"),
       "probe catalog: version string v is not anchored"},
      {oneProbe(R"({"version_string":{"type":"enum","values":["v","w"]}})", R"(,"version_strings":{"v":"^v$"})"),
       "probe catalog: x.one version_string w has no pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = parseProbes(c.doc);
    // ASSERT ends the test here if the document was accepted, so error() is not read from a good
    // result.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), ::testing::HasSubstr(c.message));
  }
  // The counterpart of the last broken row: the same parameter without the value w, whose pattern
  // was missing.
  auto good = parseProbes(
      oneProbe(R"({"version_string":{"type":"enum","values":["v"]}})", R"(,"version_strings":{"v":"^v$"})"));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->at("x.one").versionRE.size(), 1u);
  // Later probes of the same id replace earlier ones.
  EXPECT_DEATH((void)mustProbes(cases[0].doc), "probe catalog: schema");
}

// An empty code together with an empty message stands for an admitted source.
struct reasonCase {
  std::string name;
  std::string probe;
  std::string params;  // JSON object
  std::string code;
  std::string message;
};

grant::Grant rootsGrant() {
  grant::Grant g;
  g.publisher = "pub";
  // The single root lets the table place paths on it, under it and beside it: "C:\datax\y.dll"
  // shares its leading characters but is outside.
  g.roots = {"C:\\data"};
  return g;
}

// Rows check the order of the refusals as well as their texts. "name order" holds both an unknown
// name and a bad enum value and expects the name, and "control before pattern" holds a line feed
// and expects the control character message.
TEST(ProbeReasonTest, AdmissionTable) {
  // The raw strings use the delimiter j because a filter ending in ")" followed by a quote would
  // close a plain raw string early. Backslashes are doubled for JSON, so "C:\\data" in a row means
  // C:\data. The "too long" row has 129 characters, one over the limit of 128.
  const reasonCase cases[] = {
      {"unknown", "win.nothing", "{}", "capability_missing", "probe win.nothing is not in this agent's registry"},
      {"linux only", "linux.timedatectl", "{}", "capability_missing",
       "probe linux.timedatectl does not run on windows"},
      {"database reader", "win.mssql_query", R"j({"query":"SELECT 1"})j", "", ""},
      {"name order", "win.cmdlet_settings", R"j({"cmdlet":"get-vm","a":1})j", "invalid_value",
       "probe win.cmdlet_settings has no parameter \"a\""},
      {"enum bytes", "win.cmdlet_settings", R"j({"cmdlet":"get-vm"})j", "invalid_value",
       "probe win.cmdlet_settings parameter cmdlet: \"get-vm\" is not one of the registered values"},
      {"enum ok", "win.cmdlet_settings", R"j({"cmdlet":"Get-VM"})j", "", ""},
      {"required", "win.feature", "{}", "invalid_value", "probe win.feature needs parameter name"},
      {"null given", "win.feature", R"j({"name":null})j", "invalid_value",
       "probe win.feature parameter name: not a string"},
      {"control before pattern", "win.feature", "{\"name\":\"a\\nb\"}", "invalid_value",
       "probe win.feature parameter name: control character"},
      {"cr", "win.feature", "{\"name\":\"a\\r\"}", "invalid_value",
       "probe win.feature parameter name: control character"},
      {"nul", "win.feature", "{\"name\":\"a\\u0000\"}", "invalid_value",
       "probe win.feature parameter name: control character"},
      {"too long", "win.feature", R"j({"name":")j" + std::string(129, 'a') + "\"}", "invalid_value",
       "probe win.feature parameter name: longer than 128"},
      {"pattern", "win.feature", R"j({"name":"a b"})j", "invalid_value",
       "probe win.feature parameter name: does not match the registered pattern"},
      {"string ok", "win.feature", R"j({"name":"Web-*"})j", "", ""},
      {"ldap text after", "win.ad_query", R"j({"cmdlet":"Get-ADUser","filter":"(cn=a)(cn=b)"})j", "invalid_value",
       "probe win.ad_query parameter filter: LDAP filter: text after the filter: \"(cn=b)\""},
      {"ldap ok", "win.ad_query",
       R"j({"cmdlet":"Get-ADUser","filter":"(&(objectClass=user)(cn=a))","props":"cn,mail"})j", "", ""},
      {"props pattern", "win.ad_query", R"j({"cmdlet":"Get-ADUser","filter":"(cn=a)","props":"cn;x"})j",
       "invalid_value", "probe win.ad_query parameter props: does not match the registered pattern"},
      {"path ok", "win.file_version", R"j({"path":"C:\\data\\x.dll"})j", "", ""},
      {"path root itself", "win.file_version", R"j({"path":"C:\\data"})j", "", ""},
      {"path beside root", "win.file_version", R"j({"path":"C:\\datax\\y.dll"})j", "permission_boundary",
       "probe win.file_version parameter path: path outside the publisher's roots"},
      {"path case", "win.file_version", R"j({"path":"C:\\DATA\\x.dll"})j", "permission_boundary",
       "probe win.file_version parameter path: path outside the publisher's roots"},
      {"path dotdot", "win.file_version", R"j({"path":"C:\\data\\..\\x"})j", "invalid_value",
       "probe win.file_version parameter path: not a clean absolute path"},
      {"path trailing", "win.file_version", R"j({"path":"C:\\data\\"})j", "invalid_value",
       "probe win.file_version parameter path: not a clean absolute path"},
      {"path doubled", "win.file_version", R"j({"path":"C:\\data\\\\x"})j", "invalid_value",
       "probe win.file_version parameter path: not a clean absolute path"},
      {"path relative", "win.file_version", R"j({"path":"data\\x"})j", "invalid_value",
       "probe win.file_version parameter path: not a clean absolute path"},
      {"path not text", "win.file_version", R"j({"path":7})j", "invalid_value",
       "probe win.file_version parameter path: not a string"},
      {"bool", "bin.version", R"j({"flag":true})j", "invalid_value", "probe bin.version parameter flag: not a string"},
  };
  auto g = rootsGrant();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, since probeReason may rewrite the parameters it is given.
    planSource s;
    s.probe_id = c.probe;
    s.params = bj::parse(c.params).as_object();
    // The platform is passed as text, so the table gives the same answers on whichever system the
    // test is run.
    auto [code, msg] = probeReason(s, "windows", &g);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(msg, c.message);
  }
}

TEST(ProbeReasonTest, PathsAreExpandedAndTurnedBeforeTheCheck) {
  ::setenv("ProgramFiles", "C:\\data\\Program Files", 1);
  // The variable set above points below the root C:\data, so the expanded path can be admitted
  // under rootsGrant.
  planSource s;
  s.probe_id = "win.file_version";
  s.params = bj::parse(R"({"path":"%ProgramFiles%/nginx/nginx.exe"})").as_object();
  auto g = rootsGrant();
  EXPECT_EQ(probeReason(s, "windows", &g), probeRefusal{});
  // The source now holds the rewritten path, and the following call with no grant therefore checks
  // this text and not the one with the variable.
  EXPECT_EQ(s.params.at("path").as_string(), "C:\\data\\Program Files\\nginx\\nginx.exe");
  // Without a grant a clean path is outside every root.
  EXPECT_EQ(probeReason(s, "windows", nullptr).first, "permission_boundary");
  // An unset variable stays as written, and the text is then not an absolute path.
  s.params = bj::parse(R"({"path":"%HalvarineUnset%/x"})").as_object();
  EXPECT_EQ(probeReason(s, "windows", &g).second, "probe win.file_version parameter path: not a clean absolute path");
  // The rewrite stays in the source although the value was refused: the slash has been turned
  // while the unset variable is unchanged.
  EXPECT_EQ(s.params.at("path").as_string(), "%HalvarineUnset%\\x");
  ::unsetenv("ProgramFiles");
}

// Calls check directly on hand-made parameters, without a catalog. A null grant is enough because
// none of them is a path.
TEST(ProbeParamTest, IntegersAndBooleans) {
  probeParam in;
  in.type = "integer";
  probeParam b;
  b.type = "boolean";
  probeParam odd;
  odd.type = "colour";
  struct valueCase {
    // Points at one of the parameters above, which outlive the table.
    const probeParam* p;
    std::string json;
    std::string detail;
  };
  // "3.0" and "3.5" both arrive as doubles and differ in whether a whole number comes back from
  // the cast. "1e300" is stopped by the range test before any cast, and 18446744073709551615
  // arrives as an unsigned value above the int64 range. The unknown type needs a string value,
  // since other kinds are refused earlier.
  const valueCase cases[] = {
      {&in, "3", ""},
      {&in, "3.0", ""},
      {&in, "-2", ""},
      {&in, "3.5", "not an integer"},
      {&in, "\"3\"", "not an integer"},
      {&in, "1e300", "not an integer"},
      {&in, "18446744073709551615", "not an integer"},
      {&b, "true", ""},
      {&b, "\"true\"", "not a boolean"},
      {&odd, "\"x\"", "unknown parameter type colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.p->check(bj::parse(c.json), nullptr).second, c.detail);
  }
}

TEST(LDAPFilterTest, Grammar) {
  struct filterCase {
    std::string filter;
    std::string err;  // empty: passes
  };
  // Both sides of the nesting limit. In deep16 the item sits inside 16 "(&" levels and is read at
  // depth 16, which passes; deep17 wraps that once more, so the item is reached at depth 17 and
  // refused.
  std::string deep16, deep17;
  for (int i = 0; i < 16; ++i) deep16 += "(&";
  deep16 += "(cn=a)" + std::string(16, ')');
  deep17 = "(&" + deep16 + ")";
  // Messages quote the remaining text with backslashes doubled, and C++ doubles them again: the
  // filter (cn=\2) is reported with "\\2)", written here with four. The row with a NUL gives its
  // length, 8, because the string would otherwise end at that byte.
  const filterCase cases[] = {
      {"(&(objectClass=user)(cn=a))", ""},
      {"(cn=a)(cn=b)", "text after the filter: \"(cn=b)\""},
      {"(cn=a(b))", "unescaped '(' in a value"},
      {"(cn=\\2)", "bad escape at \"\\\\2)\""},
      {"(cn=\\2", "bad escape at \"\\\\2\""},
      {"(cn=\\28x\\29)", ""},
      {"(cn=\\4A\\4a)", ""},
      {"(&)", "empty and/or"},
      {"(|)", "empty and/or"},
      {"(!(cn=a)(cn=b))", "missing )"},
      {"(userAccountControl:1.2.840.113556.1.4.803:=2)", ""},
      {"(1.2.840.113556.1.4.803:=2)", ""},
      {"(:dn:2.4.6.8.10:=Dino)", "bad item at \":dn:2.4.6.8.10:=Dino)\""},
      {"(cn<a)", "bad item at \"cn<a)\""},
      {"(cn=)", ""},
      {"(cn=*a*)", ""},
      {"(cn;lang-en:dn:=x)", ""},
      {"(cn~=x)", ""},
      {"(cn>=x)", ""},
      {"cn=a", "expected ( at \"cn=a\""},
      {"", "expected ( at \"\""},
      {"(cn=a", "missing )"},
      {std::string("(cn=a\0b)", 8), "unescaped '\\x00' in a value"},
      {deep16, ""},
      {deep17, "nested deeper than 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto st = checkLDAPFilter(c.filter);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      // Compares the whole message, so the quoted remainder also shows where the reader stopped.
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace halvarine::agent
