/*
 * Closes a C runtime descriptor on Windows, ignoring the result.
 */
#include "vexmoor/base/fd.hpp"

#include <io.h>

namespace vexmoor {

void close_fd(int fd) noexcept { ::_close(fd); }

}  // namespace vexmoor
