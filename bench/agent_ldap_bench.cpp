// Directory reads as an "ldap" item makes them, against Debian's slapd on its ldapi socket holding
// 5,000 people (bench/ldap_compare.sh sets ldapsearch -E pr=500/noprompt beside it):
//   pagedSearch: all 5,000 in pages of 500 with two attributes; counter entries/s;
//   pagedSearchRendered: the same, each entry rendered (SID, GUID, texts) and masked; entries/s.
#include <benchmark/benchmark.h>

#include <memory>

#include "internal/agent/events/ldapitem.h"
#include "internal/agent/events/slapd_testutil.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/ldap.h"

namespace {

using namespace halvarine;

constexpr int kPeople = 5000;

struct directory {
  platform::testutil::platformRootDir root;
  agent::testutil::slapdDirectory slapd{kPeople - 1};  // and Admin
  directory() { slapd.use(); }
};

directory& dir() {
  static directory d;
  return d;
}

agent::ldapConn connect() {
  (void)dir();
  auto c = agent::ldapConnect("");
  if (!c) std::abort();
  return std::move(*c);
}

void search(benchmark::State& state, bool render) {
  auto c = connect();
  const auto& engine = agent::processDefaultEngine();
  int64_t entries = 0;
  for (auto _ : state) {
    auto r = c.pagedSearch(base::context::background(), agent::testutil::kSlapdSuffix, platform::kLdapScopeSubtree,
                           "(objectClass=inetOrgPerson)", {"cn", "objectSid", "objectGUID"}, kPeople, "");
    if (!r || r->entries.size() != size_t(kPeople)) {
      state.SkipWithError("the search did not give every person");
      return;
    }
    entries += int64_t(r->entries.size());
    if (!render) continue;
    agent::ldapRender rd;
    std::vector<agent::ldapEntry> rows;
    for (const auto& e : r->entries) rows.push_back(rd.entry(e.DN, e.Attrs));
    mask::Obs o = engine->Begin({});
    agent::maskLDAPSecrets(o, rows);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["entries/s"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
}

void pagedSearch(benchmark::State& state) { search(state, false); }
void pagedSearchRendered(benchmark::State& state) { search(state, true); }

}  // namespace

BENCHMARK(pagedSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pagedSearchRendered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
