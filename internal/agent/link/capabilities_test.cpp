/*
 * Checks the capabilities document through its JSON text, and the timing of capState. The sources
 * helper gives an input with every sensor and task type, whose host part runs the real
 * platformHostDeclaration against a fake token; tests then take away sensors, privileges or
 * versions and look at what is offered and which gaps appear. The doc helper builds, encodes and
 * parses in one step, so content and written form are covered together. Two tests supply a fixed
 * host declaration instead and so depend on no token.
 */
#include "internal/agent/link/capabilities.h"

#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace halvarine::agent {
namespace {

namespace bj = boost::json;

std::vector<std::string> strings(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

bj::value doc(const capSources& s) { return bj::parse(encodeCapabilities(buildCapabilities(s))); }

// Has to match the sensor table in capabilities.cpp: a sensor added only there would appear as a
// capability_missing gap and fail the tests that expect none.
const std::set<std::string> kAllSensors = {"osquery",     "metrics",    "health",       "config",
                                           "file_meta",   "log_reader", "probe",        "file_grep",
                                           "local_probe", "eventlog",   "file_watch",   "effective_access",
                                           "ldap",        "registry",   "registry_acl", "object_audit"};
const std::set<std::string> kAllTaskTypes = {"live_query", "fetch_file", "tail_log", "eventlog_range", "read", "watch"};

// A build with every subsystem in it.
capSources sources(std::vector<std::string> held, std::optional<std::string> osq = "5.12.1") {
  capSources s;
  s.sensors = kAllSensors;
  s.taskTypes = kAllTaskTypes;
  s.bufferMaxMB = 256;
  s.agentVersion = "1.2.3";
  s.osqueryVersion = std::move(osq);
  // Holds its own copy of the privilege names and runs at each build. The fake token is in place
  // only around the declaration, so it does not stay behind for later tests.
  s.hostDecl = [held] {
    platform::setProcessToken(platform::fakeToken::withNames(held));
    auto d = platformHostDeclaration();
    platform::setProcessToken(nullptr);
    return d;
  };
  return s;
}

const std::vector<std::string> kAllThree = {"SeSecurityPrivilege", "SeDebugPrivilege", "SeBackupPrivilege"};

// With every part in the build and all three privileges held, nothing may be unavailable and all
// 16 sensors are offered. The keys are compared in order, because member order is part of the
// hashed text.
TEST(Capabilities, EverythingAvailable) {
  bj::value d = doc(sources(kAllThree));
  auto& o = d.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "read_only", "revision", "task_types", "sensors", "parsers",
                                            "unavailable", "host", "limits", "platform", "agent_version",
                                            "osquery_version", "osquery_tables"}));
  EXPECT_EQ(o.at("schema").as_string(), "kyv.agent-capabilities.v2");
  EXPECT_TRUE(o.at("unavailable").as_array().empty());
  EXPECT_EQ(strings(o.at("sensors")).size(), 16u);
  EXPECT_EQ(strings(o.at("sensors")).back(), "object_audit");
  // Held privileges are gathered in table order, Security, Backup, Debug; the expected list shows
  // the sort by name.
  EXPECT_EQ(strings(o.at("host").at("permissions")),
            (std::vector<std::string>{"SeBackupPrivilege", "SeDebugPrivilege", "SeSecurityPrivilege"}));
  EXPECT_EQ(o.at("host").at("sandbox").as_string(), "none");
  EXPECT_EQ(o.at("limits").at("buffer_max_mb").as_int64(), 256);
  EXPECT_EQ(strings(o.at("osquery_tables")).size(), 11u);
  EXPECT_EQ(strings(o.at("task_types")).front(), "live_query");
}

// What a build runs decides what is offered: a sensor or task type no service runs is never offered,
// and each missing sensor is named with its reason.
TEST(Capabilities, OnlyWhatTheBuildRuns) {
  // The missing figure is 16 less the sensors offered: 14 when only metrics and health remain, 13
  // once config is added.
  struct {
    const char* name;
    std::set<std::string> sensors, taskTypes;
    std::vector<std::string> offered, tasks;
    size_t missing;
  } cases[] = {
      {"no subsystem but the core", {}, {}, {"metrics", "health"}, {}, 14},
      {"config items and two task types",
       {"config"},
       {"watch", "read"},
       {"metrics", "health", "config"},
       {"read", "watch"},
       13},
      {"everything",
       kAllSensors,
       kAllTaskTypes,
       {},
       {"live_query", "fetch_file", "tail_log", "eventlog_range", "read", "watch"},
       0},
  };
  for (auto& c : cases) {
    // All privileges held and no osquery version leave the build as the only source of gaps, so
    // each entry must be a capability_missing sensor.
    auto src = sources(kAllThree, std::nullopt);
    src.sensors = c.sensors;
    src.taskTypes = c.taskTypes;
    bj::value d = doc(src);
    auto sensors = strings(d.at("sensors"));
    // An empty list means that only the count is checked, as in the last case with 16 offered and
    // 0 missing.
    if (!c.offered.empty()) {
      EXPECT_EQ(sensors, c.offered) << c.name;
    }
    EXPECT_EQ(sensors.size() + c.missing, 16u) << c.name;
    EXPECT_EQ(strings(d.at("task_types")), c.tasks) << c.name;
    size_t named = 0;
    for (const auto& g : d.at("unavailable").as_array()) {
      EXPECT_EQ(g.at("reason_code").as_string(), "capability_missing") << c.name;
      // Drops the seven characters of "sensor:" to get the bare name.
      std::string sensor(g.at("name").as_string().subview().substr(7));
      EXPECT_EQ(std::count(sensors.begin(), sensors.end(), sensor), 0) << c.name << ": " << sensor;
      named++;
    }
    EXPECT_EQ(named, c.missing) << c.name;
  }
}

// The revision is the first 8 bytes of SHA-256 over the document with an empty revision, in
// hex. The values below were worked out apart from the code (sha256sum over the document this
// build writes for these sources); a change of the document's content or form changes them.
TEST(Capabilities, RevisionOfKnownDocuments) {
  struct testCase {
    int64_t bufferMaxMB;
    std::string revision;
  };
  // The two documents differ only in buffer_max_mb, which is enough to change the whole revision.
  // The host part is fixed below so that the hash does not depend on the account running the test.
  for (const auto& k : std::vector<testCase>{{64, "9a0a4bdb856835f4"}, {65, "9193e1d259af46f3"}}) {
    capSources s;
    s.bufferMaxMB = k.bufferMaxMB;
    s.agentVersion = "1.2.3";
    s.hostDecl = [] {
      return hostDeclaration{capHost{"NT AUTHORITY\\SYSTEM", true, "none", {"SeBackupPrivilege"}}, {}};
    };
    auto c = buildCapabilities(s);
    EXPECT_EQ(c.revision, k.revision) << k.bufferMaxMB;
    // The hash is taken while the revision member is empty, yet the text encoded afterwards must
    // have it filled in.
    EXPECT_NE(encodeCapabilities(c).find(R"("revision":")" + k.revision + R"(")"), std::string::npos)
        << "the document carries its revision";
    EXPECT_EQ(buildCapabilities(s).revision, k.revision) << "the same sources, the same revision";
  }
}

// An empty osquery version withdraws the sensor while nullopt leaves it offered; the
// osquery_version member is absent either way. Lacking SeBackupPrivilege or SeDebugPrivilege adds
// a permission gap but costs no sensor; lacking SeSecurityPrivilege also takes object_audit away.
TEST(Capabilities, GapsFromMissingPartsAndPrivileges) {
  struct {
    const char* name;
    capSources src;
    std::vector<std::string> gaps;
    bool hasOsquerySensor, hasObjectAudit;
  } cases[] = {
      {"osqueryd missing", sources(kAllThree, ""), {"sensor:osquery"}, false, true},
      {"no supervisor yet", sources(kAllThree, std::nullopt), {}, true, true},
      {"no SeSecurityPrivilege",
       sources({"SeBackupPrivilege", "SeDebugPrivilege"}),
       {"permission:SeSecurityPrivilege", "sensor:object_audit"},
       true,
       false},
      {"nothing held",
       sources({}),
       {"permission:SeBackupPrivilege", "permission:SeDebugPrivilege", "permission:SeSecurityPrivilege",
        "sensor:object_audit"},
       true,
       false},
  };
  for (auto& c : cases) {
    bj::value d = doc(c.src);
    std::vector<std::string> names;
    for (const auto& g : d.at("unavailable").as_array()) names.emplace_back(g.at("name").as_string());
    EXPECT_EQ(names, c.gaps) << c.name;
    auto sensors = strings(d.at("sensors"));
    // The bool is compared with a count, so the sensor must appear exactly once or not at all.
    EXPECT_EQ(std::count(sensors.begin(), sensors.end(), "osquery"), c.hasOsquerySensor) << c.name;
    EXPECT_EQ(std::count(sensors.begin(), sensors.end(), "object_audit"), c.hasObjectAudit) << c.name;
    EXPECT_EQ(d.as_object().contains("osquery_version"), c.src.osqueryVersion && !c.src.osqueryVersion->empty())
        << c.name;
  }
  // "permission:" sorts before "sensor:", so entry 0 is the privilege and entry 1 the sensor that
  // needs it.
  bj::value d = doc(sources({"SeBackupPrivilege", "SeDebugPrivilege"}));
  EXPECT_EQ(d.at("unavailable").at(0).at("reason_code").as_string(), "os_permission_missing");
  EXPECT_EQ(d.at("unavailable").at(1).at("detail").as_string(),
            "SeSecurityPrivilege is not held by the agent's account");
  EXPECT_EQ(strings(d.at("host").at("permissions")),
            (std::vector<std::string>{"SeBackupPrivilege", "SeDebugPrivilege"}));
}

// Sources left at their defaults show the edges: a buffer of 0 is raised to 1, and the empty
// version, account and permissions are left out of the text.
TEST(Capabilities, DetailCutBufferFloorAndUnknownToken) {
  capSources s;
  // With all sensors in the build, the declared ldap gap is the only entry and stands at index 0.
  // It withdraws ldap although the build runs it, and its detail of 300 characters is cut to 256.
  s.sensors = kAllSensors;
  s.hostDecl = [] {
    return hostDeclaration{capHost{"", false, "unknown", {}}, {{"sensor:ldap", "not_found", std::string(300, 'd')}}};
  };
  bj::value d = doc(s);
  EXPECT_EQ(d.at("unavailable").at(0).at("detail").as_string().size(), 256u);
  EXPECT_EQ(d.at("limits").at("buffer_max_mb").as_int64(), 1);
  EXPECT_FALSE(d.as_object().contains("agent_version"));
  EXPECT_FALSE(d.at("host").as_object().contains("account"));
  EXPECT_FALSE(d.at("host").as_object().contains("permissions"));
  EXPECT_EQ(d.at("host").at("sandbox").as_string(), "unknown");
  auto sensors = strings(d.at("sensors"));
  EXPECT_EQ(std::count(sensors.begin(), sensors.end(), "ldap"), 0);
}

// Follows one capState from a hello at t0. After 299 s nothing is built; at exactly 300 s one
// build finds the same revision and restarts the interval, so the privileges lost after that go
// unnoticed at 599 s and are reported at 600 s.
TEST(Capabilities, MessageOnlyAfterFiveMinutesAndAChange) {
  base::logger log;
  auto cap = std::make_shared<base::captureSink>();
  log.addSink(cap);
  capState st;
  int builds = 0;
  std::vector<std::string> held = kAllThree;
  // Captures held by reference, so assigning to it later changes what the next build finds.
  auto build = [&] {
    builds++;
    return buildCapabilities(sources(held));
  };
  base::Time t0(std::chrono::seconds(1'800'000'000));
  st.noteHello(build().revision, t0);
  // The build for the hello is not to be counted, only those capabilitiesMessage asks for.
  builds = 0;
  EXPECT_FALSE(st.capabilitiesMessage(t0 + std::chrono::seconds(299), build, log));
  EXPECT_EQ(builds, 0);
  EXPECT_FALSE(st.capabilitiesMessage(t0 + std::chrono::seconds(300), build, log));
  EXPECT_EQ(builds, 1);
  held = {"SeBackupPrivilege"};
  EXPECT_FALSE(st.capabilitiesMessage(t0 + std::chrono::seconds(599), build, log));
  auto m = st.capabilitiesMessage(t0 + std::chrono::seconds(600), build, log);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->T, "capabilities");
  EXPECT_EQ(m->TS, 1'800'000'600);
  EXPECT_EQ(bj::parse(m->Body).at("revision").as_string(), buildCapabilities(sources(held)).revision);
  ASSERT_EQ(cap->grep("capabilities changed").size(), 1u);
  // With SeBackupPrivilege alone, the gaps are two permissions and sensor:object_audit.
  EXPECT_NE(cap->grep("unavailable=3").size(), 0u);
  // A check is due again here, but the message at 600 s already stated this revision.
  EXPECT_FALSE(st.capabilitiesMessage(t0 + std::chrono::seconds(900), build, log));
}

}  // namespace
}  // namespace halvarine::agent
