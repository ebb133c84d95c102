// Whole-file reads, the one way every module takes a small file in. The
// reader sits in the platform layer, the lowest, so every layer can use it.
#pragma once

#include "vexmoor/platform/read_file.hpp"

namespace vexmoor {

using platform::read_file;

}  // namespace vexmoor
