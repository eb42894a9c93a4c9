// The service control manager (dispatcher, status reports, recovery actions, required privileges, query, stop, start):
// a service host keeping each service under <platform root>/services/<name>/. Tests read and drive those files
// (installService, statusLog, controlLog, setServiceStatus) or run a handler in-process with runHandler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::platform {

enum class serviceState : uint32_t {
  stopped = 1,
  startPending = 2,
  stopPending = 3,
  running = 4,
};
std::string_view stateName(serviceState s);

// Accepted controls.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

// ERROR_SERVICE_SPECIFIC_ERROR: the exit code that says "see the service-specific code".
inline constexpr uint32_t kErrorServiceSpecific = 1066;

struct serviceStatus {
  serviceState state = serviceState::stopped;
  uint32_t accepts = 0;
  uint32_t checkpoint = 0;
  uint32_t waitHintMs = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  int pid = 0;
};

enum class Control : uint32_t { stop = 1, interrogate = 4, shutdown = 5, other = 0xff };
struct changeRequest {
  Control cmd = Control::interrogate;
  serviceStatus current;
};

// Where a handler sends its status reports.
class statusSink {
 public:
  virtual ~statusSink() = default;
  virtual void report(const serviceStatus& s) = 0;
};

// The service's handler: answers (exit code is service-specific, exit code).
class serviceHandler {
 public:
  virtual ~serviceHandler() = default;
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, base::Queue<changeRequest>& requests,
                                            statusSink& changes) = 0;
};

// The dispatcher: runs the handler as the service `name`. Fails (as StartServiceCtrlDispatcher
// does) when the process was not started by the service host, which sets
// HALVARINE_SERVICE_NAME; control requests then arrive as SIGTERM (stop), SIGPWR (shutdown)
// and SIGUSR1 (interrogate). Every report and the final exit codes go to the service's files.
base::Status runService(const std::string& name, serviceHandler& h);

// Runs the handler in-process with the given request queue, recording to `sink`: the status
// the handler reports last, then stopped with its exit codes. For tests and for runService.
serviceStatus runHandler(serviceHandler& h, const std::vector<std::string>& args, base::Queue<changeRequest>& requests,
                         statusSink& sink);

// Recovery settings (SERVICE_CONFIG_FAILURE_ACTIONS and _FLAG).
struct recoveryAction {
  std::string type;  // "restart", "reboot", "run_command", "none"
  uint32_t delayMs = 0;
};
struct serviceFailureActions {
  uint32_t resetPeriodS = 0;
  std::string rebootMsg;
  std::string command;
  std::vector<recoveryAction> actions;
};

// One service of the service host (OpenService). Closed with the object.
class serviceHandle {
 public:
  virtual ~serviceHandle() = default;
  virtual base::Result<serviceStatus> query() = 0;
  virtual base::Status control(Control c) = 0;
  virtual base::Status start(const std::vector<std::string>& args) = 0;
  virtual base::Status setFailureActions(const serviceFailureActions& fa) = 0;
  virtual base::Status setFailureActionsFlag(bool on) = 0;
  virtual base::Result<serviceFailureActions> failureActions() = 0;
  virtual base::Result<bool> failureActionsFlag() = 0;
  // SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO: the raw multi-string (NUL-terminated UTF-16
  // names, one more NUL at the end).
  virtual base::Result<std::u16string> requiredPrivileges() = 0;
  virtual base::Status setRequiredPrivileges(const std::u16string& multi) = 0;
};

// The service control manager (OpenSCManager).
class serviceManager {
 public:
  virtual ~serviceManager() = default;
  virtual base::Result<std::unique_ptr<serviceHandle>> open(const std::string& name) = 0;
  // The stand-in host under the platform root.
  static base::Result<std::unique_ptr<serviceManager>> connect();
};

// Test and installer side of the stand-in host: creates the service's folder with the
// program it starts (empty: start requests are only recorded).
base::Status installService(const std::string& name, const std::string& binary, const std::vector<std::string>& args);
// The reports recorded for a service, oldest first.
std::vector<serviceStatus> statusLog(const std::string& name);
// Control and start requests recorded for a service ("stop", "start", ...), oldest first.
std::vector<std::string> controlLog(const std::string& name);
// Writes the service's current status as a host that saw it change would (for tests).
base::Status setServiceStatus(const std::string& name, const serviceStatus& s);

}  // namespace halvarine::platform
