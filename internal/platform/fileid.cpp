/*
 * Reads identity from the open descriptor, so a rename meanwhile does not matter; device
 * 0x100000002 folds to serial 3 (2 xor 1).
 */
#include "internal/platform/fileid.h"

#include <sys/stat.h>

namespace halvarine::platform {

uint32_t volumeSerialOf(uint64_t dev) { return static_cast<uint32_t>(dev ^ (dev >> 32)); }

base::Result<fileId> fileIdByHandle(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::fail(base::Error::sys(errno, "fstat: " + base::errnoText(errno)));
  return fileId{volumeSerialOf(static_cast<uint64_t>(st.st_dev)), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace halvarine::platform
