// Off Windows there is no lock probe: the workstation never counts as locked.
#include "vexmoor/runtime/session_lock.hpp"

namespace vexmoor::platform {

bool probe_workstation_locked() { return false; }

}  // namespace vexmoor::platform
