// The osquery extension SDK: a client of osqueryd's extension manager and an extension server with
// configuration, table and logger plugins, over osqueryd's own Thrift interface (osquery.thrift:
// strict binary protocol, buffered transport, Unix-domain sockets). Both ends can be tied to one
// peer process: a connection whose peer (SO_PEERCRED) is another process is refused, so that no
// other local process can stand in for osqueryd.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace halvarine::osqext {

using row = std::map<std::string, std::string>;
using rowList = std::vector<row>;

// The extension's own version as it registers; osqueryd only shows it.
inline constexpr std::string_view kSdkVersion = "5.0.0";

// One column of a table as osqueryd is told it ("TEXT", "INTEGER", "BIGINT", "DOUBLE").
struct column {
  std::string name;
  std::string type = "TEXT";
};

// The constraints osqueryd's query planner hands a table: per column, operator and operand
// (operators are SQLite's: 2 equals, 65 LIKE, ...).
struct constraint {
  int op = 0;
  std::string expr;
};
struct queryContext {
  std::map<std::string, std::vector<constraint>> constraints;
};
// The context member of a table's "generate" request; unreadable JSON gives no constraints.
queryContext parseQueryContext(std::string_view json);

struct tablePlugin {
  std::string name;
  std::vector<column> columns;
  std::function<base::Result<rowList>(const queryContext&)> generate;
};

// Answers osqueryd's "genConfig": source name to configuration JSON.
struct configPlugin {
  std::string name;
  std::function<std::map<std::string, std::string>()> generate;
};

// What osqueryd logs through a logger plugin.
enum class logKind { result, snapshot, health, init, status };
struct loggerPlugin {
  std::string name;
  // One entry; a status batch arrives one entry at a time, each as a JSON object.
  std::function<void(logKind, std::string_view)> log;
  // The feature mask osqueryd asks for ("features"): bit 0 asks for status lines.
  int features = 1;
};

struct plugins {
  std::vector<configPlugin> configs;
  std::vector<tablePlugin> tables;
  std::vector<loggerPlugin> loggers;
};

// The registry of an extension as it registers: "config", "table" and "logger", each plugin by
// name with its route (a table's columns; nothing for the others).
std::map<std::string, std::map<std::string, rowList>> registryOf(const plugins& p);

// One call of osqueryd to the extension, by registry ("config", "table", "logger") and plugin
// name: the status code and message and the response rows.
struct callAnswer {
  int code = 0;
  std::string message = "OK";
  rowList response;
};
callAnswer dispatchCall(const plugins& p, std::string_view registry, std::string_view item, const row& request);

// Answers one strict-binary Extension request (a whole message) with the reply's bytes; the
// server runs the same handler.
std::string serveMessage(const plugins& p, std::string_view request);

struct endpoint {
  std::string socketPath;  // host path of the Unix-domain socket
  base::duration timeout = std::chrono::seconds(10);
  pid_t peerPid = 0;  // 0: any peer
  // Told of every connection refused for its peer (the server's side), with that peer's pid.
  std::function<void(pid_t)> refused;
};

// The peer process of a connected Unix-domain socket, or 0.
pid_t peerPidOf(int fd);

// A query osqueryd answered with a failure status: the error's text is osqueryd's message.
const base::Error& errRefused();
// A call that got no answer within the client's time limit.
const base::Error& errTimedOut();

// A client of osqueryd's extension manager: registration, ping, and SQL through osqueryd.
class managerClient {
 public:
  static base::Result<std::unique_ptr<managerClient>> connect(const endpoint& e);
  ~managerClient();
  managerClient(const managerClient&) = delete;
  managerClient& operator=(const managerClient&) = delete;
  base::Status ping();
  // The extension's route uuid, or the manager's refusal.
  base::Result<int64_t> registerExtension(std::string_view name, std::string_view version,
                                          const std::map<std::string, std::map<std::string, rowList>>& registry);
  base::Status deregisterExtension(int64_t uuid);
  // The rows of a query osqueryd runs; its refusal is errRefused with osqueryd's message, a
  // call past the time limit errTimedOut.
  base::Result<rowList> query(std::string_view sql);
  // Cuts a call in progress short (from another thread): it fails at once; later calls fail too.
  void interrupt();

 private:
  managerClient() = default;
  struct impl;
  std::unique_ptr<impl> impl_;
};

// An extension: connected to osqueryd's manager when made, registered and served by run().
class extensionServer {
 public:
  // Fails while osqueryd's manager socket is not open, or is not the given peer's.
  static base::Result<std::unique_ptr<extensionServer>> create(std::string name, std::string version,
                                                               const endpoint& manager);
  ~extensionServer();
  extensionServer(const extensionServer&) = delete;
  extensionServer& operator=(const extensionServer&) = delete;
  void add(plugins p);
  // How often the manager is pinged while serving; a failed ping ends run().
  void setPingInterval(base::duration d) { pingEvery_ = d; }
  // Registers and serves osqueryd's calls on "<manager socket>.<uuid>" until shutdown() or the
  // manager is lost; answers why it stopped.
  base::Status run();
  // Ends run() (from another thread); later calls do nothing.
  void shutdown();
  // The socket path being served; empty before run() registered.
  std::string socketPath();

 private:
  extensionServer() = default;
  struct impl;
  std::unique_ptr<impl> impl_;
  base::duration pingEvery_ = std::chrono::seconds(3);
};

}  // namespace halvarine::osqext
