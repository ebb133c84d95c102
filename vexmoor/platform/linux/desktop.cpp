// Linux has no hung-window probe the board can ask; the input clock is the X
// server's (idle_x11.cpp).
#include "vexmoor/platform/desktop.hpp"

namespace vexmoor::platform {

std::vector<std::int64_t> hung_window_pids(const std::function<bool(std::int64_t)>&) { return {}; }

std::optional<std::string> system_drive() { return std::nullopt; }

}  // namespace vexmoor::platform
