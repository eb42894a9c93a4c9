#include "internal/agent/plan/admit.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/agent/plan/admithelpers.h"
#include "internal/agent/plan/timelayout.h"
#include "internal/base/log.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;

grant::Grant grantOf(std::string publisher, int64_t version) {
  grant::Grant g;
  g.publisher = std::move(publisher);
  g.version = version;
  for (const auto& [k, _] : itemKindSources()) g.watch_kinds.push_back(k);
  g.source_kinds = {"file", "registry", "ldap", "osquery", "log_file", "event_channel", "journal", "probe", "local"};
  g.probes.star = true;
  g.osquery_tables.byTable["processes"].star = true;
  g.osquery_tables.byTable["users"].members = {"uid", "username"};
  return g;
}

// kyv: roots and file limits; narrow: file_meta over files only; free: no bounds, and a kind this
// agent does not know.
grant::Set grants() {
  grant::Grant kyv = grantOf("kyv", 2);
  kyv.roots = {"C:\\Data", "\\\\srv\\share"};
  kyv.quota.max_file_bytes = 1000;
  kyv.quota.max_files_per_source = 50;
  grant::Grant narrow = grantOf("narrow", 1);
  narrow.watch_kinds = {"file_meta"};
  narrow.source_kinds = {"file"};
  narrow.probes = {};
  grant::Grant free = grantOf("free", 1);
  free.watch_kinds.push_back("bogus");
  free.osquery_tables.named = true;
  return grant::Set({{"kyv", kyv}, {"narrow", narrow}, {"free", free}});
}

planItem item(const std::string& json) {
  planItem it;
  auto st = decodeItem(bj::parse(json), it, true);
  EXPECT_TRUE(st) << json << ": " << st.error().text();
  return it;
}

// A stand-in for the probe catalog: "p.path" declares a path parameter, "p.inst" runs the
// instance's binary, every other id is unknown.
class fakeProbes : public probeAdmission {
 public:
  std::pair<std::string, std::string> probeReason(planSource& s, std::string_view platform,
                                                  const grant::Grant*) const override {
    if (s.probe_id != "p.path" && s.probe_id != "p.inst") {
      return {"capability_missing", "probe " + s.probe_id + " is not in this agent's registry"};
    }
    if (auto* v = s.params.if_contains("dir"); v && v->is_string()) {
      std::string p(v->get_string());
      for (char& c : p) c = c == '/' ? '\\' : c;
      s.params["dir"] = p;
    }
    (void)platform;
    return {};
  }
  bool runsInstance(std::string_view id) const override { return id == "p.inst"; }
};

TEST(ItemReason, ChecksInOrder) {
  grant::Set set = grants();
  fakeProbes probes;
  admissionEnv env{allItemKinds(), &probes, "windows"};
  admissionEnv noRegistry = env;
  noRegistry.builtKinds.erase("registry");
  std::string longPattern(512, 'a');
  struct testCase {
    std::string json;
    std::string code, detail;  // detail ending in "*": a prefix
    std::map<std::string, int64_t> versions = {};
    const admissionEnv* env = nullptr;
  };
  std::vector<testCase> cases = {
      // the common checks, in order
      {R"({"id":"x","kind":"bogus"})", "invalid_value", "item without id or publisher"},
      {R"({"publisher":"kyv","kind":"metrics"})", "invalid_value", "item without id or publisher"},
      {R"({"id":"x","publisher":"acme","kind":"bogus"})", "grant_invalid", "no verified grant for acme"},
      {R"({"id":"x","publisher":"narrow","kind":"registry","source":{"kind":"registry"}})", "permission_boundary",
       "registry/registry outside the grant of narrow"},
      {R"({"id":"x","publisher":"narrow","kind":"file_meta","source":{"kind":"registry"}})", "permission_boundary",
       "file_meta/registry outside the grant of narrow"},
      {R"({"id":"x","publisher":"narrow","kind":"metrics"})", "permission_boundary",
       "metrics/ outside the grant of narrow"},
      {R"({"id":"x","publisher":"narrow","kind":"file_meta","source":{"kind":"file","paths":["C:\\x"],"probe_id":"p"}})",
       "permission_boundary", "file_meta/file outside the grant of narrow"},
      {R"({"id":"x","publisher":"kyv","kind":"metrics"})",
       "grant_invalid",
       "grant kyv@3 needed, agent holds @2",
       {{"kyv", 3}}},
      {R"({"id":"x","publisher":"kyv","kind":"metrics"})", "", "", {{"kyv", 2}, {"other", 9}}},
      {R"({"id":"x","publisher":"kyv","kind":"file_meta","source":{"kind":"file","paths":["C:\\Data\\a"],"limits":{"max_file_bytes":2000}}})",
       "permission_boundary", "limits.max_file_bytes 2000 above the grant's 1000"},
      {R"({"id":"x","publisher":"kyv","kind":"file_meta","source":{"kind":"file","paths":["C:\\Data\\a"],"limits":{"max_files":100}}})",
       "permission_boundary", "limits.max_files 100 above the grant's 50"},
      {R"({"id":"x","publisher":"free","kind":"file_meta","source":{"kind":"file","paths":["C:\\a"],"limits":{"max_files":100,"max_file_bytes":5000}}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"file_meta","source":{"kind":"file","paths":["C:\\Data\\a","C:\\Other"]}})",
       "permission_boundary", "path outside the roots of kyv"},
      {R"({"id":"x","publisher":"kyv","kind":"file_meta","source":{"kind":"file","paths":["C:/Data/../Other"]}})",
       "permission_boundary", "path outside the roots of kyv"},
      {R"({"id":"x","publisher":"kyv","kind":"file_meta","source":{"kind":"file","paths":["c:\\data\\a"]}})",
       "permission_boundary", "path outside the roots of kyv"},
      {R"({"id":"x","publisher":"kyv","kind":"file_meta","source":{"kind":"file","paths":["\\\\srv\\share\\logs"]}})",
       "", ""},
      // a path without a drive or share cannot be held against the roots
      {R"({"id":"x","publisher":"kyv","kind":"file_meta","source":{"kind":"file","paths":["rel\\a"]}})",
       "permission_boundary", "path outside the roots of kyv"},
      {R"({"id":"x","publisher":"kyv","kind":"file_meta","source":{"kind":"file","paths":["\\Data\\a"]}})",
       "permission_boundary", "path outside the roots of kyv"},
      {R"({"id":"x","publisher":"kyv","kind":"file_meta","source":{"kind":"file","paths":["C:Data\\a"]}})",
       "permission_boundary", "path outside the roots of kyv"},
      {R"({"id":"x","publisher":"free","kind":"file_meta","source":{"kind":"file","paths":["rel\\a","\\b"]}})", "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"probe","source":{"kind":"probe","probe_id":"p.none"}})",
       "capability_missing", "probe p.none is not in this agent's registry"},
      {R"({"id":"x","publisher":"kyv","kind":"probe","source":{"kind":"probe","probe_id":"p.inst","process_path":"app.exe"}})",
       "invalid_value", "probe p.inst runs the instance's own binary and the plan names no absolute process_path"},
      {R"({"id":"x","publisher":"kyv","kind":"probe","source":{"kind":"probe","probe_id":"p.inst","process_path":"C:\\App\\app.exe"}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"probe","probe_id":"p.none"}})",
       "capability_missing", "probe p.none is not in this agent's registry"},
      {R"({"id":"x","publisher":"free","kind":"bogus"})", "capability_missing", "no bogus runner in this agent"},
      {R"({"id":"x","publisher":"kyv","kind":"registry","source":{"kind":"registry","keys":["HKLM\\A"]}})",
       "capability_missing",
       "no registry runner in this agent",
       {},
       &noRegistry},
      {R"({"id":"x","publisher":"kyv","kind":"metrics"})", "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"file_meta"})", "invalid_value", "item has no source"},
      {R"({"id":"x","publisher":"kyv","kind":"file_meta","source":{"kind":"registry","keys":["HKLM\\A"]}})",
       "capability_missing", "file_meta cannot read a registry source"},
      {R"({"id":"x","publisher":"kyv","kind":"config","source":{"kind":"file"}})", "invalid_value",
       "source has no paths"},
      {R"({"id":"x","publisher":"kyv","kind":"effective_access","source":{"kind":"registry"}})", "invalid_value",
       "registry source without keys"},
      // the checks by kind
      {R"({"id":"x","publisher":"kyv","kind":"ldap","source":{"kind":"ldap"}})", "invalid_value",
       "ldap source without a query"},
      {R"({"id":"x","publisher":"kyv","kind":"ldap","source":{"kind":"ldap","ldap":{"base":"DC=x"}}})", "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"config","source":{"kind":"file","paths":["C:\\Data\\a"],"read":"raw"}})",
       "capability_missing", "config read mode raw"},
      {R"({"id":"x","publisher":"kyv","kind":"osquery","source":{"kind":"osquery","query":"select username from users"}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"osquery","source":{"kind":"osquery","query":"select shell from users"}})",
       "permission_boundary", "query reads users.shell outside the grant of kyv"},
      {R"({"id":"x","publisher":"kyv","kind":"osquery","source":{"kind":"osquery","query":"select * from mounts"}})",
       "permission_boundary", "query reads table mounts outside the grant of kyv"},
      {R"({"id":"x","publisher":"kyv","kind":"osquery","source":{"kind":"osquery","query":"drop table users"}})",
       "invalid_value", "query: a query must begin with SELECT or WITH"},
      {R"({"id":"x","publisher":"free","kind":"osquery","source":{"kind":"osquery","query":"select * from mounts"}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"eventlog","source":{"kind":"event_channel"}})", "invalid_value",
       "event channel source without a channel"},
      {R"({"id":"x","publisher":"kyv","kind":"eventlog","source":{"kind":"event_channel","channel":"Security"},"filter":{"where":{"op":"exists","field":"a"}}})",
       "invalid_value", "filter.where (keep) needs an access-log file source, not an event channel"},
      {R"({"id":"x","publisher":"kyv","kind":"eventlog","source":{"kind":"event_channel","channel":"Security"},"filter":{"regex":"("}})",
       "invalid_value", "filter.regex: *"},
      {R"({"id":"x","publisher":"kyv","kind":"journald","source":{"kind":"journal","transport":"kmsg"}})",
       "invalid_value", "journal transport kmsg"},
      {R"({"id":"x","publisher":"kyv","kind":"journald","source":{"kind":"journal"}})", "invalid_value",
       "journal source without units or identifiers"},
      {R"({"id":"x","publisher":"kyv","kind":"journald","source":{"kind":"journal","transport":"audit"}})", "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"journald","source":{"kind":"journal","units":["a"]},"filter":{"where":{"op":"exists","field":"a"}}})",
       "invalid_value", "filter.where (keep) needs an access-log file source, not the journal"},
      {R"({"id":"x","publisher":"kyv","kind":"registry","source":{"kind":"registry"}})", "invalid_value",
       "registry source without keys"},
      {R"({"id":"x","publisher":"kyv","kind":"registry_acl","source":{"kind":"registry","keys":["HKLM\\A","HKXX\\B"]}})",
       "invalid_value", "registry key HKXX\\B is not a registry path"},
      {R"({"id":"x","publisher":"kyv","kind":"registry","source":{"kind":"registry","keys":["hkey_local_machine/Software"]}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"file_grep","source":{"kind":"file","paths":["C:\\Data\\a"]}})",
       "invalid_value", "file_grep pattern missing or longer than 512 bytes"},
      {R"({"id":"x","publisher":"kyv","kind":"file_grep","source":{"kind":"file","paths":["C:\\Data\\a"],"pattern":")" +
           longPattern + R"("}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"file_grep","source":{"kind":"file","paths":["C:\\Data\\a"],"pattern":"a)" +
           longPattern + R"("}})",
       "invalid_value", "file_grep pattern missing or longer than 512 bytes"},
      {R"({"id":"x","publisher":"kyv","kind":"file_grep","source":{"kind":"file","paths":["C:\\Data\\a"],"pattern":"("}})",
       "invalid_value", "pattern: *"},
      {R"({"id":"x","publisher":"kyv","kind":"file_grep","source":{"kind":"file","paths":["C:\\Data\\a"],"pattern":"a","max_lines":501}})",
       "invalid_value", "max_lines outside 1..500"},
      {R"({"id":"x","publisher":"kyv","kind":"file_grep","source":{"kind":"file","paths":["C:\\Data\\a"],"pattern":"a","max_lines":-1}})",
       "invalid_value", "max_lines outside 1..500"},
      {R"({"id":"x","publisher":"kyv","kind":"file_grep","source":{"kind":"file","paths":["C:\\Data\\a"],"pattern":"\\bpass\\w+","max_lines":500}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"]}})",
       "capability_missing", "log syntax "},
      {R"({"id":"x","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"],"log_syntax":"plain","sample":"access_log"}})",
       "invalid_value", "sample access_log needs an access log syntax, not plain"},
      {R"({"id":"x","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"],"log_syntax":"plain","sample":"nginx_status"}})",
       "capability_missing", "sample reader nginx_status on a log"},
      {R"({"id":"x","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"],"log_syntax":"plain","time_format":"no elements"}})",
       "invalid_value", "time_format has no date or time element*"},
      {R"({"id":"x","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"],"log_syntax":"plain","time_format":"RFC3339"}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"],"log_syntax":"w3c"},"filter":{"where":{"op":"exists","field":"a"}}})",
       "capability_missing", "filter.where needs a parsed access log syntax, not w3c"},
      {R"({"id":"x","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"],"log_syntax":"iis-w3c"},"filter":{"where":{"op":"regex","field":"cs-uri-stem","value":"^/api"}}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"],"log_syntax":"nginx-access"},"filter":{"where":{"op":"not","of":[{"op":"exists","field":"a"},{"op":"exists","field":"b"}]}}})",
       "invalid_value", "filter.where: not needs one operand"},
      {R"j({"id":"x","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"],"log_syntax":"plain"},"filter":{"regex":"(?P<code>\\d+)","count":[{"name":"errors","by":"code"},{"name":"x","by":"nope"}]}})j",
       "invalid_value", "filter.count x: by names nope, which is not a named group of its regex or of filter.regex"},
      {R"({"id":"x","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"],"log_syntax":"apache-access"},"filter":{"count":[{"name":"x","by":"status"}]}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","protocol":"fcgi","port":9000}})",
       "invalid_value", "protocol fcgi needs a sample reader"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","socket":"/run/x.sock","sample":"haproxy_stats"}})",
       "capability_missing", "socket sources on windows"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","protocol":"unix","sample":"haproxy_stats"}})",
       "invalid_value", "protocol unix needs a socket"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local"}})", "invalid_value", "port 0"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","port":21,"protocol":"ftp"}})",
       "invalid_value", "protocol ftp"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","port":80,"protocol":"http","http_path":"/a b"}})",
       "invalid_value", "http_path"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","port":80,"address":"localhost"}})",
       "invalid_value", "address must be an IP address of this server, not a name"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","port":80,"protocol":"tcp","body":true}})",
       "invalid_value", "body needs protocol http or https"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","port":80,"protocol":"tcp","sample":"nginx_status"}})",
       "invalid_value", "sample nginx_status is read over http, https"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","port":80,"protocol":"tcp","sample":"port_stats"}})",
       "capability_missing", "sample reader port_stats on windows"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","port":80,"protocol":"http","sample":"foo"}})",
       "capability_missing", "sample reader foo"},
      {R"({"id":"x","publisher":"kyv","kind":"local_probe","source":{"kind":"local","port":443,"protocol":"https","address":"::1","body":true,"sample":"apache_status"}})",
       "", ""},
      {R"({"id":"x","publisher":"kyv","kind":"object_audit","source":{"kind":"file"}})", "invalid_value",
       "object_audit file source without paths"},
      {R"j({"id":"x","publisher":"kyv","kind":"object_audit","source":{"kind":"ldap","ldap":{"filter":"(x=1)"}}})j",
       "invalid_value", "object_audit ldap source without a base DN"},
      {R"({"id":"x","publisher":"kyv","kind":"object_audit","source":{"kind":"registry"}})", "invalid_value",
       "registry source without keys"},
      {R"({"id":"x","publisher":"kyv","kind":"object_audit","source":{"kind":"file","paths":["C:\\Data"],"keys":["nohive"]}})",
       "invalid_value", "registry key nohive is not a registry path"},
      {R"({"id":"x","publisher":"kyv","kind":"effective_access","source":{"kind":"registry","keys":["HKLM\\A"],"recursive":true}})",
       "invalid_value", "effective_access over a registry source does not descend into subkeys (recursive)"},
      {R"({"id":"x","publisher":"kyv","kind":"effective_access","source":{"kind":"registry","keys":["HKLM\\A*\\B"]}})",
       "invalid_value", "registry key HKLM\\A*\\B: a pattern (* ?) is allowed in the last key name only"},
      {R"({"id":"x","publisher":"kyv","kind":"effective_access","source":{"kind":"registry","keys":["HKLM\\Soft*"]}})",
       "invalid_value", "registry key HKLM\\Soft*: a pattern directly under the hive is not evaluated"},
      {R"({"id":"x","publisher":"kyv","kind":"effective_access","source":{"kind":"registry","keys":["HKLM\\Software\\K*"]}})",
       "", ""},
  };
  // 16 paths or keys pass, 17 do not.
  auto many = [](int n, const std::string& prefix) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("\"") + prefix + std::to_string(i) + "\"";
    return out;
  };
  for (int n : {16, 17}) {
    bool ok = n == 16;
    cases.push_back({R"({"id":"x","publisher":"kyv","kind":"object_audit","source":{"kind":"file","paths":[)" +
                         many(n, "C:\\\\Data\\\\f") + "]}}",
                     ok ? "" : "invalid_value", ok ? "" : "object_audit names more than 16 paths"});
    cases.push_back({R"({"id":"x","publisher":"kyv","kind":"effective_access","source":{"kind":"file","paths":[)" +
                         many(n, "C:\\\\Data\\\\f") + "]}}",
                     ok ? "" : "invalid_value", ok ? "" : "effective_access names more than 16 paths"});
    cases.push_back({R"({"id":"x","publisher":"kyv","kind":"effective_access","source":{"kind":"registry","keys":[)" +
                         many(n, "HKLM\\\\K\\\\k") + "]}}",
                     ok ? "" : "invalid_value", ok ? "" : "effective_access names 17 registry keys; at most 16"});
  }
  for (const auto& c : cases) {
    planItem it = item(c.json);
    auto [code, detail] = itemReason(it, set, c.versions, c.env ? *c.env : env);
    EXPECT_EQ(code, c.code) << c.json;
    if (!c.detail.empty() && c.detail.back() == '*') {
      EXPECT_TRUE(detail.starts_with(c.detail.substr(0, c.detail.size() - 1))) << c.json << ": " << detail;
    } else {
      EXPECT_EQ(detail, c.detail) << c.json;
    }
  }
}

TEST(ItemReason, AdmissionRewritesProbePathsAndCompilesPredicates) {
  grant::Set set = grants();
  fakeProbes probes;
  admissionEnv env{allItemKinds(), &probes, "windows"};
  planItem p = item(
      R"({"id":"p","publisher":"kyv","kind":"probe","source":{"kind":"probe","probe_id":"p.path","params":{"dir":"C:/App/logs"}}})");
  EXPECT_EQ(itemReason(p, set, {}, env).first, "");
  EXPECT_EQ(p.source->params.at("dir").as_string(), "C:\\App\\logs");

  planItem l = item(
      R"({"id":"l","publisher":"kyv","kind":"log_reader","source":{"kind":"log_file","paths":["C:\\Data\\a"],"log_syntax":"nginx-access"},"filter":{"where":{"op":"any","of":[{"op":"regex","field":"path","value":"^/admin"},{"op":"gte","field":"status","value":"500"}]}}})");
  EXPECT_EQ(itemReason(l, set, {}, env).first, "");
  planItem copy = l;  // copies share the compiled expressions
  EXPECT_EQ(copy.filter->where->of[0].re, l.filter->where->of[0].re);
  ASSERT_NE(copy.filter->where->of[0].re, nullptr);
  EXPECT_TRUE(copy.filter->where->match({{"path", "/admin/x"}, {"status", "200"}}));
  EXPECT_TRUE(copy.filter->where->match({{"path", "/"}, {"status", "503"}}));
  EXPECT_FALSE(copy.filter->where->match({{"path", "/"}, {"status", "404"}}));

  // Without the probes built, a probe item is refused for its kind, its checks not run.
  admissionEnv without{allItemKinds(), nullptr, "windows"};
  without.builtKinds.erase("probe");
  planItem q = item(R"({"id":"q","publisher":"kyv","kind":"probe","source":{"kind":"probe","probe_id":"p.none"}})");
  auto r = itemReason(q, set, {}, without);
  EXPECT_EQ(r.first, "capability_missing");
  EXPECT_EQ(r.second, "no probe runner in this agent");
}

TEST(Predicate, CompileChecks) {
  auto node = [](const std::string& json) {
    predicate p;
    auto st = decodePredicate(bj::parse(json), p, true);
    EXPECT_TRUE(st) << json;
    return p;
  };
  auto nest = [](int levels) {
    std::string s = R"({"op":"exists","field":"a"})";
    for (int i = 1; i < levels; ++i) s = R"({"op":"not","of":[)" + s + "]}";
    return s;
  };
  struct testCase {
    std::string json, err;  // "*" at the end: a prefix
  };
  for (const auto& c : std::vector<testCase>{
           {nest(9), ""},
           {nest(10), "nested deeper than 8"},
           {R"({"op":"all"})", "all needs operands"},
           {R"({"op":"any","of":[]})", "any needs operands"},
           {R"({"op":"not","of":[{"op":"exists","field":"a"},{"op":"exists","field":"b"}]})", "not needs one operand"},
           {R"({"op":"all","field":"x","value":1,"of":[{"op":"exists","field":"a"}]})", ""},
           {R"({"op":"all","of":[{"op":"exists","field":"a"},{"op":"like","field":"b"}]})", "unknown op \"like\""},
           {R"({"op":"equals","value":"x"})", "equals without a field"},
           {R"({"op":"gt","field":"a","value":"10"})", ""},
           {R"({"op":"gt","field":"a","value":true})", "gt value must be a number"},
           {R"({"op":"lte","field":"a"})", "lte value must be a number"},
           {R"({"op":"in","field":"a"})", "in without values"},
           {R"({"op":"not_in","field":"a","values":[]})", "not_in without values"},
           {R"({"op":"regex","field":"a","value":5})", "regex value must be a string"},
           {R"({"op":"not_regex","field":"a","value":"("})", "missing ): (*"},
           {R"({"op":"equals","field":"a"})", "equals without a value"},
           {R"({"op":"has_token","field":"a","value":null})", "has_token without a value"},
           {R"({"op":"absent","field":"a"})", ""},
       }) {
    predicate p = node(c.json);
    auto st = p.compile(0);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.json << ": " << st.error().text();
    } else if (c.err.back() == '*') {
      ASSERT_FALSE(st) << c.json;
      EXPECT_TRUE(st.error().text().starts_with(c.err.substr(0, c.err.size() - 1))) << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.json;
      EXPECT_EQ(st.error().text(), c.err) << c.json;
    }
  }
}

TEST(Predicate, Match) {
  struct testCase {
    std::string json;
    fieldRecord record;
    bool want;
  };
  std::vector<testCase> cases = {
      {R"({"op":"equals","field":"status","value":200})", {{"status", "200"}}, true},
      {R"({"op":"equals","field":"status","value":200})", {{"status", "200.0"}}, false},
      {R"({"op":"equals","field":"status","value":1.5})", {{"status", "1.5"}}, true},
      {R"({"op":"equals","field":"status","value":1e21})", {{"status", "1000000000000000000000"}}, true},
      {R"({"op":"equals","field":"m","value":"GET"})", {{"m", "get"}}, true},
      {R"({"op":"equals","field":"m","value":"STRASSE"})",
       {{"m",
         "stra\xc3\x9f"
         "e"}},
       false},
      {R"({"op":"equals","field":"m","value":"\u00c9T\u00c9"})", {{"m", "\xc3\xa9t\xc3\xa9"}}, true},
      {R"({"op":"equals","field":"ok","value":true})", {{"ok", "TRUE"}}, true},
      {R"({"op":"not_equals","field":"m","value":"GET"})", {}, true},
      {R"({"op":"not_equals","field":"m","value":"GET"})", {{"m", ""}}, true},
      {R"({"op":"not_equals","field":"m","value":"GET"})", {{"m", "Get"}}, false},
      {R"({"op":"equals","field":"m","value":"GET"})", {}, false},
      {R"({"op":"in","field":"m","values":["GET","head"]})", {{"m", "HEAD"}}, true},
      {R"({"op":"in","field":"m","values":["GET"]})", {}, false},
      {R"({"op":"not_in","field":"m","values":["GET"]})", {}, true},
      {R"({"op":"not_in","field":"m","values":["GET"]})", {{"m", "post"}}, true},
      {R"({"op":"not_in","field":"m","values":["GET"]})", {{"m", "get"}}, false},
      {R"({"op":"regex","field":"p","value":"adm"})", {{"p", "/x/admin"}}, true},
      {R"({"op":"regex","field":"p","value":"adm"})", {}, false},
      {R"({"op":"not_regex","field":"p","value":"adm"})", {}, true},
      {R"({"op":"not_regex","field":"p","value":"adm"})", {{"p", "/admin"}}, false},
      {R"({"op":"has_token","field":"m","value":"GET"})", {{"m", "get, post;head"}}, true},
      {R"({"op":"has_token","field":"m","value":"GET"})", {{"m", "GETX"}}, false},
      {R"({"op":"has_token","field":"m","value":"GET"})", {}, false},
      {R"({"op":"gt","field":"n","value":5})", {{"n", "abc"}}, false},
      {R"({"op":"lte","field":"n","value":5})", {{"n", "abc"}}, false},
      {R"({"op":"gt","field":"n","value":"10"})", {{"n", "9.5"}}, false},
      {R"({"op":"gt","field":"n","value":"10"})", {{"n", "1e2"}}, true},
      {R"({"op":"gte","field":"n","value":10})", {{"n", "10"}}, true},
      {R"({"op":"lt","field":"n","value":10})", {{"n", "-3"}}, true},
      {R"({"op":"gt","field":"n","value":10})", {}, false},
      {R"({"op":"exists","field":"n"})", {{"n", ""}}, false},
      {R"({"op":"absent","field":"n"})", {{"n", ""}}, true},
      {R"({"op":"all","of":[{"op":"exists","field":"a"},{"op":"exists","field":"b"}]})", {{"a", "1"}}, false},
      {R"({"op":"any","of":[{"op":"exists","field":"a"},{"op":"exists","field":"b"}]})", {{"b", "1"}}, true},
      {R"({"op":"not","of":[{"op":"exists","field":"a"}]})", {{"a", "1"}}, false},
  };
  for (const auto& c : cases) {
    predicate p;
    ASSERT_TRUE(decodePredicate(bj::parse(c.json), p, true));
    ASSERT_TRUE(p.compile(0)) << c.json;
    EXPECT_EQ(p.match(c.record), c.want) << c.json;
  }
  EXPECT_EQ(predicate::text(bj::value(200)), "200");
  EXPECT_EQ(predicate::text(bj::value(1.5)), "1.5");
  EXPECT_EQ(predicate::text(bj::parse("9007199254740993")), "9007199254740992");
  EXPECT_EQ(predicate::text(bj::parse("1e21")), "1000000000000000000000");
  EXPECT_EQ(predicate::text(bj::parse("-0.000001")), "-0.000001");
  EXPECT_EQ(predicate::text(bj::value(false)), "false");
  EXPECT_EQ(predicate::number(bj::value("  7")), std::nullopt);
  EXPECT_EQ(predicate::number(bj::value("+7")), 7.0);
  EXPECT_EQ(predicate::number(bj::value(true)), std::nullopt);
}

TEST(RegistryPaths, Split) {
  struct testCase {
    std::string in, hive, subkey;
    bool ok;
  };
  for (const auto& c : std::vector<testCase>{
           {"HKLM\\Software\\KYV", "HKLM", "Software\\KYV", true},
           {"hklm/Software/Vendor", "HKLM", "Software\\Vendor", true},
           {" HKEY_LOCAL_MACHINE\\Software\\ ", "HKLM", "Software", true},
           {"HKLM\\Software\\..\\SAM", "", "", false},
           {" hkey_current_user/Software/ ", "HKCU", "Software", true},
           {"HKU", "HKU", "", true},
           {"HKCR\\\\a\\\\", "HKCR", "a", true},
           {"HKEY_CURRENT_CONFIG\\x", "HKCC", "x", true},
           {"HKXX\\a", "", "", false},
           {"HKLM\\a\\..\\b", "", "", false},
           {"HKLM\\a..b", "HKLM", "a..b", true},
           {"", "", "", false},
       }) {
    auto r = splitRegistryPath(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(r->hive, c.hive) << c.in;
      EXPECT_EQ(r->subkey, c.subkey) << c.in;
    }
  }
}

TEST(CountReason, Counters) {
  auto filter = [](const std::string& json) {
    planItem it = item(R"({"id":"x","filter":)" + json + "}");
    return it.filter;
  };
  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + std::string(R"({"name":"c)") + std::to_string(i) + "\"}";
  nine += "]";
  struct testCase {
    std::string json;
    bool fields;
    std::string code, detail;
  };
  for (const auto& c : std::vector<testCase>{
           {R"({"count":)" + nine + "}", false, "quota_exceeded", "filter.count names more than 8 counters"},
           {R"({"count":[{"name":"Upper"}]})", false, "invalid_value",
            "filter.count: name Upper is not a unique lower-case identifier"},
           {R"({"count":[{"name":"a"},{"name":"a"}]})", false, "invalid_value",
            "filter.count: name a is not a unique lower-case identifier"},
           {R"({"count":[{"name":")" + std::string(41, 'a') + R"("}]})", false, "invalid_value",
            "filter.count: name " + std::string(41, 'a') + " is not a unique lower-case identifier"},
           {R"({"count":[{"name":"a","regex":")" + std::string(513, 'x') + R"("}]})", false, "quota_exceeded",
            "filter.count a: regex longer than 512 bytes"},
           {R"j({"count":[{"name":"a","regex":"(?P<u>x)","by":"u"}]})j", false, "", ""},
           {R"j({"regex":"(?P<v>y)","count":[{"name":"a","by":"v"}]})j", false, "", ""},
           {R"({"regex":"(","count":[{"name":"a","by":"v"}]})", false, "invalid_value",
            "filter.count a: by names v, which is not a named group of its regex or of filter.regex"},
           {R"({"count":[{"name":"a","by":"status"}]})", true, "", ""},
           {R"({"count":[]})", false, "", ""},
       }) {
    auto [code, detail] = countReason(filter(c.json), c.fields);
    EXPECT_EQ(code, c.code) << c.json;
    EXPECT_EQ(detail, c.detail) << c.json;
  }
}

TEST(LineTimeLayout, NamesAndLayouts) {
  struct testCase {
    std::string format, layout, err;  // err ending in "*": a prefix
  };
  for (const auto& c : std::vector<testCase>{
           {"rfc3339", "2006-01-02T15:04:05Z07:00", ""},
           {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00", ""},
           {"rfc3164", "Jan _2 15:04:05", ""},
           {"Iso8601", "2006-01-02 15:04:05", ""},
           {"apache", "02/Jan/2006:15:04:05 -0700", ""},
           {"2006-01-02 15:04:05.000 MST", "2006-01-02 15:04:05.000 MST", ""},
           {"Mon Jan 2 3:04:05 PM 2006", "Mon Jan 2 3:04:05 PM 2006", ""},
           {"02.01.06 15:04:05,999 -07:00", "02.01.06 15:04:05,999 -07:00", ""},
           {"002 2006 15h04", "002 2006 15h04", ""},
           {"15:04:05", "15:04:05", ""},
           {"Monday 15:04", "", "time_format does not read back what it writes: Tuesday 23:47 reads as Saturday 23:47"},
           {"no elements here", "", "time_format has no date or time element*"},
           {std::string(65, 'x'), "", "time_format longer than 64 bytes"},
       }) {
    auto r = lineTimeLayout(c.format);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.format << ": " << r.error().text();
      EXPECT_EQ(*r, c.layout);
    } else if (c.err.back() == '*') {
      ASSERT_FALSE(r) << c.format;
      EXPECT_TRUE(r.error().text().starts_with(c.err.substr(0, c.err.size() - 1))) << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.format;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  base::layoutTime t{2009, 11, 10, 23, 47, 31, 123456789, 0, "UTC"};
  EXPECT_EQ(base::formatLayout("Mon, 02 Jan 2006 15:04:05.000 MST", t), "Tue, 10 Nov 2009 23:47:31.123 UTC");
  EXPECT_EQ(base::formatLayout("2006-01-02T15:04:05Z07:00", t), "2009-11-10T23:47:31Z");
  auto p = base::parseLayout("02/Jan/2006:15:04:05 -0700", "07/mar/2017:14:22:58 +0130");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->month, 3);
  EXPECT_EQ(p->offset, 5400);
  EXPECT_FALSE(base::parseLayout("2006-01-02", "2017-02-30"));
  EXPECT_FALSE(base::parseLayout("15:04", "25:00"));
}

TEST(Admit, DuplicatesKindsBuiltAndOneLogLinePerRefusal) {
  grant::Set set = grants();
  base::logger log;
  auto sink = std::make_shared<base::captureSink>();
  log.addSink(sink);
  sensorPlan plan;
  plan.version = 7;
  for (std::string json : {
           R"({"id":"a:1","publisher":"kyv","kind":"metrics"})",
           R"({"id":"a:1","publisher":"kyv","kind":"metrics"})",  // the same id
           R"({"id":"a/1","publisher":"kyv","kind":"metrics"})",  // the file name of a:1, a_1
           R"({"id":"a_1","publisher":"kyv","kind":"metrics"})",  // the schedule name of a/1
           R"({"id":"r","publisher":"kyv","kind":"registry","source":{"kind":"registry","keys":["HKLM\\A"]}})",
           R"({"id":"b","publisher":"acme","kind":"metrics"})",
       }) {
    plan.items.push_back(item(json));
  }
  admissionEnv env{{"metrics"}, nullptr, "windows"};
  auto r = admit(plan, set, env, log);
  ASSERT_EQ(r.admitted.size(), 1u);
  EXPECT_EQ(r.admitted[0].id, "a:1");
  EXPECT_EQ(r.admitted[0].planVersion, 7);
  std::vector<planRejection> want = {
      {"a:1", "kyv", "invalid_value", "duplicate item id"},
      {"a/1", "kyv", "invalid_value", "duplicate item id"},
      {"a_1", "kyv", "invalid_value", "duplicate item id"},
      {"r", "kyv", "capability_missing", "no registry runner in this agent"},
      {"b", "acme", "grant_invalid", "no verified grant for acme"},
  };
  EXPECT_EQ(r.rejections, want);
  auto lines = sink->grep("PLAN_ITEM_REFUSED");
  ASSERT_EQ(lines.size(), want.size());
  EXPECT_NE(lines[3].find("level=WARN"), std::string::npos);
  EXPECT_NE(lines[3].find("item=r publisher=kyv reason=capability_missing detail=\"no registry runner in this agent\""),
            std::string::npos)
      << lines[3];
}

}  // namespace
}  // namespace halvarine::agent
