// The status record the running service hands out on its status pipe, the sentence that says
// why it sends nothing, the pipe's server and client, and the `status` command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace halvarine::agent {

inline constexpr const char* statusPipeName = R"(\\.\pipe\halvarine-agent)";
inline constexpr const char* statusPipeSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

struct Status {
  std::string version, phase, detail, server, device_id, tenant_id, channel, connected_since, last_sent;
  int64_t spool_bytes = 0, spool_segments = 0, profile_version = 0, reuse_key_version = 0;
  std::string osquery_version;
  bool osquery_running = false;
  std::string osquery_warning;
  int64_t uptime_s = 0;
  std::string last_error, proxy, data_dir, config_file, config_problem, source_ip, why, notice, profile_problem;
  std::vector<std::string> monitoring_accounts;
  int64_t clock_skew_s = 0;
  bool clock_known = false;
};

// Members in the record's order; the omissible ones left out when empty.
std::string encodeStatus(const Status& s, bool indent = false);
// Unknown members are ignored.
base::Result<Status> decodeStatus(std::string_view text);

std::string whyNotSending(const Status& s, const std::string& connErr);

// What the record is made of, gathered by its owners (the osquery version before the status
// lock, so the program it may run never holds up the status setters).
struct statusInputs {
  std::string version, dataDir;
  base::Time startedAt{}, now{};
  std::string phase, phaseDetail, lastError;
  base::Time connectedSince{}, lastSent{};
  std::string proxy, baseURL, serverOrigin, deviceId, tenantId, channel;
  std::optional<std::pair<int64_t, int64_t>> spool;  // bytes, closed segments
  int64_t profileVersion = 0, reuseKeyVersion = 0;
  std::vector<std::string> monitoringAccounts;
  struct osquery_t {
    std::string version;
    bool running = false;
    std::string warning;
  };
  std::optional<osquery_t> osquery;  // none without a supervisor
  std::string sourceIP;
  int64_t skew = 0;
  bool skewKnown = false;
  std::string configProblem, notice, connErr, profileProblem;
};
Status makeStatus(const statusInputs& in);

// "%v (expected %v, found %v)".
std::string osqueryWarningText(const std::string& code, const std::string& expected, const std::string& found);

// Serves the status pipe until ctx ends; each connection gets one record from status().
void serveStatus(const base::context& ctx, base::logger& log, const std::function<Status()>& status);

// One record from the running service (3 s to connect, 5 s to read).
base::Result<Status> ReadStatus(const base::context& ctx);

// The state line's text of a phase; an unknown phase word as it is.
std::string stateText(const std::string& phase);
// The labelled lines of the `status` command.
std::string statusLines(const Status& s);

struct Agent;
// The record of a running agent, gathered from its owners; a test may change the inputs with fill,
// called before the status fields are copied.
Status statusOf(Agent& a, const std::function<void(statusInputs&)>& fill = {});

// The `status` subcommand: 0 printed, 1 no answer, 2 wrong use.
int runStatus(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace halvarine::agent
