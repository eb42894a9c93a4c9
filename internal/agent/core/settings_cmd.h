// The administrator's commands that write agent.conf: `config` (make sure the file exists and
// say where it is), `set-server` (name the centre) and `reenroll` (the same, plus a new
// enrolment at the next start and a restart of the service); and the settings' wiring.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/agent/core/connbook.h"
#include "internal/base/error.h"

namespace halvarine::agent {

struct Agent;

// Exit codes: 0 done, 1 failed, 2 wrong use.
int runConfig(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);
// restart stops the agent's service when it runs and starts it again (the service host's
// restartService); reenroll calls it unless -no-restart is given.
int runSetServer(const std::vector<std::string>& args, bool reenroll, const std::function<base::Status()>& restart,
                 std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace halvarine::agent
