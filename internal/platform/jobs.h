// Job objects capping processor time and committed memory, with the job's peak memory: a cgroup v2 group where the
// hierarchy is writable. Tests install their own JobFactory and JobObject.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/error.h"

namespace halvarine::platform {

class JobObject {
 public:
  virtual ~JobObject() = default;
  // rate in hundredths of a percent of the whole machine's processor time, hard cap.
  virtual base::Status setCpuRateHardCap(uint32_t rate) = 0;
  virtual base::Status setJobMemoryLimit(uint64_t bytes) = 0;
  virtual base::Status assignCurrentProcess() = 0;
  // The peak committed memory of every process of the job together.
  virtual base::Result<uint64_t> peakJobMemory() = 0;
};

class JobFactory {
 public:
  virtual ~JobFactory() = default;
  virtual base::Result<std::shared_ptr<JobObject>> create() = 0;
  // cgroup v2 under /sys/fs/cgroup; fails where no writable v2 hierarchy exists.
  static JobFactory& system();
};

}  // namespace halvarine::platform
