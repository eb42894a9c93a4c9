// Input-change re-runs: the files and registry keys that the osquery tables of a fixed table are
// read from, the watches of the on-change osquery items whose queries name those tables, and the
// poller that hands an item's entry name on once its inputs have changed and then held still for
// one whole reading.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/plan/plan.h"
#include "internal/agent/plan/reruns.h"
#include "internal/base/ctx.h"

namespace halvarine::agent {

// How often the inputs are read, and the shortest time between two firings of one watch.
inline constexpr base::duration kOsqueryInputPoll = std::chrono::seconds(10);
inline constexpr base::duration kOsqueryInputRefire = std::chrono::seconds(15);
// An input naming a registry key rather than a file.
inline constexpr std::string_view kRegistryInput = "registry:";

// osquery table to its inputs: file paths (mapped like every path) and "registry:" key paths.
using osqueryInputMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
// The table in force; tests replace it (osqueryInputTables() = ...).
osqueryInputMap& osqueryInputTables();

// One watch: an item's schedule entry name and its inputs.
struct osqWatch {
  std::string name;
  std::vector<std::string> files;
  bool operator==(const osqWatch&) const = default;
};

// Whether word occurs in text with no ASCII lower-case letter, digit or "_" right before or after.
bool containsWord(std::string_view text, std::string_view word);
// The inputs an item's query reads: for an "osquery" item with a source, those of every table
// the lower-cased query names as a whole word (literals and comments count too).
std::vector<std::string> osqueryReadFiles(const planItem& item);
// One watch per on-change item, in order, that reads any input.
std::vector<osqWatch> osqueryWatches(const std::vector<planItem>& items);
// The reading of one input: a file's size and modification time (links followed), a key's
// signature as stamp; false when it cannot be read.
std::pair<pollStat, bool> inputStat(const std::string& input);
// Reads every input each interval until ctx ends; calls back (on its own thread) with the names
// of the watches whose inputs changed and then stayed the same for one reading.
void pollOsqueryInputs(const base::context& ctx, const std::vector<osqWatch>& watches,
                       const std::function<void(const std::vector<std::string>&)>& callback, base::duration interval);

}  // namespace halvarine::agent
