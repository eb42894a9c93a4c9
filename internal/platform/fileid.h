// File identity as GetFileInformationByHandle gives it: the volume serial number and the 64-bit
// file index. On Linux st_dev and st_ino of the handle; tests use files in a temporary folder.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::platform {

struct fileId {
  uint32_t volumeSerial = 0;
  uint64_t fileIndex = 0;
  uint32_t indexHigh() const { return static_cast<uint32_t>(fileIndex >> 32); }
  uint32_t indexLow() const { return static_cast<uint32_t>(fileIndex); }
};

// The identity of an open handle (any kind, also one opened for attributes only).
base::Result<fileId> fileIdByHandle(int fd);
// The volume serial a device number stands for: both 32-bit halves folded together.
uint32_t volumeSerialOf(uint64_t dev);

}  // namespace halvarine::platform
