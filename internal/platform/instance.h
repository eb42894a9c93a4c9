// What the gate in front of a service instance's binary uses of Windows: the Toolhelp process
// snapshot with each process's full image name (QueryFullProcessImageName), the open with read
// sharing only (CreateFile GENERIC_READ, FILE_SHARE_READ), the Authenticode check
// (WinVerifyTrustEx) and the restricted token at low integrity (CreateRestrictedToken). On Linux:
// /proc/<pid>/exe in the volume map's Windows form; an O_RDONLY open holding a read lease, which
// the kernel refuses while anyone holds the file open for writing and which holds writers off
// while it lasts; a verifier that trusts the SHA-256 digests listed in the platform root's
// "trusted" file (one lower-case hex digest a line); and an unprivileged identity with no
// capabilities and no_new_privs for the child. Tests list digests and fail the verifier or the
// token with the setters below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace halvarine::platform {

// The ids of the running processes, in snapshot order (CreateToolhelp32Snapshot).
base::Result<std::vector<int>> processSnapshot();
// A process's full image name in Win32 form (PROCESS_QUERY_LIMITED_INFORMATION, then
// QueryFullProcessImageName with flags 0); an error when the process cannot be opened or its
// image has no Windows path.
base::Result<std::string> fullProcessImageName(int pid);

// A file opened for reading with read sharing only (an open descriptor the caller closes):
// nobody can write it while it is open. A missing file (ERROR_FILE_NOT_FOUND) or folder
// (ERROR_PATH_NOT_FOUND) gives an error whose errnum is ENOENT; a file that someone holds open
// for writing gives the sharing violation (ERROR_SHARING_VIOLATION, errnum EBUSY).
base::Result<int> openReadShared(std::string_view winPath);

// WinVerifyTrustEx over the open file of the path: none when its signature is trusted.
base::Status verifyTrust(std::string_view winPath, int fd);
// Tests: a failure every verification answers (none: the digest list again).
void setTrustFailureForTest(std::optional<base::Error> e);

// The process token reduced: privileges dropped, low integrity. An error when the token cannot be
// made.
base::Result<restrictedToken> reducedToken();
// Tests: a failure reducedToken answers (none: made again).
void setReducedTokenFailureForTest(std::optional<base::Error> e);

}  // namespace halvarine::platform
