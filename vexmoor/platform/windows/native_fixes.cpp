// Windows carries these fixes out through its system settings.
#include "vexmoor/platform/native_fixes.hpp"

namespace vexmoor::platform {

std::optional<NativeOutcome> native_empty_trash() { return std::nullopt; }
std::optional<NativeOutcome> native_stop_service(const std::string&, bool) { return std::nullopt; }
std::optional<NativeOutcome> native_disable_startup(const std::string&) { return std::nullopt; }
std::optional<NativeOutcome> native_set_power_plan(const std::string&) { return std::nullopt; }
std::optional<NativeOutcome> native_pause_indexer() { return std::nullopt; }
std::optional<NativeOutcome> native_pause_updates(bool) { return std::nullopt; }
std::vector<std::filesystem::path> user_trash_dirs() { return {}; }
TrashCount empty_trash_dir(const std::filesystem::path&) { return {}; }

}  // namespace vexmoor::platform
