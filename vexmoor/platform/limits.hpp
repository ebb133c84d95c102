// Process resource limits.
#pragma once

#include <cstdint>

namespace vexmoor::platform {

// Raises the soft limit of open file descriptors to the hard limit and
// returns the soft limit now in force; 0 when the system has no such
// per-process limit for sockets.
std::uint64_t raise_open_file_limit();

}  // namespace vexmoor::platform
