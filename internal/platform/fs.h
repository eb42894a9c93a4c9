// Files under Windows paths: open (always O_NONBLOCK|O_NOCTTY|O_CLOEXEC), status, and GetFinalPathNameByHandleW via
// /proc/self/fd. Tests map a volume onto a temporary folder (fs_testutil.h) and may swap the final-path query or hook
// each open.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::platform {

// Opens a Windows path with open(2) flags; O_NONBLOCK, O_NOCTTY and O_CLOEXEC are always added,
// so a named pipe or terminal never blocks or captures the caller. Errors are path errors
// ("open <winPath>: ...") with errno kept.
base::Result<int> openFile(std::string_view winPath, int flags, mode_t mode = 0);
// Opens for reading attributes only (O_PATH): folders and pipes too, nothing is read.
base::Result<int> openForAttributes(std::string_view winPath);
// stat(2) (followLinks) or lstat(2) of a Windows path.
base::Result<struct stat> statPath(std::string_view winPath, bool followLinks = true);
base::Result<struct stat> statHandle(int fd);
// rename(2) and unlink(2) of Windows paths.
base::Status renamePath(std::string_view fromWin, std::string_view toWin);
base::Status removePath(std::string_view winPath);

// GetFinalPathNameByHandleW with no flags: writes the final path as "\\?\C:\..." or
// "\\?\UNC\server\share\..." into buf (units UTF-16 code units) and answers its length without
// the terminating zero; when it does not fit, answers the size needed (terminator included)
// and writes nothing. A handle outside every mapped volume fails (ENOENT).
using finalPathQuery = std::function<base::Result<uint32_t>(int fd, char16_t* buf, uint32_t units)>;
base::Result<uint32_t> getFinalPathNameByHandle(int fd, char16_t* buf, uint32_t units);
// Replaces the query (tests); an empty function restores the real one. Answers the previous.
finalPathQuery setFinalPathQuery(finalPathQuery q);

// A hook run with the Windows path right before each openFile (tests swap a file between a
// caller's checks with it); an empty function removes it. Answers the previous.
using beforeOpenHook = std::function<void(std::string_view winPath)>;
beforeOpenHook setBeforeOpenHook(beforeOpenHook h);

}  // namespace halvarine::platform
