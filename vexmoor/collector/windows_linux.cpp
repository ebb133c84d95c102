// Off Windows there is no input clock and no hung-window probe.
#include <unistd.h>

#include "vexmoor/collector/windows.hpp"

namespace vexmoor::collector {

double seconds_since_input() { return 0.0; }

std::vector<std::int64_t> hung_pids() { return {}; }

std::int64_t current_process_id() { return static_cast<std::int64_t>(::getpid()); }

std::optional<std::string> system_drive() { return std::nullopt; }

}  // namespace vexmoor::collector
