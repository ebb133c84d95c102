#include "vexmoor/platform/heap.hpp"

#include <malloc.h>

namespace vexmoor::platform {

void release_free_heap() { ::malloc_trim(0); }

void tune_heap() {
  ::mallopt(M_ARENA_MAX, 2);
  // Fixed, not glibc's sliding thresholds: after the first large block is
  // freed those rise to its size (and trimming to twice that), so each
  // tick's parse block then stays in the arena, free but resident.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace vexmoor::platform
