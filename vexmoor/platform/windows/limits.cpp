#include "vexmoor/platform/limits.hpp"

namespace vexmoor::platform {

// Sockets are kernel handles on Windows, bounded by memory rather than by a
// per-process descriptor table, so there is nothing to raise.
std::uint64_t raise_open_file_limit() { return 0; }

}  // namespace vexmoor::platform
