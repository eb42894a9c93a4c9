// Job objects capping processor time and committed memory, with the job's peak memory: a cgroup v2 group where the
// hierarchy is writable. Tests install their own jobFactory and jobObject.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/error.h"

namespace halvarine::platform {

class jobObject {
 public:
  virtual ~jobObject() = default;
  // rate in hundredths of a percent of the whole machine's processor time, hard cap.
  virtual base::Status setCpuRateHardCap(uint32_t rate) = 0;
  virtual base::Status setJobMemoryLimit(uint64_t bytes) = 0;
  virtual base::Status assignCurrentProcess() = 0;
  // The peak committed memory of every process of the job together.
  virtual base::Result<uint64_t> peakJobMemory() = 0;
};

class jobFactory {
 public:
  virtual ~jobFactory() = default;
  virtual base::Result<std::shared_ptr<jobObject>> create() = 0;
  // cgroup v2 under /sys/fs/cgroup; fails where no writable v2 hierarchy exists.
  static jobFactory& system();
};

}  // namespace halvarine::platform
