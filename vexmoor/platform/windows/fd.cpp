#include "vexmoor/platform/fd.hpp"

#include <io.h>

namespace vexmoor::platform {

void close_fd(int fd) noexcept { ::_close(fd); }

}  // namespace vexmoor::platform
