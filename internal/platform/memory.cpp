#include "internal/platform/memory.h"

#include <malloc.h>

namespace halvarine::platform {

void releaseFreeMemory() { (void)malloc_trim(0); }

}  // namespace halvarine::platform
