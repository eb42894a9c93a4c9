// Where a log reader item reads each of its files: the stored position of every file in the
// item's offsets file, the recognition of a file replaced since the last run (rotated away,
// truncated, rewritten), its rotated predecessor whose unread end is finished first, the rotated
// files written in between, and the pruning of positions whose files are gone. The reading itself
// is the run's, handed in as three operations.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace halvarine::agent {

struct logPos {
  int64_t off = 0;   // bytes consumed so far: the next read starts here
  int64_t size = 0;  // the file's size when last read, never below off
  std::string id;    // the file's identity (logFileID)
  std::string head;  // headHash of the first head_len bytes
  int64_t head_len = 0;
  bool operator==(const logPos&) const = default;
};

// By the path as the item's paths produced it (or a rotated file's path as found).
using logOffsets = std::map<std::string, logPos>;

enum class offsetsState {
  absent,      // the item runs for the first time: files without a position start at their end
  loaded,      // files without a position are new since the last run: read from 0
  unreadable,  // as absent, and the run notes that lines may have been skipped
};

struct loadedOffsets {
  logOffsets offsets;
  offsetsState state = offsetsState::absent;
};

inline constexpr int64_t kHeadBytes = 1024;
inline constexpr size_t kInBetweenMost = 4;

loadedOffsets loadLogOffsets(std::string_view path);
// The JSON of the offsets, members in path order; "{}" for none.
std::string offsetsJSON(const logOffsets& offsets);
// The first 16 bytes of the SHA-256 of the file's first n bytes in hexadecimal; "" when the file
// cannot be opened or is shorter.
std::string headHash(std::string_view path, int64_t n);
logPos logMark(std::string_view path, int64_t off, int64_t size, std::string id);
// Whether the file now at the path (its size and identity) is no longer the one e was taken of.
bool replaced(const logPos& e, std::string_view path, int64_t size, std::string_view id);

struct rotatedFile {
  std::string path;
  std::string id;
  timespec mtime{};
};

using idSet = std::set<std::string, std::less<>>;

// The rotated predecessor of the file at path: by identity, else by head digest; two empty texts
// when none is found.
std::pair<std::string, std::string> findRotated(std::string_view path, const logPos& e, const idSet& seen);
// The rotated files newer than the predecessor r that no position and no read of this run covers,
// oldest first.
std::vector<rotatedFile> rotatedBetween(std::string_view path, std::string_view r, std::string_view id,
                                        const idSet& seen, const logOffsets& offsets);
// Keeps the entries whose path the pattern matches (or equals) or whose file can still be
// examined.
void prune(logOffsets& offsets, std::string_view pattern);

// What the run hands the choice of where to read.
struct logReadOps {
  struct result {
    int64_t off = 0;
    int64_t size = 0;
    bool ok = false;
  };
  std::function<result(const std::string& path, int64_t off)> read;
  std::function<void(std::string text)> note;
  std::function<void(std::string_view reason)> partial;
};

// Chooses where to read the existing regular file at path (its size and identity) and reads it
// through ops, with its rotated predecessor and the files rotated in between; records what was
// read in offsets and seen.
void readFromPosition(logOffsets& offsets, offsetsState state, idSet& seen, const std::string& path, int64_t size,
                      const std::string& id, const logReadOps& ops);

// The last component of a path in either separator.
std::string_view baseNameOf(std::string_view path);

}  // namespace halvarine::agent
