#include <unistd.h>

#include <cstdint>

namespace vexmoor::actions::platform {

std::int64_t own_pid() { return static_cast<std::int64_t>(::getpid()); }
std::int64_t parent_pid() { return static_cast<std::int64_t>(::getppid()); }

}  // namespace vexmoor::actions::platform
