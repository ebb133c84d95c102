#include "vexmoor/platform/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vexmoor::platform {

// EINTR is not retried: Linux frees the descriptor either way.
void close_fd(int fd) noexcept { ::close(fd); }

void keep_from_children(std::uintptr_t handle) noexcept {
  int fd = static_cast<int>(handle);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace vexmoor::platform
