// Test helper: runs a test in a chosen local time zone and puts the process's zone back.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace halvarine::base {

class scopedZone {
 public:
  explicit scopedZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    use(tz);
  }
  ~scopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  scopedZone(const scopedZone&) = delete;
  scopedZone& operator=(const scopedZone&) = delete;
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace halvarine::base
