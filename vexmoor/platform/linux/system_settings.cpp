// None of these facilities exists on Linux.
#include "vexmoor/platform/system_settings.hpp"

namespace vexmoor::platform {

std::optional<std::int32_t> empty_recycle_bin() { return std::nullopt; }
std::optional<ToolRun> stop_service(const std::string&) { return std::nullopt; }
bool has_power_schemes() { return false; }
std::optional<ToolRun> set_power_scheme(std::string_view) { return std::nullopt; }
std::optional<bool> disable_startup_entry(const std::string&) { return std::nullopt; }

}  // namespace vexmoor::platform
