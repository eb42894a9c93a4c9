// Whole-file writes with a named durability, on host paths (callers map their own path forms first).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::base {

// How writeDurable puts the data at the path.
enum class WriteMode {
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
enum class Leftover {
  // Truncated and reused as it stands; a link at a temporary name is followed.
  reuse,
  // Removed, and the file created anew, never through a link.
  replace,
};

// Writes data to the host path as mode says, with exactly the permission bits perm (whatever the umask
// or a reused file had). shownAs is the name errors give for the path (the caller's own form of it;
// empty: the host path). On a failed write, flush or close the temporary file (in place: the file) is
// removed and the first error is answered, in the order write, flush, close; a failed creation removes
// nothing (beyond the leftover that Leftover::replace takes away); a failed move leaves the complete
// temporary file beside the path, and the next write takes it over. The file's descriptor is closed on
// every way out.
//
// What it does not do: keep writers apart. All writes of one path share one temporary file, so a
// caller writes one path from one thread at a time, and two processes writing one path may leave
// either's content or fail. Nor does it make the move itself durable (the folder is not flushed).
Status writeDurable(std::string_view hostPath, std::string_view data, WriteMode mode, mode_t perm = 0600,
                    std::string_view shownAs = {}, Leftover leftover = Leftover::reuse);

}  // namespace halvarine::base
