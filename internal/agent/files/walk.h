// The folder walk of the file sensors: one tree in a fixed order (depth first, each folder's
// entries in byte order of their names), following a link only where it stands in the root's own
// path, so that every path visited is written under the root as the item names it. Links and
// junctions below the root are visited as entries and never entered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace halvarine::agent {

enum class walkVerdict { goOn, skipFolder, stop };

// What a walk knows of one visited path.
struct walkEntry {
  std::string name;
  bool folder = false;
  // The file information, asked of the file system only when wanted.
  struct info {
    int64_t size = 0;
    base::Time mtime{};
    uint32_t mode = 0;
    uint32_t attributes = 0;
  };
  base::Result<info> stat() const;

  std::string readPath;  // the path the walk reads: links in the root resolved
};

// Called with the path (under the root as given), the entry (none when the path could not be
// examined) and the error met there (none on a plain visit). A folder's listing that fails calls
// it a second time for the folder, with the error. Its own error ends the walk with that error.
using walkVisitor =
    std::function<base::Result<walkVerdict>(const std::string& path, const walkEntry* entry, const base::Error* err)>;

// dir, a backslash unless dir ends with one, and name.
std::string joinWinPath(std::string_view dir, std::string_view name);

// Walks the tree under root; none when it ended normally (also by stop or skip), else the
// visitor's own error.
base::Status walkRoot(std::string_view root, const walkVisitor& visit);

}  // namespace halvarine::agent
