#include "vexmoor/platform/heap.hpp"

#include <malloc.h>

namespace vexmoor::platform {

void release_free_heap() { ::malloc_trim(0); }

void limit_heap_arenas() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace vexmoor::platform
