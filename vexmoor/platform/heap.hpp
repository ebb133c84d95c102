// The process heap.
#pragma once

namespace vexmoor::platform {

// Hands the allocator's free pages back to the system (in every arena), so
// that memory freed after a burst of allocations stops counting as
// resident. Costs a walk of the free lists; call it rarely.
void release_free_heap();

}  // namespace vexmoor::platform
