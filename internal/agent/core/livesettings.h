// Live settings: agent.conf is looked at every 2 s and a settled change is applied (a problem
// kept for the status, the route changed at once, the enrolment loop woken, a restart, or a new
// centre address handed to the server-change loop, which moves the agent there).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agent/core/config.h"
#include "internal/agent/core/connbook.h"
#include "internal/agent/core/eventlevel.h"
#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

// What the watch and the server change use of the agent and its neighbours.
struct liveSettings {
  base::logger& log;
  base::clockSource& clock;
  std::string dataDir;
  connBook& book;
  std::function<std::shared_ptr<const Config>()> inForce;  // the settings in force
  std::function<bool()> enrolled;
  base::wakeSignal& cfgWake;
  base::wakeSignal& srvKick;
  base::Mutex& profMu;
  std::function<void(eventLevel level, const std::string& text)> event;
  std::function<void(const std::string& reason)> restart;
  std::function<void()> closeIdle, dropChannel, clearInstallEnroll;
  // Moves to the wanted origin and pin; an error of another centre answers isOtherServer.
  std::function<base::Status(const base::context&, const std::string& origin, const std::string& pin)>
      applyServerChange;
  std::function<bool(const base::Error&)> isOtherServer;
  std::function<std::string()> baseURL;

  void watchConfig(const base::context& ctx);
  void configChanged();
  void serverChangeLoop(const base::context& ctx);
  // True when nothing is left to retry.
  bool serverChange(const base::context& ctx);
};

// Equal but for the keys that move the connection.
bool sameBesidesConnection(const Config& a, const Config& b);

}  // namespace halvarine::agent
