// The runner of probe items: the catalog's probe looked up, the built-in readers handed their
// work, every other probe rendered from the catalog's templates and the item's checked parameters
// and run as one of the agent's own children, under a probe-command slot, a time limit and an
// output cap. One run ends in one observation of source kind "probe" (or none when its wait for a
// slot is cancelled), through its finishing step.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/probes/catalog.h"
#include "internal/agent/spool/builder.h"
#include "internal/base/ctx.h"
#include "internal/grant/grant.h"

namespace halvarine::agent {

// What one run of a probe item shares with the readers it hands the probe to.
struct probeRun {
  fileHost& host;
  const base::context& ctx;
  const planItem& item;
  const grant::Set& grants;
  const probeDef* probe = nullptr;
  obsBuilder& b;

  // The one way a run ends: status, reason and data (none: written as no data) set on the
  // observation, which is emitted and logged. Called once.
  void finishProbe(std::string_view status, std::string_view reason, std::optional<boost::json::object> data);

  // The revision and first-seen time of the raw output under the item's revision key.
  std::pair<int64_t, std::string> recordOutput(std::string_view raw);
};

// What every PowerShell command of the probes begins with: UTF-8 output without a byte-order
// mark, and Format-List laid out on wide lines.
inline constexpr std::string_view kPowerShellPreamble =
    "try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch {}; "
    "try { $Host.UI.RawUI.BufferSize = New-Object Management.Automation.Host.Size(4096, 50) } catch {}; ";

// The revision key of an item: "probe", NUL, the item id.
std::string probeRevisionKey(std::string_view itemID);

// One run of a probe item (tests give a catalog of their own).
void runProbe(fileHost& host, const base::context& ctx, const planItem& item, const grant::Set& grants,
              const probeCatalog& catalog = probesByID());

// The rendering of a probe's command.
struct renderedCommand {
  std::string program;  // empty for the built-in readers
  std::vector<std::string> args;
};
base::Result<renderedCommand> probeCommand(const probeDef& probe, const boost::json::object& params);
std::vector<std::string> renderArgv(const probeDef& probe, const boost::json::object& params, bool quote);
std::string probeArg(const probeParam* param, const boost::json::value& v, bool quote);

// The tests on a probe's outputs.
bool psCommandNotFound(std::string_view text);
bool psObjectNotFound(std::string_view text);
bool packageNotInstalled(std::string_view out, std::string_view errOut);

// The post steps of "linux.apt_upgradable" and "linux.dnf_check_update": the newest change of
// the package lists, RFC 3339 in UTC, or none.
std::vector<std::string> aptListFiles();
std::vector<std::string> dnfRepoMetadata();
std::optional<std::string> newestTime(const std::vector<std::string>& paths);

}  // namespace halvarine::agent
