// The process heap.
#pragma once

namespace vexmoor::platform {

// Hands the allocator's free pages back to the system (in every arena), so
// that memory freed after a burst of allocations stops counting as
// resident. Costs a walk of the free lists; call it rarely.
void release_free_heap();

// Keeps the allocator to a couple of arenas however many threads allocate
// (each pool thread would otherwise get an arena of its own, a few hundred KB
// resident each, mostly free), and gives large blocks (128 KB and up, such as
// a parsed Glances answer) back to the system as soon as they are freed.
// Call before the first thread starts.
void tune_heap();

}  // namespace vexmoor::platform
