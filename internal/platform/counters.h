// Performance counters (PDH): a query, counters added by English path, collection, formatted values and instance
// arrays. Stand-in: the "counters" file under the platform root, one "<English path>\t<value or invalid>" a line, read
// at every collection; tests write that file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace halvarine::platform {

struct counterItem {
  std::string instance;
  double value = 0;
  bool valid = false;  // PDH_CSTATUS_VALID_DATA or NEW_DATA
};

class counterQuery {
 public:
  // PdhOpenQuery.
  static base::Result<std::unique_ptr<counterQuery>> open();
  // PdhAddEnglishCounter: refused when the source knows no such counter. Answers the handle.
  base::Result<int> addEnglishCounter(std::string_view path);
  // PdhCollectQueryData.
  base::Status collect();
  // PdhGetFormattedCounterValue (double, no 100 cap) with its status; nullopt when it fails.
  std::optional<counterItem> formatted(int handle);
  // PdhGetFormattedCounterArray of a wildcard counter, in the source's order; nullopt when it fails.
  std::optional<std::vector<counterItem>> array(int handle);

 private:
  counterQuery() = default;
  struct counter {
    std::string object, instance, name;  // instance "*" for a wildcard
    bool hasInstance = false;
  };
  static std::optional<counter> split(std::string_view path);
  bool matches(const counter& c, std::string_view linePath, std::string* instance) const;
  std::vector<counter> counters_;
  std::vector<std::pair<std::string, std::optional<double>>> data_;  // collected lines
  bool collected_ = false;
};

}  // namespace halvarine::platform
