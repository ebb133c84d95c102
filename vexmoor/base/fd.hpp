// An owned file descriptor, closed when its owner goes (the platform's).
#pragma once

#include "vexmoor/platform/fd.hpp"

namespace vexmoor {

using platform::close_fd;
using platform::Fd;

}  // namespace vexmoor
