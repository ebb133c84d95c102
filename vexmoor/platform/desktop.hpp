// The desktop probes: the user's last input, windows that stopped
// responding, and the system drive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::platform {

// Seconds since the last keyboard or mouse input (>= 0); 0 where the system
// keeps no input clock.
double seconds_since_input();

// The owner ids of visible top-level windows that do not respond, in walk
// order, repeats kept; windows whose owner `should_probe` refuses are not
// asked. Empty where the system has no hung-window probe.
std::vector<std::int64_t> hung_window_pids(const std::function<bool(std::int64_t)>& should_probe);

// The system drive ("C:" by default, from SystemDrive); none where the
// system drive's root is "/".
std::optional<std::string> system_drive();

}  // namespace vexmoor::platform
