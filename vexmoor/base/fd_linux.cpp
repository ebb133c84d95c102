#include "vexmoor/base/fd.hpp"

#include <unistd.h>

namespace vexmoor {

// EINTR is not retried: Linux frees the descriptor either way.
void close_fd(int fd) noexcept { ::close(fd); }

}  // namespace vexmoor
