// The container and packet-filter readers of Linux hosts: "linux_cri" lists the containers of the
// host's runtimes through crictl (or the crictl inside k3s), with pod, image, state, privilege,
// process id and mounts; "linux_firewall" reads the nft rule set as JSON and the legacy iptables
// tables' saves, and counts the tables. Linux paths are read through the volume map ("/usr/bin/x"
// is C:\usr\bin\x). The readers are made anew at each run by the functions of `linuxReaders`,
// which tests replace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/probes/parsers.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

struct probeRun;

// The first path (Linux form) whose information can be read, links followed, that is not a
// folder; empty when there is none.
std::string firstExisting(const std::vector<std::string>& paths);

struct firewallResult {
  std::string nftOut, legacyOut;
  std::string backend = "none";
  int64_t tables = 0;
  std::vector<std::string> tools;
  std::vector<std::string> errors;
};

struct firewallReader {
  std::string nft;
  std::string legacySave[2];
  std::string procNames[2] = {"/proc/net/ip_tables_names", "/proc/net/ip6_tables_names"};
  base::duration timeout{};

  // The program's standard output, or why it failed ("timeout after 15s", its standard error, its
  // exit status).
  base::Result<std::string> run(const base::context& ctx, const std::string& program,
                                const std::vector<std::string>& args) const;
  firewallResult read(const base::context& ctx) const;
};

struct criResult {
  probeRows rows;
  int64_t count = 0;
  std::string runtime, backend;
  std::optional<std::string> listing;
  bool truncated = false;
  std::vector<std::string> errors;
  bool missing = false;
};

struct criReader {
  std::string exe;
  bool k3s = false;
  std::string endpoint;
  std::vector<std::string> endpoints;
  base::duration timeout{};

  base::Result<std::string> run(const base::context& ctx, const std::vector<std::string>& args) const;
  std::string criRuntime() const;
  criResult readOne(const base::context& ctx) const;
  criResult read(const base::context& ctx) const;
};

criReader defaultCRIReader(base::duration limit);
firewallReader defaultFirewallReader(base::duration limit);

// The one seam of both readers: how a run obtains its reader.
struct linuxReaders {
  std::function<criReader(base::duration)> cri = defaultCRIReader;
  std::function<firewallReader(base::duration)> firewall = defaultFirewallReader;
};
linuxReaders& linuxReaderSeam();

// One record of "crictl inspect -o json".
struct criInspect {
  int64_t pid = 0;
  bool privileged = false;
  std::string id;
  struct mount {
    std::string containerPath, hostPath;
    bool readonly = false;
  };
  std::vector<mount> mounts;
};
std::vector<criInspect> parseCRIInspect(std::string_view text);
std::string criState(std::string_view state);
int64_t countNftTables(std::string_view text);

// The readers of a probe run: each ends the run through its finishing step.
void runCRIProbe(probeRun& run);
void runFirewallProbe(probeRun& run);

}  // namespace halvarine::agent
