// The workstation-lock probe.
#pragma once

namespace vexmoor::platform {

// True while the workstation is locked; may throw. Where the system has no
// lock probe: always false.
bool probe_workstation_locked();

}  // namespace vexmoor::platform
