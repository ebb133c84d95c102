// Linux has no lock probe the board can ask: the workstation never counts as
// locked.
#include "vexmoor/platform/session_lock.hpp"

namespace vexmoor::platform {

bool probe_workstation_locked() { return false; }

}  // namespace vexmoor::platform
