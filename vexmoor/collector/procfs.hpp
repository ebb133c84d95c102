// The /proc text parsers live with the platform facilities; the collector
// reads them under its own name.
#pragma once

#include "vexmoor/platform/procfs.hpp"

namespace vexmoor::collector::procfs {
using namespace vexmoor::platform::procfs;
}  // namespace vexmoor::collector::procfs
