// The guarded open of a file by its Windows path that the agent's opens of named files make (a
// regular file or folder, links followed): the path mapped to the host once for the check of
// what it names and for the open, and the Windows path of what the handle opened kept, so that
// the final path needs no second reading of the handle.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::platform {

// openFile (fs.h) of a path whose entry check accepts: check is asked of the entry's status
// (stat(2), links followed) before the open, and its refusal is the answer; a path whose status
// cannot be read is opened, and the open reports the error. handleWin is the Windows path of
// what the handle opened as the stored-access check read it (handleWindowsPath), else empty.
base::Result<int> openFileChecked(std::string_view winPath, int flags,
                                  const std::function<base::Status(const struct stat&)>& check, std::string& handleWin);

// Whether a query replaces the real final-path query (setFinalPathQuery), which reads the
// handle's Windows path as handleWindowsPath does.
bool finalPathQuerySet();

}  // namespace halvarine::platform
