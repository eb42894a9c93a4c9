// The files that one path of a config item stands for, and the observation side of a plan item.
#pragma once

#include <string>
#include <vector>

#include "internal/agent/plan/plan.h"
#include "internal/agent/spool/builder.h"

namespace halvarine::agent {

// The files of one config path: its pattern expanded, each folder listed (or walked to any depth
// when recursive, never through a folder link or junction), entries whose base name matches an
// exclusion left out. At most `most` paths are given: the walk stops there.
std::vector<std::string> configMatches(const std::string& path, bool recursive, const std::vector<std::string>& exclude,
                                       size_t most = 257);

// What the observation builder binds an observation of the item to.
obsItem toObsItem(const planItem& it);

}  // namespace halvarine::agent
