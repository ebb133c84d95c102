#include "vexmoor/platform/fd.hpp"

#include <windows.h>
#include <io.h>

namespace vexmoor::platform {

void close_fd(int fd) noexcept { ::_close(fd); }

void keep_from_children(std::uintptr_t handle) noexcept {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace vexmoor::platform
