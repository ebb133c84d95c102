#include "vexmoor/platform/heap.hpp"

#include <windows.h>

namespace vexmoor::platform {

// Coalesces the free blocks of the process heap and decommits the large
// ones.
void release_free_heap() { ::HeapCompact(::GetProcessHeap(), 0); }

// One process heap serves every thread, and it decommits large free blocks
// itself: nothing to tune.
void tune_heap() {}

}  // namespace vexmoor::platform
