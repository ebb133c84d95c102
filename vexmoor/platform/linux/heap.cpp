#include "vexmoor/platform/heap.hpp"

#include <malloc.h>

namespace vexmoor::platform {

void release_free_heap() { ::malloc_trim(0); }

}  // namespace vexmoor::platform
