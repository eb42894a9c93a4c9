// Where the process begins: the subcommands and global flags, the settings mode, the console
// mode, the service handler of KYVHalvarineAgent, one run of the agent, the account check and
// the goodbye of `uninstalling`.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/core/agent.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/platform/service.h"

namespace halvarine::agent {

inline constexpr const char* kAgentVersion = "0.1.1117";

// The global flags as read.
struct Flags {
  bool console = false;
  std::string data;
  std::string enroll, server, token, fingerprint, osquery;
  int64_t port = 0;
  bool version = false;
};
// Reads the global flags (one or two dashes, value after a blank or '='; reading stops at the
// first argument that is not a flag). nullopt with the exit code when the process must end:
// 0 after -h, 2 after an unknown or malformed flag (the error and the usage on err).
std::optional<Flags> parseFlags(const std::vector<std::string>& args, std::FILE* err, int* exitCode);

// The entry point without argv[0]; answers the process's exit code.
int mainEntry(const std::vector<std::string>& args);

// The notes of the service's preparations, logged first by the run.
std::vector<std::string>& startupNotes();

// One life of the agent; console is standard error in console mode, null in service mode.
base::Status runLife(const base::context& stop, const std::string& dataDir, std::FILE* console,
                     Agent::Options opt = {});

// Empty when the account is acceptable, else the refusal after it was logged and reported.
std::string refuseAccount(const std::string& dataDir);

class handler : public platform::serviceHandler {
 public:
  explicit handler(std::string dataDir) : dataDir(std::move(dataDir)) {}
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    base::Queue<platform::changeRequest>& requests,
                                    platform::statusSink& changes) override;
  std::string dataDir;
  // The run, replaceable by tests.
  std::function<base::Status(const base::context&, const std::string&)> runFn;
  base::duration stopWait = std::chrono::seconds(15);
};

int runUninstalling();

}  // namespace halvarine::agent
