// The connection book: the target applied and wanted, the pin trusted on first contact
// (conn.json), the settings problem, the notice, the explained last connection error and the dial
// settings applied last; also the identity reset asked for with reenrol.pending.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agent/core/config.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace halvarine::agent {

// The part of the book that is saved as conn.json; empty members are left out.
struct connState {
  std::string Applied;     // connTarget of the settings in use
  std::string TOFUOrigin;  // the origin whose pin was trusted on first contact
  std::string TOFUPin;
  // Writes conn.json through conn.json.tmp (mode 0600); failures are not reported.
  void save(const std::string& dataDir) const;
  bool operator==(const connState&) const = default;
};
// Empty when conn.json is missing or unreadable; the members that parse of a damaged file.
connState loadConn(const std::string& dataDir);

class connBook {
 public:
  connBook(std::string dataDir, base::logger& log) : dataDir_(std::move(dataDir)), log_(&log) {}

  // Fills the book at construction: the saved state and the settings problem at start.
  void fill(connState st, std::string problem);

  // Applies the proxy and source address of cfg when they differ from those applied last
  // (the first call always applies); answers whether it applied.
  bool applyDialSettings(const Config& cfg);

  std::string connApplied();
  // Records the target in use, forgets the first-contact pin, and saves conn.json.
  void setApplied(const std::string& target);
  // The first-contact pin kept for an origin; the enrolment driver records it.
  std::pair<std::string, std::string> tofu();
  void setTOFU(const std::string& origin, const std::string& pin);

  // The wanted origin and pin.
  std::pair<std::string, std::string> want();
  void setWant(const Config& cfg);

  void setConfigProblem(std::string text);
  void setNotice(std::string text);
  // Keeps explainConnErr of err, or clears the explanation when there is none.
  void setConnErr(const std::optional<base::Error>& err);

  struct snapshot {
    connState state;
    std::string origin, pin, problem, notice, connErr;
  };
  // A copy of the fields, taken under the book's lock.
  snapshot view();

 private:
  std::string dataDir_;
  base::logger* log_;

  // A leaf: nothing is taken inside it, and conn.json is written after it is released.
  base::Mutex mu;
  connState state GUARDED_BY(mu);
  std::string origin GUARDED_BY(mu);
  std::string pin GUARDED_BY(mu);
  std::string problem GUARDED_BY(mu);
  std::string notice GUARDED_BY(mu);
  std::string connErr GUARDED_BY(mu);
  // The proxy text applied last: the URL, empty for none, or kNoProxyLine; nullopt until the
  // first applyDialSettings, so that it always applies.
  std::optional<std::string> proxy GUARDED_BY(mu);
  std::string source GUARDED_BY(mu);
};

// The proxy text of settings without a proxy line.
inline const std::string kNoProxyLine(1, '\0');

// A plain-words explanation of a connection error for the administrator; empty for none.
// The proxy named is the process-wide one.
std::string explainConnErr(const std::optional<base::Error>& err);
// The same with the proxy's host given (empty: no proxy with a URL).
std::string explainConnErr(const base::Error& err, std::string_view proxyHost);

// The marker of a wanted identity reset.
inline constexpr std::string_view kReenrolMarker = "agent.conf names another KYV\n";
base::Status requestIdentityReset(const std::string& dataDir);
struct resetOutcome {
  bool done = false;
  base::Status err;
};
// Performs a reset asked for by the marker: the identity files, the spool, conn.json, then the
// marker; runs before the settings are read.
resetOutcome applyPendingReset(const std::string& dataDir);
base::Status ResetIdentity(const std::string& dataDir);

// The machine's WinHTTP proxy setting: the raw "WinHttpSettings" value under HKLM (64-bit view);
// none when the key or the value cannot be read.
inline constexpr const char* kWinHTTPSettingsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
std::optional<std::string> readWinHTTPSettings();
// Gives the proxy lookup its reader of the system setting; done before the first dial settings.
void installSystemProxyReader();

}  // namespace halvarine::agent
