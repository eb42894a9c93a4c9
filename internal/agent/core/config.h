// The administrator's settings file agent.conf: its grammar and validation, reading it with the
// refusal of a file others may change, rewriting it with notes and order kept, the installer's
// answers that seed it, and the accepted copy the agent falls back to.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/registry.h"

namespace halvarine::agent {

// One field per key of agent.conf; a key the file does not set leaves its zero value and the
// users of the field apply their defaults. Never changed in place once the agent holds it.
struct Config {
  std::string Enroll;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string Fingerprint;
  std::string Channel;
  int PollIntervalSec = 0;
  std::string OsqueryPath;
  std::vector<std::string> Tags;
  bool Dev = false;
  std::vector<std::string> ProfileKeys;
  int BufferMaxMB = 0;
  int OsqueryQueryTimeoutSec = 0;
  int ProbeConcurrency = 0;
  // nullopt: no proxy line; empty: "none" (connect directly); else the URL as written.
  std::optional<std::string> Proxy;
  std::string SourceIP;

  // "https://host:port" of the centre, empty when no server is set.
  std::string ServerOrigin() const;
  // The origin, "|" and the trimmed fingerprint; empty when no server is set.
  std::string connTarget() const;

  bool operator==(const Config&) const = default;
};

// The sixteen keys, in the order of the Config fields.
const std::vector<std::string_view>& configKeys();
// The keys whose change moves the connection rather than restarting the agent.
bool isConnectionKey(std::string_view key);

struct confLineFields {
  std::string key;
  std::string value;
  bool setting = false;    // "name = value"
  bool commented = false;  // "#name = value" for one of the sixteen keys
};
confLineFields confLine(std::string_view line);

base::Result<Config> ParseConfig(std::string_view data);

// A file of the data directory, joined with the directory's own separator ("\\" for a
// Windows path, "/" otherwise).
std::string dataFile(const std::string& dataDir, std::string_view name);
// The host file-system name of a path the agent writes in Windows form (drive C: is the root).
std::string hostPath(const std::string& path);

// Creates the data directory and its missing parents with mode 0700.
base::Status ensureDataDir(const std::string& dir);

// Paths in the data directory.
std::string configPath(const std::string& dataDir);    // agent.conf
std::string acceptedPath(const std::string& dataDir);  // agent.conf.accepted

// The settings of <dataDir>/agent.conf; a missing file gives an empty Config.
base::Result<Config> Load(const std::string& dataDir);

// Why others than administrators may change the file, empty when only they may.
std::string configExposed(const std::string& path);

using configUpdates = std::map<std::string, std::string>;
// Rewrites agent.conf (from the template when missing): an empty value removes the key's
// settings, keys not in the map stay. Nothing is written when the result would not parse.
base::Status UpdateConfig(const std::string& dataDir, const configUpdates& updates = {});

struct ensuredConfig {
  std::string path;
  bool created = false;
  base::Status err;
};
ensuredConfig EnsureConfigFile(const std::string& dataDir);

// %ProgramData%\KYV\Agent.
std::string DefaultDataDir();

// The installer's answers under HKLM\SOFTWARE\KYV\Halvarine Agent.
inline constexpr std::string_view kInstallKey = "SOFTWARE\\KYV\\Halvarine Agent";
// Moves the answers into agent.conf when it names no centre yet; the note for the log, or empty.
std::string materializeInstallSettings(const std::string& dataDir,
                                       platform::registry& reg = platform::registry::system());
// Empties EnrollLink and Token once enrolment no longer needs them.
void clearInstallEnroll(platform::registry& reg = platform::registry::system());

struct loadedConfig {
  Config cfg;
  std::string problem;  // empty when agent.conf itself loaded
};
loadedConfig loadConfigOrLast(const std::string& dataDir);
void keepAccepted(const std::string& dataDir);

// Modification time, size and mode of the file; empty when it cannot be queried.
std::string configStamp(const std::string& path);

}  // namespace halvarine::agent
