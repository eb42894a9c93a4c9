// The process's side of the system's memory: pages the allocator keeps after frees (HeapCompact on
// Windows, malloc_trim with the GNU allocator here), and the pages of code and constant data that
// a burst of work touched (the working set that SetProcessWorkingSetSize(-1, -1) empties on
// Windows). A burst of reads leaves many megabytes of both behind that the process would
// otherwise hold while it waits for the next one.
#pragma once

namespace halvarine::platform {

// Hands the allocator's free pages back to the system, and unmaps from the process the pages of
// code and read-only data of the program and of the libraries it started with: they stay in the
// system's file cache, and a later touch maps the page again without reading the disk. Costs
// about a millisecond per hundred megabytes of heap: call it when work has just ended, not per
// allocation.
void releaseFreeMemory();

}  // namespace halvarine::platform
