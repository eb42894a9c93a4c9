// Performance counters (PDH): a query, counters added by English path, collection, formatted values and instance
// arrays (also through PdhGetFormattedCounterArrayW's two-call size protocol). Stand-in: the "counters" file under
// the platform root, one "<English path>\t<value or invalid>" a line, read at every collection; tests write that
// file and make any call fail with the status they name (injectCounterFailure).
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

inline constexpr uint32_t kPdhMoreData = 0x800007D2;
inline constexpr uint32_t kPdhInvalidArgument = 0xC0000BBD;
inline constexpr uint32_t kPdhNoData = 0x800007D5;
inline constexpr uint32_t kPdhCstatusValidData = 0, kPdhCstatusNewData = 1, kPdhCstatusInvalidData = 0xC0000BBA;
// PDH_FMT_DOUBLE | PDH_FMT_NOCAP100.
inline constexpr uint32_t kPdhFmtDoubleNoCap = 0x8200;

struct counterItem {
  std::string instance;
  double value = 0;
  bool valid = false;  // PDH_CSTATUS_VALID_DATA or NEW_DATA
  uint32_t status = kPdhCstatusInvalidData;
};

// Tests: the next `times` calls of a PDH function ("PdhOpenQueryW", "PdhAddEnglishCounterW",
// "PdhCollectQueryData", "PdhGetFormattedCounterArrayW") answer `status` instead; for the size call of
// PdhGetFormattedCounterArrayW a status of PDH_MORE_DATA answers `size` as the size needed.
void injectCounterFailure(std::string call, uint32_t status, int times = 1, size_t size = 0);
void clearCounterFailures();
// How many queries were opened since start (tests).
int64_t counterQueriesOpened();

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
  // PdhGetFormattedCounterArrayW: with a buffer smaller than needed (none: bufferSize 0) answers
  // PDH_MORE_DATA and the bytes needed in bufferSize; with one of that size fills it and the item count and
  // answers 0. Each item takes the bytes of a PDH_FMT_COUNTERVALUE_ITEM_W and of its name in UTF-16.
  uint32_t formattedArray(int handle, uint32_t format, size_t& bufferSize, size_t& itemCount,
                          std::vector<counterItem>* buffer);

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
