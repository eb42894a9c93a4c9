// The heap's side of the system: pages the allocator keeps after frees (HeapCompact on Windows,
// malloc_trim with the GNU allocator here). A burst of reads leaves many megabytes of freed
// blocks behind that the allocator would otherwise hold for the life of the process.
#pragma once

namespace halvarine::platform {

// Hands the allocator's free pages back to the system. Costs about a millisecond per hundred
// megabytes of heap: call it when work has just ended, not per allocation.
void releaseFreeMemory();

}  // namespace halvarine::platform
