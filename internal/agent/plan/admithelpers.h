// The admission checks that the plan borrows from the sensors it admits items for: registry key
// paths and patterns, effective access over registry keys, local service probes, sample sources
// and log counters. Pure functions over the item's source; the tables are built once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agent/plan/plan.h"
#include "internal/base/error.h"

namespace halvarine::agent {

using reason = std::pair<std::string, std::string>;  // reason code and detail; empty: admitted

struct registryPath {
  std::string hive;    // the short hive name: HKLM, HKCU, HKU, HKCR or HKCC
  std::string subkey;  // without outer backslashes; "" names the hive's root key
};
// A hive in its long or short form and any case, "/" read as "\"; nullopt for an unknown hive or a
// subkey holding "\..".
std::optional<registryPath> splitRegistryPath(std::string_view path);

struct registryKeyPattern {
  std::string parent;  // short hive name, then "\" and the subkey above the last name when there is one
  std::string last;
  bool pattern = false;
};
// A registry key whose last name alone may hold * and ?; the error's text is the refusal.
base::Result<registryKeyPattern> regKeyPattern(std::string_view key);

reason regAccessAdmission(const planSource& s);
reason localProbeAdmission(const planSource& s);
reason sampleAdmission(const planSource& s, std::string_view platform);
reason countReason(const std::optional<planFilter>& f, bool fieldsAllowed);

}  // namespace halvarine::agent
