// The read-only SQL checker over 1,000 osquery statements of the kinds plans and live queries
// send: Check alone, and CheckColumns against a grant that limits the columns of a few tables.
// The "stmt" counter is the time per statement.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/sqlcheck/sqlcheck.h"

namespace sqlcheck = halvarine::sqlcheck;

namespace {

// Statements in the forms osquery packs use (joins on pid and uid, subqueries, CTEs, filters on
// paths and registry keys), each form over several tables and values.
const std::vector<std::string>& statements() {
  // The lambda runs once, on the first call, and both benchmarks then share the same list by
  // reference. They call this before their timed loops, so building the texts is not measured.
  static const std::vector<std::string> all = [] {
    // One table to write into the forms: its name, the columns to select as ready-made SQL text,
    // and the one column used for filters, joins and grouping.
    struct tbl {
      const char* name;
      const char* cols;
      const char* key;
    };
    const std::vector<tbl> tables = {
        {"processes", "pid, name, path, cmdline, uid, parent", "pid"},
        {"listening_ports", "pid, port, protocol, address", "pid"},
        {"services", "name, display_name, status, start_type, path, user_account", "name"},
        {"users", "uid, gid, username, description, directory, type", "uid"},
        {"groups", "gid, groupname, comment", "gid"},
        {"programs", "name, version, publisher, install_date, install_location", "name"},
        {"patches", "hotfix_id, description, installed_on, installed_by", "hotfix_id"},
        {"scheduled_tasks", "name, action, path, enabled, state, last_run_time", "name"},
        {"startup_items", "name, path, args, type, source, status, username", "name"},
        {"certificates", "common_name, subject, issuer, not_valid_after, sha1, path", "sha1"},
        {"logged_in_users", "type, user, host, time, pid", "pid"},
        {"drivers", "device_id, device_name, image, description, service, signed", "service"},
        {"kyv_file_versions", "path, product_version, file_version, company", "path"},
        {"windows_security_products", "type, name, state, signatures_up_to_date", "name"},
        {"interface_addresses", "interface, address, mask, type", "interface"},
        {"os_version", "name, version, major, minor, build, platform", "build"},
        {"kernel_info", "version, arguments, path, device", "version"},
        {"etc_hosts", "address, hostnames", "address"},
        {"registry", "key, path, name, type, data, mtime", "path"},
        {"file", "path, directory, filename, size, mtime, attributes", "path"},
    };
    // Placeholders in braces are filled in further down; a form without any, such as the join of
    // users and processes, reads the same for each table. The doubled backslashes are C++ escapes,
    // so the statement itself holds 'C:\Windows\%'. Comments, quoted and bracketed names and both
    // letter cases make the checker's reading of tokens part of the work.
    std::vector<std::string> forms = {
        "SELECT {cols} FROM {t};",
        "SELECT {cols} FROM {t} WHERE {k} = '{v}'",
        "select t.{k}, count(*) AS n from {t} t group by t.{k} order by n desc limit 10",
        "SELECT p.name, p.path, x.{k} FROM processes p JOIN {t} x ON p.pid = x.{k} WHERE p.path NOT LIKE "
        "'C:\\Windows\\%'",
        "SELECT * FROM {t} WHERE {k} IN (SELECT {k} FROM {t} WHERE {k} LIKE '%{v}%')",
        "WITH recent AS (SELECT {cols} FROM {t} WHERE {k} > 100) SELECT * FROM recent ORDER BY {k}",
        "SELECT u.username, p.name FROM users u LEFT JOIN processes p USING (uid) -- owners\nWHERE u.type = "
        "'local'",
        "select \"{k}\", [{k}] from main.{t} where {k} is not null and {k} <> '' /* non-empty */",
        "SELECT {k}, CASE WHEN {k} IS NULL THEN 'none' ELSE 'some' END AS state FROM {t} WHERE {k} BETWEEN 1 AND "
        "{n}",
        "SELECT path, data FROM registry WHERE key LIKE 'HKEY_LOCAL_MACHINE\\SOFTWARE\\{v}\\%' UNION SELECT {k}, "
        "'{v}' FROM {t}",
    };
    std::vector<std::string> values = {"svchost", "KYV", "Microsoft", "443", "admin"};
    auto subst = [](std::string s, const std::string& from, const std::string& to) {
      // The search goes on after the text just put in, so a replacement that contained its own
      // placeholder could not loop for ever.
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
      }
      return s;
    };
    std::vector<std::string> out;
    // The table changes with each step and the form after a full round of the 20 tables; with 10
    // forms the pairs start again after 200 steps, five rounds in all. For i = 25 that is table 5
    // (programs), form 1 and value 0: SELECT name, version, ... FROM programs WHERE name =
    // 'svchost'.
    for (size_t i = 0; out.size() < 1000; ++i) {
      const auto& t = tables[i % tables.size()];
      std::string s = forms[(i / tables.size()) % forms.size()];
      s = subst(s, "{cols}", t.cols);
      s = subst(s, "{t}", t.name);
      s = subst(s, "{k}", t.key);
      s = subst(s, "{v}", values[i % values.size()]);
      // The step number is the upper bound of the BETWEEN form, so those statements differ from
      // round to round.
      s = subst(s, "{n}", std::to_string(i));
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

void BM_Check(benchmark::State& state) {
  const auto& qs = statements();
  // An untimed pass first makes sure that the checker accepts each statement. A refusal may end
  // early and cost less, so one would distort the average; the benchmark then stops and shows the
  // statement with its error.
  for (const auto& q : qs) {
    if (auto r = sqlcheck::Check(q); !r) {
      state.SkipWithError((q + ": " + r.error().text()).c_str());
      return;
    }
  }
  for (auto _ : state) {
    for (const auto& q : qs) benchmark::DoNotOptimize(sqlcheck::Check(q));
  }
  // The rate is statements divided by elapsed time, and kInvert turns it over. With 1,000
  // statements, 10 iterations in 0.05 s are 200,000 statements a second, shown as 5 microseconds
  // each.
  state.counters["stmt"] = benchmark::Counter(static_cast<double>(qs.size()) * state.iterations(),
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Check)->Unit(benchmark::kMicrosecond);

// Unlike BM_Check it looks at no result, before the loop or in it: a statement refused because of
// its columns is timed just as an accepted one.
void BM_CheckColumns(benchmark::State& state) {
  const auto& qs = statements();
  // Three tables that the forms use often are limited, and the rest are not, so both answers of
  // the callback occur.
  const std::map<std::string, std::set<std::string>> limits = {
      {"users", {"uid", "username", "type"}}, {"processes", {"pid", "name", "path", "uid"}}, {"registry", {"path"}}};
  // Captures limits by reference, which holds because both live until the function returns. The
  // lookup needs a std::string, as the map's default comparison takes no string_view; that copy is
  // part of the measured time.
  sqlcheck::allowanceFn allow = [&](std::string_view t) {
    auto it = limits.find(std::string(t));
    // A table without an entry gets a default allowance; a listed one gets true and a copy of its
    // column set.
    return it == limits.end() ? sqlcheck::columnAllowance{} : sqlcheck::columnAllowance{true, it->second};
  };
  for (auto _ : state) {
    for (const auto& q : qs) benchmark::DoNotOptimize(sqlcheck::CheckColumns(q, allow));
  }
  state.counters["stmt"] = benchmark::Counter(static_cast<double>(qs.size()) * state.iterations(),
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CheckColumns)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
