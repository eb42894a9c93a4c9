/*
 * Builds the capabilities document, marks it with a hash of its own text and decides when it has
 * to be stated again. buildCapabilities gathers gaps from the osquery version, the sensors the
 * build runs and the process token, then offers the sensors no gap names. encodeCapabilities
 * writes the result as JSON and also supplies the text the revision is hashed over, so a change to
 * its output changes the revision. capState keeps the last stated revision and the last check time
 * under capMu and compares a fresh build with them.
 */
#include "internal/agent/link/capabilities.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>

#include "internal/agent/core/agent.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace halvarine::agent {

namespace bj = boost::json;

namespace {

// The document lists task types in this order, since buildCapabilities walks the table and not the
// caller's set; a type in the set but not in the table is left out.
constexpr const char* kTaskTypeTable[] = {"live_query", "fetch_file", "tail_log", "eventlog_range", "read", "watch"};
constexpr const char* kSensorTable[] = {"osquery",     "metrics",    "health",       "config",
                                        "file_meta",   "log_reader", "probe",        "file_grep",
                                        "local_probe", "eventlog",   "file_watch",   "effective_access",
                                        "ldap",        "registry",   "registry_acl", "object_audit"};
constexpr const char* kOsqueryTables[] = {"kyv_audit_policy",   "kyv_local_group_members", "kyv_defender_status",
                                          "kyv_windows_update", "kyv_sqlserver_instances", "kyv_registry_acl",
                                          "kyv_registry_sacl",  "kyv_file_version",        "kyv_port_redirects",
                                          "kyv_inbound_filter", "kyv_certificates"};

// One privilege, the text for its gap and the sensors that are withdrawn without it. With an empty
// sensors list the missing privilege is reported but costs no sensor.
struct privilegeNeed {
  const char* privilege;
  const char* need;
  std::vector<const char*> sensors;
};
const privilegeNeed privilegeNeeds[] = {
    {"SeSecurityPrivilege",
     "reading audit settings of files, folders and registry keys, and the Security event channel",
     {"object_audit"}},
    {"SeBackupPrivilege", "reading files and registry keys of other accounts", {}},
    {"SeDebugPrivilege", "reading the program path and command line of other accounts' processes", {}},
};

constexpr size_t kDetailMax = 256;

// The high part fills the upper 32 bits, so two LUIDs share a key only when both halves match:
// high 1 and low 8 give 0x100000008.
uint64_t luidKey(platform::privilegeLuid l) { return (uint64_t(uint32_t(l.high)) << 32) | l.low; }

// Keeps the first 8 of the 32 digest bytes, which become 16 hex characters.
std::string sha256Prefix(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), 8));
}

}  // namespace

// Failing to open the token and failing to read it are both passed on as errors, so an empty set
// means that no privilege was listed.
base::Result<std::set<uint64_t>> tokenPrivileges() {
  auto tok = platform::openProcessToken();
  if (!tok) return base::fail(tok.error());
  auto privs = (*tok)->privileges();
  if (!privs) return base::fail(privs.error());
  std::set<uint64_t> out;
  for (const auto& p : *privs) out.insert(luidKey(p.luid));
  return out;
}

hostDeclaration platformHostDeclaration() {
  hostDeclaration d;
  if (auto acct = ServiceAccount()) {
    d.first.account = acct->name;
    d.first.privileged = acct->localSystem;
  }
  // Without a readable token nothing is known about the privileges, so the sandbox is stated as
  // unknown and no gap is listed.
  auto held = tokenPrivileges();
  if (!held) {
    d.first.sandbox = "unknown";
    return d;
  }
  for (const auto& row : privilegeNeeds) {
    auto id = platform::lookupPrivilegeValue(row.privilege);
    // A name that cannot be resolved counts as not held and gives the same gaps as a missing
    // privilege.
    if (id && held->contains(luidKey(*id))) {
      d.first.permissions.emplace_back(row.privilege);
      continue;
    }
    // buildCapabilities withdraws sensors by the "sensor:" prefix alone, so this entry only
    // informs; the entries added below it take the sensors away.
    d.second.push_back(
        {std::string("permission:") + row.privilege, "os_permission_missing", std::string("needed for ") + row.need});
    for (const char* s : row.sensors)
      d.second.push_back({std::string("sensor:") + s, "os_permission_missing",
                          std::string(row.privilege) + " is not held by the agent's account"});
  }
  return d;
}

capabilities buildCapabilities(const capSources& src) {
  capabilities c;
  c.bufferMaxMB = std::max<int64_t>(src.bufferMaxMB, 1);
  c.agentVersion = src.agentVersion;
  // No value adds no gap here, so osquery can still be offered; an empty string does add one.
  if (src.osqueryVersion) {
    c.osqueryVersion = *src.osqueryVersion;
    if (c.osqueryVersion.empty())
      c.unavailable.push_back(
          {"sensor:osquery", "not_found", "osqueryd is not installed with the agent or does not start"});
  }
  for (const char* t : kTaskTypeTable)
    if (src.taskTypes.contains(t)) c.taskTypes.emplace_back(t);
  // A sensor no service of this build runs is named as missing, so the centre never asks for it.
  for (const char* s : kSensorTable) {
    std::string_view name(s);
    if (name == "metrics" || name == "health" || src.sensors.contains(s)) continue;
    c.unavailable.push_back({std::string("sensor:") + s, "capability_missing", "not in this build of the agent"});
  }
  auto [host, gaps] = src.hostDecl ? src.hostDecl() : platformHostDeclaration();
  c.host = std::move(host);
  for (auto& g : gaps) c.unavailable.push_back(std::move(g));
  // Filled only after all gaps are in, because one from the host can withdraw a sensor the build
  // runs. A sensor may be named twice, as object_audit is when both the build and the privilege
  // lack it; the set absorbs that, while both entries stay in the document.
  std::set<std::string> missing;
  for (auto& g : c.unavailable) {
    if (g.name.starts_with("sensor:")) missing.insert(g.name.substr(7));
    if (g.detail.size() > kDetailMax) g.detail.resize(kDetailMax);
  }
  for (const char* s : kSensorTable)
    if (!missing.contains(s)) c.sensors.emplace_back(s);
  // Sorting by name makes the text independent of the order in which gaps were found. The sort is
  // stable, so two entries for one sensor keep the order they were added in and the hash does not
  // waver.
  std::stable_sort(c.unavailable.begin(), c.unavailable.end(),
                   [](const capGap& a, const capGap& b) { return a.name < b.name; });
  std::sort(c.host.permissions.begin(), c.host.permissions.end());
  // This has to stay last: the revision is still empty while the text is hashed, and a member
  // changed afterwards would not be reflected in it.
  c.revision = sha256Prefix(encodeCapabilities(c));
  return c;
}

// Boost.JSON serializes an object in insertion order, so moving an emplace changes the text and
// with it the revision. Empty optional members such as detail or account are left out, not written
// as empty strings.
std::string encodeCapabilities(const capabilities& c) {
  auto strs = [](const auto& list) {
    bj::array a;
    for (const auto& s : list) a.emplace_back(bj::string_view(s));
    return a;
  };
  bj::object o;
  o.emplace("schema", kCapabilitiesSchema);
  o.emplace("read_only", true);
  o.emplace("revision", c.revision);
  o.emplace("task_types", strs(c.taskTypes));
  o.emplace("sensors", strs(c.sensors));
  o.emplace("parsers", bj::array());
  bj::array gaps;
  for (const auto& g : c.unavailable) {
    bj::object e;
    e.emplace("name", g.name);
    e.emplace("reason_code", g.reason_code);
    if (!g.detail.empty()) e.emplace("detail", g.detail);
    gaps.push_back(std::move(e));
  }
  o.emplace("unavailable", std::move(gaps));
  bj::object host;
  if (!c.host.account.empty()) host.emplace("account", c.host.account);
  host.emplace("privileged", c.host.privileged);
  host.emplace("sandbox", c.host.sandbox);
  if (!c.host.permissions.empty()) host.emplace("permissions", strs(c.host.permissions));
  o.emplace("host", std::move(host));
  bj::object limits;
  limits.emplace("fetch_file_max_mb", 50);
  limits.emplace("regex_engine", "re2");
  limits.emplace("regex_max_bytes", 512);
  limits.emplace("record_max_bytes", 16384);
  limits.emplace("fields_max", 16);
  limits.emplace("observation_max_bytes", 2097152);
  limits.emplace("buffer_max_mb", c.bufferMaxMB);
  o.emplace("limits", std::move(limits));
  o.emplace("platform", bj::object{{"os", "windows"}, {"arch", "amd64"}});
  if (!c.agentVersion.empty()) o.emplace("agent_version", c.agentVersion);
  if (!c.osqueryVersion.empty()) o.emplace("osquery_version", c.osqueryVersion);
  o.emplace("osquery_tables", strs(kOsqueryTables));
  return bj::serialize(o);
}

// Restarts the interval too, so the sender's next check comes no sooner than 300 s after the
// hello.
void capState::noteHello(const std::string& revision, base::Time now) {
  base::mutexLock g(capMu);
  capSent = revision;
  capChecked = now;
}

std::optional<message> capState::capabilitiesMessage(base::Time now, const std::function<capabilities()>& build,
                                                     base::logger& log) {
  base::mutexLock g(capMu);
  if (capChecked && now - *capChecked < kCapabilitiesEvery) return std::nullopt;
  // Set before the comparison, so a check that finds no change also waits the full interval before
  // the next build.
  capChecked = now;
  capabilities c = build();
  if (c.revision == capSent) return std::nullopt;
  std::string body = encodeCapabilities(c);
  log.info("capabilities changed", {{"revision", c.revision},
                                    {"sensors", int64_t(c.sensors.size())},
                                    {"unavailable", int64_t(c.unavailable.size())}});
  capSent = c.revision;
  message m;
  m.T = "capabilities";
  m.TS = base::unixSeconds(now);
  m.Body = std::move(body);
  return m;
}

}  // namespace halvarine::agent
