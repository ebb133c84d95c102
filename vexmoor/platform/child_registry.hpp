// Bookkeeping of ChildProcess, kept out of the public header.
#pragma once

#include <cstdint>

namespace vexmoor::platform {

void note_child(std::int64_t pid);
void forget_child(std::int64_t pid);

}  // namespace vexmoor::platform
