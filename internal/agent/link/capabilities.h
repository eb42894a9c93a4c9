// The capabilities document: what this agent can do on this host, what it cannot and why,
// its account and privileges, its fixed limits and versions, marked by a short revision.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/link/message.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/platform/privileges.h"

namespace halvarine::agent {

inline constexpr const char* kCapabilitiesSchema = "kyv.agent-capabilities.v2";
inline constexpr base::duration kCapabilitiesEvery = std::chrono::seconds(300);

struct capGap {
  std::string name;
  std::string reason_code;
  std::string detail;
};

struct capHost {
  std::string account;
  bool privileged = false;
  std::string sandbox = "none";
  std::vector<std::string> permissions;
};

struct capabilities {
  std::string revision;
  std::vector<std::string> taskTypes;
  std::vector<std::string> sensors;
  std::vector<capGap> unavailable;
  capHost host;
  int64_t bufferMaxMB = 1;
  std::string agentVersion;
  std::string osqueryVersion;
};

using hostDeclaration = std::pair<capHost, std::vector<capGap>>;

// What the document is built from, read through its owners.
struct capSources {
  int64_t bufferMaxMB = 0;  // the spool's Max; 0 without a spool
  std::string agentVersion;
  std::optional<std::string> osqueryVersion;  // nullopt: no supervisor yet
  // What the services in this build run; the metrics and health documents are always sent.
  std::set<std::string> sensors;
  std::set<std::string> taskTypes;
  std::function<hostDeclaration()> hostDecl;  // empty: platformHostDeclaration
};

capabilities buildCapabilities(const capSources& src);
// Compact JSON in the document's member order.
std::string encodeCapabilities(const capabilities& c);

base::Result<std::set<uint64_t>> tokenPrivileges();
hostDeclaration platformHostDeclaration();

// The revision last stated and when it was last checked, shared by hello and the sender.
class capState {
 public:
  // A hello carries the document: its revision counts as sent.
  void noteHello(const std::string& revision, base::Time now);
  // A "capabilities" message when 300 s have passed since the last check and the document
  // has changed since it was last stated; nullopt otherwise.
  std::optional<message> capabilitiesMessage(base::Time now, const std::function<capabilities()>& build,
                                             base::logger& log);

 private:
  base::Mutex capMu;
  std::string capSent GUARDED_BY(capMu);
  std::optional<base::Time> capChecked GUARDED_BY(capMu);
};

}  // namespace halvarine::agent
