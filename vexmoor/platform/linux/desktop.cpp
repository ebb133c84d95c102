// Linux keeps no input clock and has no hung-window probe the board can ask.
#include "vexmoor/platform/desktop.hpp"

namespace vexmoor::platform {

double seconds_since_input() { return 0.0; }

std::vector<std::int64_t> hung_window_pids(const std::function<bool(std::int64_t)>&) { return {}; }

std::optional<std::string> system_drive() { return std::nullopt; }

}  // namespace vexmoor::platform
