// A file of the platform root that gives some paths a value the host's file system cannot hold
// (stored security descriptors, Windows file attributes): "<Windows path>\t<value>" a line, paths
// compared without regard to case or slash direction. Tests write it through set; lookups read it
// again only after it changed.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace halvarine::platform {

class pathTable {
 public:
  explicit pathTable(std::string fileName) : name_(std::move(fileName)) {}

  // The value stored for the path; nullopt when none is (or there is no platform root).
  std::optional<std::string> lookup(std::string_view winPath);
  // Stores the value, or removes the path's line when the value is empty.
  base::Status set(std::string_view winPath, std::string_view value);

  // The comparison form of a path: lower case, backslashes, no trailing separator.
  static std::string key(std::string_view winPath);

 private:
  struct fileStamp {
    std::string file;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const fileStamp& o) const {
      return file == o.file && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  struct loadedTable {
    fileStamp stamp;
    std::map<std::string, std::string> values;
  };
  std::string name_;
  // Held only to take or replace the table: every open looks a path up, and the stat and the
  // reading of the file happen outside it.
  base::Mutex mu_;
  std::shared_ptr<const loadedTable> loaded_ GUARDED_BY(mu_);
  // Counts the writes through set: a table read while one ran is not kept.
  uint64_t writes_ GUARDED_BY(mu_) = 0;
};

}  // namespace halvarine::platform
