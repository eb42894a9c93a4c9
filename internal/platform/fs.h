// Files under Windows paths: open (always O_NONBLOCK|O_NOCTTY|O_CLOEXEC, refused "Access is denied" when the stored
// descriptor of what is opened denies the process token the access asked), status with Windows attributes, link
// targets (a link to a folder stands for a junction), folder reads in batches (FindFirstFile/FindNextFile), and
// GetFinalPathNameByHandleW via /proc/self/fd. Tests map a volume onto a temporary folder (fs_testutil.h), store
// descriptors (secdesc.h) and attributes per path, may swap the final-path query, hook each open, and fail folder
// reads.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvarine::platform {

// Opens a Windows path with open(2) flags; O_NONBLOCK, O_NOCTTY and O_CLOEXEC are always added,
// so a named pipe or terminal never blocks or captures the caller. The access asked is
// FILE_GENERIC_READ, FILE_GENERIC_WRITE or both, by the flags. Errors are path errors
// ("open <winPath>: ...") with errno kept; a refusal by the stored descriptor is EACCES with the
// system's text "Access is denied".
base::Result<int> openFile(std::string_view winPath, int flags, mode_t mode = 0);
// Opens for reading attributes only (O_PATH): READ_CONTROL and FILE_READ_ATTRIBUTES (0x20080),
// the open that backup semantics allow for folders and pipes too; nothing can be read through
// it. Without followLinks a final link is opened itself.
base::Result<int> openForAttributes(std::string_view winPath, bool followLinks = true);
// stat(2) (followLinks) or lstat(2) of a Windows path.
base::Result<struct stat> statPath(std::string_view winPath, bool followLinks = true);
base::Result<struct stat> statHandle(int fd);
// rename(2) and unlink(2) of Windows paths.
base::Status renamePath(std::string_view fromWin, std::string_view toWin);
base::Status removePath(std::string_view winPath);

// The Windows form of what an open handle names (a handle opened on a link itself names the
// link); nullopt outside every mapped volume. Unlike the final-path query it cannot be swapped.
std::optional<std::string> handleWindowsPath(int fd);

// ---- attributes ----

// Windows file attributes (dwFileAttributes).
inline constexpr uint32_t kFileAttributeReadonly = 0x1, kFileAttributeDirectory = 0x10, kFileAttributeArchive = 0x20,
                          kFileAttributeReparsePoint = 0x400, kFileAttributeCompressed = 0x800,
                          kFileAttributeEncrypted = 0x4000;
// The attributes of an open handle: folder, reparse point (a link) or archive by its status;
// compressed and encrypted from the file system's flags (FS_IOC_GETFLAGS) and from the platform
// root's "attributes" table of the handle's path, whose hexadecimal bits are added.
uint32_t fileAttributes(int fd);
// Stores bits for a path in the "attributes" table (0 removes them).
base::Status setStoredAttributes(std::string_view winPath, uint32_t bits);

// ---- links ----

struct linkTarget {
  std::string target;     // the target as the link stores it, in Windows form
  bool junction = false;  // a link to a folder: a junction, whose target is absolute
};
// The target of a symbolic link or junction; EINVAL when the path is no link.
base::Result<linkTarget> readLink(std::string_view winPath);
// The path with every link and junction in it resolved, each component in the letter case the
// file system stores.
base::Result<std::string> resolveLinks(std::string_view winPath);

// ---- folder reads ----

struct folderEntry {
  std::string name;
  bool folder = false;  // a real folder; a link or junction to one is not
};
struct folderBatch {
  std::vector<folderEntry> entries;  // empty at the end of the folder
  std::optional<base::Error> err;    // a read that failed, after the entries it gave
};

// One open folder listed a batch at a time, in the order the file system gives ("." and ".."
// left out). The folder is opened like openFile (the hook runs, the access is checked).
class folderReader {
 public:
  static base::Result<folderReader> open(std::string_view winPath);
  folderReader(folderReader&& o) noexcept;
  folderReader& operator=(folderReader&& o) noexcept;
  folderReader(const folderReader&) = delete;
  folderReader& operator=(const folderReader&) = delete;
  ~folderReader();

  // The folder's handle, for its status and identity.
  int fd() const;
  // At most `most` further entries.
  folderBatch next(size_t most);

 private:
  folderReader(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  DIR* dir_ = nullptr;
  std::string path_;
  size_t given_ = 0;
};

// A hook asked before every batch with the path and the entries given so far by that reader;
// a non-zero errno makes that batch fail with it (tests fail a read midway). Answers the previous.
using folderReadHook = std::function<int(std::string_view winPath, size_t given)>;
folderReadHook setFolderReadHook(folderReadHook h);

// ---- final paths and the open hook ----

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
