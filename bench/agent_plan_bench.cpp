// A sensor plan of 500 items over the sixteen kinds: strict decoding alone, admission alone, and
// the two together as a plan refresh runs them, with every kind's checks in play (queries held
// against the grant's tables, regular expressions compiled, roots and limits checked).
#include <string>

#include <benchmark/benchmark.h>

#include "internal/agent/plan/admit.h"

namespace agent = halvarine::agent;
namespace grant = halvarine::grant;

namespace {

// The remainder of i by 16 picks the kind and the remainder by 7 the folder, so 500 items cycle
// through all sixteen kinds: 500 is 31 * 16 + 4, which gives the kinds of cases 0 to 3 32 items
// each and the others 31. The id carries i itself and so stays unique within the plan.
std::string itemJSON(int i) {
  std::string id = "\"id\":\"pack:item-" + std::to_string(i) + "\",\"publisher\":\"kyv\",\"pack\":\"bench\",";
  // Escaped twice, once for C++ and once for JSON: four backslashes here are two in the JSON text
  // and one in the decoded path. For i = 9 the decoded folder is C:\ProgramData\App2, under the
  // root that grants() gives.
  std::string dir = "C:\\\\ProgramData\\\\App" + std::to_string(i % 7);
  // Intervals run from 60 s for item 0 to 559 s for item 499. The fragment begins with its own
  // comma, so it can only follow another member of the object.
  std::string sched = ",\"schedule\":{\"interval_s\":" + std::to_string(60 + i) + "}";
  switch (i % 16) {
    case 0:
      return "{" + id + "\"kind\":\"metrics\"" + sched + "}";
    case 1:
      return "{" + id + "\"kind\":\"config\",\"source\":{\"kind\":\"file\",\"paths\":[\"" + dir +
             "\\\\app.conf\"],\"format\":\"ini\",\"privacy\":{\"extra_masks\":[\"tok_[a-z0-9]{20}\"]}}" + sched + "}";
    case 2:
      return "{" + id + "\"kind\":\"file_watch\",\"source\":{\"kind\":\"file\",\"paths\":[\"" + dir +
             "\"],\"recursive\":true,\"exclude\":[\"*.tmp\",\"*.bak\"]},\"actions\":[\"modified\"],\"max_records\":"
             "500" +
             sched + "}";
    // The limits asked for here, 20 files of 65536 bytes, stay below the quota in grants(), 100
    // files and 1048576 bytes.
    case 3:
      return "{" + id + "\"kind\":\"file_meta\",\"source\":{\"kind\":\"file\",\"paths\":[\"" + dir +
             "\\\\*.cfg\"],\"limits\":{\"max_files\":20,\"max_file_bytes\":65536}},\"hash_max_bytes\":1048576" + sched +
             "}";
    case 4:
      return "{" + id + "\"kind\":\"file_grep\",\"source\":{\"kind\":\"file\",\"paths\":[\"" + dir +
             "\\\\app.log\"],\"pattern\":\"(?i)(error|fatal)\\\\s+\\\\w+\",\"max_lines\":50}" + sched + "}";
    case 5:
      return "{" + id +
             "\"kind\":\"effective_access\",\"principal\":\"S-1-5-32-545\",\"operations\":[\"read\",\"write\"],"
             "\"source\":{\"kind\":\"file\",\"paths\":[\"" +
             dir + "\"]}" + sched + "}";
    case 6:
      return "{" + id + "\"kind\":\"log_reader\",\"source\":{\"kind\":\"log_file\",\"paths\":[\"" + dir +
             "\\\\access.log\"],\"log_syntax\":\"nginx-access\",\"time_format\":\"02/Jan/2006:15:04:05 -0700\"},"
             "\"filter\":{\"where\":{\"op\":\"all\",\"of\":[{\"op\":\"gte\",\"field\":\"status\",\"value\":500},"
             "{\"op\":\"not_regex\",\"field\":\"request.path\",\"value\":\"^/health\"}]},"
             "\"count\":[{\"name\":\"errors\",\"by\":\"status\"}]}" +
             sched + "}";
    case 7:
      return "{" + id +
             "\"kind\":\"ldap\",\"source\":{\"kind\":\"ldap\",\"ldap\":{\"base\":\"DC=corp,DC=example\","
             "\"scope\":\"sub\",\"filter\":\"(&(objectClass=user)(adminCount=1))\",\"attributes\":[\"cn\",\"memberOf\"]"
             "}}" +
             sched + "}";
    // Each column the query names, in its select list, join, condition and order, is listed for
    // its table in grants(). A column added here has to be added there too, or BM_Admit may stop
    // at its check.
    case 8:
      return "{" + id +
             "\"kind\":\"osquery\",\"source\":{\"kind\":\"osquery\",\"query\":\"SELECT p.pid, p.name, u.username FROM "
             "processes p JOIN users u ON p.uid = u.uid WHERE p.name LIKE '%svc%' ORDER BY p.pid LIMIT 50\"}" +
             sched + "}";
    case 9:
      return "{" + id +
             "\"kind\":\"registry\",\"source\":{\"kind\":\"registry\",\"keys\":[\"HKLM\\\\SOFTWARE\\\\KYV\\\\App" +
             std::to_string(i) + "\"],\"values\":[\"Version\",\"InstallDir\"]}" + sched + "}";
    case 10:
      return "{" + id +
             "\"kind\":\"registry_acl\",\"source\":{\"kind\":\"registry\",\"keys\":[\"HKLM\\\\SYSTEM\\\\"
             "CurrentControlSet\\\\Services\\\\Svc" +
             std::to_string(i) + "\"]}" + sched + "}";
    case 11:
      return "{" + id + "\"kind\":\"object_audit\",\"source\":{\"kind\":\"file\",\"paths\":[\"" + dir + "\"]}" + sched +
             "}";
    // This case and the journald one leave out the schedule.
    case 12:
      return "{" + id +
             "\"kind\":\"eventlog\",\"source\":{\"kind\":\"event_channel\",\"channel\":\"Security\",\"event_ids\":["
             "4624,"
             "4625,4672]},\"filter\":{\"regex\":\"Logon Type:\\\\s+(2|10)\"},\"max_records\":200}";
    case 13:
      return "{" + id + "\"kind\":\"journald\",\"source\":{\"kind\":\"journal\",\"units\":[\"sshd\"]}}";
    case 14:
      return "{" + id + "\"kind\":\"probe\",\"source\":{\"kind\":\"probe\",\"probe_id\":\"os_release\"}" + sched + "}";
    default:
      return "{" + id +
             "\"kind\":\"local_probe\",\"source\":{\"kind\":\"local\",\"port\":443,\"protocol\":\"https\","
             "\"http_path\":\"/status\",\"sni\":\"app.example\"}" +
             sched + "}";
  }
}

// The text is built on the first call and kept for the life of the process, so all the benchmarks
// read the same bytes.
const std::string& planBody() {
  static const std::string body = [] {
    std::string s =
        "{\"schema\":\"kyv.sensor-plan.v2\",\"node_key\":\"nk\",\"tenant_id\":\"t\",\"version\":12,"
        "\"generated_at\":\"2026-12-19T12:00:00Z\",\"grant_versions\":{\"kyv\":1},\"mask_policy_min\":\"kyv-mask@1\","
        "\"mask_rules\":{\"version\":3,\"sha256\":\"" +
        std::string(64, 'a') + "\"},\"items\":[";
    // The comma goes before each item but the first, which keeps the array valid JSON for the
    // strict decoder.
    for (int i = 0; i < 500; ++i) s += (i ? "," : "") + itemJSON(i);
    return s + "]}";
  }();
  return body;
}

// A grant wide enough for everything itemJSON writes: its publisher and version match the plan's
// grant_versions, and its nine source kinds are those the items use. A change to the items may
// need a matching change here.
grant::Set grants() {
  grant::Grant g;
  g.publisher = "kyv";
  g.version = 1;
  // Taken from the agent's own table of kinds, so a kind added there is granted without an edit
  // here.
  for (const auto& [k, _] : agent::itemKindSources()) g.watch_kinds.push_back(k);
  g.source_kinds = {"file", "registry", "ldap", "osquery", "log_file", "event_channel", "journal", "probe", "local"};
  g.probes.star = true;
  g.osquery_tables.byTable["processes"].members = {"pid", "name", "uid"};
  g.osquery_tables.byTable["users"].members = {"uid", "username"};
  g.roots = {"C:\\ProgramData"};
  g.quota.max_file_bytes = 1 << 20;
  g.quota.max_files_per_source = 100;
  return grant::Set({{"kyv", g}});
}

void BM_ParsePlan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(agent::parsePlan(planBody()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(planBody().size()));
}
BENCHMARK(BM_ParsePlan)->Unit(benchmark::kMillisecond);

// Parsing and the grant set are prepared before the loop, so only admission is timed.
void BM_Admit(benchmark::State& state) {
  auto parsed = agent::parsePlan(planBody());
  grant::Set set = grants();
  agent::admissionEnv env{agent::allItemKinds(), nullptr, "windows"};
  // One untimed admission shows that all 500 items pass. Without it, a plan refused in part would
  // still yield a figure, but not one for 500 admitted items.
  auto check = agent::admit(parsed->plan, set, env, halvarine::base::logger::discard());
  if (parsed->plan.items.size() != 500 || check.admitted.size() != 500) {
    // The first rejection's detail is enough to find the cause; the text after the colon is empty
    // when the count is wrong but nothing was rejected.
    state.SkipWithError(
        ("not all admitted: " + (check.rejections.empty() ? std::string() : check.rejections[0].detail)).c_str());
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(agent::admit(parsed->plan, set, env, halvarine::base::logger::discard()));
}
BENCHMARK(BM_Admit)->Unit(benchmark::kMillisecond);

// Unlike BM_Admit, each iteration decodes the text afresh, so the time also covers building and
// freeing the plan.
void BM_ParseAndAdmit(benchmark::State& state) {
  grant::Set set = grants();
  agent::admissionEnv env{agent::allItemKinds(), nullptr, "windows"};
  for (auto _ : state) {
    auto parsed = agent::parsePlan(planBody());
    benchmark::DoNotOptimize(agent::admit(parsed->plan, set, env, halvarine::base::logger::discard()));
  }
  // The rate of items per second is inverted into seconds per item: a pass of 10 ms over 500 items
  // shows as 20 microseconds. The 500 must follow the loop bound in planBody.
  state.counters["item"] =
      benchmark::Counter(500.0 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseAndAdmit)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
