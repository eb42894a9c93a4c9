/*
 * Runs the commands that create the settings file and point the agent at a server. Both return 2
 * for wrong usage, 1 for a failed step and 0 for success. Setting a server writes the
 * configuration first; a new enrolment then also prepares the identity reset and restarts the
 * service, in that order, so the restarted service finds both in place.
 */
#include "internal/agent/core/settings_cmd.h"
#include "internal/agent/core/flagset.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/agent/core/agent.h"
#include "internal/agent/core/config.h"
#include "internal/base/text.h"
#include "internal/httpx/proxy.h"

namespace halvarine::agent {

int runConfig(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  std::string data;
  flagSet fs("config", err);
  fs.text("data", &data, DefaultDataDir(), "data directory");
  if (fs.parse(args, 0) != flagSet::parseOutcome::parsed) return 2;
  auto r = EnsureConfigFile(data);
  if (!r.err) {
    std::fprintf(err, "%s: %s\n", r.path.c_str(), r.err.error().text().c_str());
    return 1;
  }
  // The path alone goes to out and the remark to err, so a script can capture the path.
  std::fprintf(out, "%s\n", r.path.c_str());
  if (r.created) std::fprintf(err, "created with every setting as a commented example\n");
  return 0;
}

int runSetServer(const std::vector<std::string>& args, bool reenroll, const std::function<base::Status()>& restart,
                 std::FILE* out, std::FILE* err) {
  const char* cmd = reenroll ? "reenroll" : "set-server";
  std::string data, server, token, fingerprint, proxy, sourceIP;
  int64_t port = 0;
  bool noRestart = false, dev = false;
  flagSet fs(cmd, err);
  fs.text("data", &data, DefaultDataDir(), "data directory");
  fs.text("server", &server, "", "KYV server address (host or host:port)");
  fs.integer("port", &port, 0, "KYV port (default 443)");
  fs.text("token", &token, "", "enrolment token");
  fs.text("fingerprint", &fingerprint, "", "server certificate fingerprint (SPKI pin); empty = trust on first use");
  fs.text("proxy", &proxy, "", "proxy towards KYV: http://host:port, or none");
  fs.text("source-ip", &sourceIP, "", "local IP address the connection leaves from");
  fs.boolean("no-restart", &noRestart,
             "reenroll: write the settings only; the new enrolment starts at the next service start");
  fs.boolean("dev", &dev, "laboratory stack: accept unsigned profiles (the MSI's HALVARINE_DEV=1)");

  // Words before the first flag are skipped by the parser: in "host -token x" parsing starts at
  // index 1, and the host is taken from args[0] unless -server was given.
  size_t firstFlag = 0;
  while (firstFlag < args.size() && !args[firstFlag].starts_with("-")) firstFlag++;
  if (fs.parse(args, firstFlag) != flagSet::parseOutcome::parsed) return 2;
  if (server.empty() && firstFlag > 0) server = args[0];
  if (server.empty()) {
    std::fprintf(err,
                 "usage: halvarine-agent %s <host[:port]> [-port \u2026] [-token \u2026] [-fingerprint \u2026] "
                 "[-proxy \u2026] [-source-ip \u2026]\n",
                 cmd);
    return 2;
  }

  configUpdates up;
  // Keys set to an empty string are part of the update; keys not put in the map are not. Server,
  // port and fingerprint therefore always go in together, while proxy and source_ip go in only
  // when given.
  up["enroll"] = "";
  up["server"] = server;
  up["port"] = port > 0 ? std::to_string(port) : "";
  up["fingerprint"] = fingerprint;
  // A new enrolment writes the token even when it is empty; set-server writes it only when one was
  // given.
  if (!token.empty() || reenroll) up["token"] = token;
  if (!proxy.empty()) up["proxy"] = proxy;
  if (!sourceIP.empty()) up["source_ip"] = sourceIP;
  if (dev) up["dev"] = "true";
  if (auto st = UpdateConfig(data, up); !st) {
    std::fprintf(err, "%s\n", st.error().text().c_str());
    return 1;
  }
  std::fprintf(out, "written to %s\n", configPath(data).c_str());
  if (!reenroll) {
    std::fprintf(out,
                 "The agent reads the file again within a few seconds (identity kept if the same KYV answers at the "
                 "new address).\nCheck with: halvarine-agent status\n");
    return 0;
  }
  // The settings are already written at this point, and a failure here does not take them back.
  if (auto st = requestIdentityReset(data); !st) {
    std::fprintf(err, "the new enrolment could not be prepared: %s\n", st.error().text().c_str());
    return 1;
  }
  std::fprintf(out,
               "new enrolment prepared: the old one and the data queued for the old KYV go at the next start of "
               "the service\n");
  if (noRestart) return 0;
  // A failed restart returns 1, but the settings and the prepared enrolment stay for the next
  // start.
  if (auto st = restart(); !st) {
    std::fprintf(err, "service restart: %s \u2014 restart the agent service by hand\n", st.error().text().c_str());
    return 1;
  }
  std::fprintf(out, "service restarted; check with: halvarine-agent status\n");
  return 0;
}

}  // namespace halvarine::agent
