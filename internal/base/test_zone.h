// Test helper: runs a test in a chosen local time zone and puts the process's zone back.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "internal/base/sys.h"

namespace halvarine::base {

class scopedZone {
 public:
  explicit scopedZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    use(tz);
  }
  ~scopedZone() { sys::setZoneVariable(old_); }
  scopedZone(const scopedZone&) = delete;
  scopedZone& operator=(const scopedZone&) = delete;
  void use(const char* tz) { sys::setZoneVariable(std::string(tz)); }

 private:
  std::optional<std::string> old_;
};

}  // namespace halvarine::base
