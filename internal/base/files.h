// Whole-file writes with a named durability and bounded whole-file reads, on host paths (callers map
// their own path forms first).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::base {

// How writeDurable puts the data at the path.
enum class writeMode {
  // Written to path + ".tmp", flushed to stable storage, then moved over path. A reader sees the old or
  // the new content whole, never a mix. After a crash the path holds the old or the new content whole;
  // since the folder is not flushed, a crash soon after the move may bring the old content back.
  flushedMove,
  // Written to path + ".tmp" and moved over path without a flush. A reader sees the old or the new
  // content whole. After a crash the path may hold the old content, the new, or (where the file
  // system writes the move before the data) an empty or partly written file.
  unflushedMove,
  // The path itself is truncated and written, without a flush, never through a link at the path. A
  // reader during the write, and the path after a crash, may see an empty or partly written file. A
  // failed write removes the (regular) file, so a cut copy is never taken for the whole.
  inPlace,
};

// What becomes of a file already at the name written (the temporary file, or the path in place).
enum class leftover {
  // Truncated and reused as it stands; a link at a temporary name is followed.
  reuse,
  // Removed, and the file created anew, never through a link.
  replace,
};

// Writes data to the host path as mode says, with exactly the permission bits perm (whatever the umask
// or a reused file had). shownAs is the name errors give for the path (the caller's own form of it;
// empty: the host path). On a failed write, flush or close the temporary file (in place: the file) is
// removed and the first error is answered, in the order write, flush, close; a failed creation removes
// nothing (beyond the leftover that leftover::replace takes away); a failed move leaves the complete
// temporary file beside the path, and the next write takes it over. The file's descriptor is closed on
// every way out.
//
// What it does not do: keep writers apart. All writes of one path share one temporary file, so a
// caller writes one path from one thread at a time, and two processes writing one path may leave
// either's content or fail. Nor does it make the move itself durable (the folder is not flushed).
Status writeDurable(std::string_view hostPath, std::string_view data, writeMode mode, mode_t perm = 0600,
                    std::string_view shownAs = {}, leftover existing = leftover::reuse);

// The most a state or settings file read whole may hold; a larger one is damaged or not ours.
inline constexpr int64_t kStateFileMax = int64_t{16} << 20;

// The whole content of the regular file at the host path. A file of more than limit bytes is refused
// (EFBIG) rather than cut, and anything but a regular file (a folder, a pipe, a device) is refused
// (EINVAL) without a byte read from it. Errors are path errors ("open <name>: ...", "read <name>: ...")
// naming shownAs (empty: the host path), with errno kept, so a caller tells a missing file from a
// refused one. /proc files (a size of 0 that reads as more) read whole too.
Result<std::string> readBounded(std::string_view hostPath, int64_t limit, std::string_view shownAs = {});

}  // namespace halvarine::base
