#include "vexmoor/platform/fd.hpp"

#include <unistd.h>

namespace vexmoor::platform {

// EINTR is not retried: Linux frees the descriptor either way.
void close_fd(int fd) noexcept { ::close(fd); }

}  // namespace vexmoor::platform
