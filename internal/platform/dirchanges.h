// Directory-change notifications of one folder, as ReadDirectoryChangesW gives them on a folder
// opened with FILE_LIST_DIRECTORY and FILE_FLAG_OVERLAPPED: a read is issued, its event waited
// for in slices, cancelled (CancelIoEx) and its result collected (GetOverlappedResult). On Linux
// over inotify, records translated into the Windows layout; tests swap the opener for a scripted
// source (dirchanges_testutil.h) to give 0-byte reads and errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::platform {

// FILE_NOTIFY_CHANGE_*.
inline constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x1, FILE_NOTIFY_CHANGE_DIR_NAME = 0x2,
                          FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x4, FILE_NOTIFY_CHANGE_SIZE = 0x8,
                          FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10, FILE_NOTIFY_CHANGE_SECURITY = 0x100;
// FILE_ACTION_*, the action codes of the records.
inline constexpr uint32_t FILE_ACTION_ADDED = 1, FILE_ACTION_REMOVED = 2, FILE_ACTION_MODIFIED = 3,
                          FILE_ACTION_RENAMED_OLD_NAME = 4, FILE_ACTION_RENAMED_NEW_NAME = 5;
// The size of a record's fixed part (FILE_NOTIFY_INFORMATION without its name).
inline constexpr size_t kNotifyRecordHead = 12;

// ERROR_NOTIFY_ENUM_DIR (1022): more changes than the buffer holds, or changes the system lost.
const base::Error& errNotifyEnumDir();
// ERROR_OPERATION_ABORTED (995): the read was cancelled.
const base::Error& errOperationAborted();

class dirChanges {
 public:
  virtual ~dirChanges() = default;
  // ReadDirectoryChangesW: issues one read of at most bufferBytes of records; the error when it
  // cannot be issued.
  virtual base::Status read(bool subtree, uint32_t filter, size_t bufferBytes) = 0;
  // WaitForSingleObject on the read's event for d on the context's clock: true once the read has
  // completed (or was cancelled), false on WAIT_TIMEOUT or when the context ended.
  virtual bool wait(const base::context& ctx, base::duration d) = 0;
  // CancelIoEx: the outstanding read completes with errOperationAborted.
  virtual void cancel() = 0;
  // GetOverlappedResult, waiting: the records of the completed read (empty: the system dropped
  // the changes), or its error (errNotifyEnumDir, errOperationAborted, EACCES as "Access is
  // denied.").
  virtual base::Result<std::string> result(const base::context& ctx) = 0;
};

// CreateFileW of the folder (FILE_LIST_DIRECTORY, every sharing mode, OPEN_EXISTING, backup
// semantics and overlapped) with its manual-reset event, through the path mapping; the open is
// judged as a folder listing is.
base::Result<std::unique_ptr<dirChanges>> openDirChanges(std::string_view winPath);

// Replaces the opener (tests); an empty function restores inotify. Answers the previous.
using dirChangesOpener = std::function<base::Result<std::unique_ptr<dirChanges>>(std::string_view winPath)>;
dirChangesOpener setDirChangesOpener(dirChangesOpener opener);

// One record in the Windows layout: next-entry offset, action, name length in bytes, the name
// in UTF-16LE; records are laid out on 4-byte boundaries and the last one's offset is 0.
std::string notifyRecords(const std::vector<std::pair<uint32_t, std::string>>& records);

}  // namespace halvarine::platform
