// The fixes a platform carries out with its own facilities where the
// Windows ones do not exist: the desktop's trash, autostart entries and user
// services, power profiles, the file indexer and automatic package updates.
// Each answers none where the platform uses the Windows path instead
// (system_settings.hpp). External programs run from PATH with argument
// vectors, never through a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::platform {

struct NativeOutcome {
  enum class Kind { ok, error, need_admin };
  Kind kind = Kind::ok;
  std::string detail;
  std::string undo_hint;  // empty: the action's own hint
};

// Empties every trash folder of the user (the home trash and each other
// mount's own), files and their info records together.
std::optional<NativeOutcome> native_empty_trash();

// Stops a service of that name; system services only when `elevated`.
std::optional<NativeOutcome> native_stop_service(const std::string& name, bool elevated);

// Disables the user's startup entry of that name.
std::optional<NativeOutcome> native_disable_startup(const std::string& name);

// Switches to the power plan "saver", "balanced" or "performance" (any case).
std::optional<NativeOutcome> native_set_power_plan(const std::string& plan);

// Pauses the desktop's file indexer.
std::optional<NativeOutcome> native_pause_indexer();

// Stops the automatic package updates for now; needs `elevated`.
std::optional<NativeOutcome> native_pause_updates(bool elevated);

// ------------------------------------------------------------ trash folders
struct TrashCount {
  int removed = 0;  // items of files/ removed, with their info records
  int failed = 0;   // items that could not be removed
};

// The user's trash folders that exist: the home trash, and on every other
// mounted file system `.Trash/UID` (under a sticky, non-link `.Trash`) and
// `.Trash-UID`, each a real directory owned by the user.
std::vector<std::filesystem::path> user_trash_dirs();

// Empties one trash folder's files/ and info/ without following links.
TrashCount empty_trash_dir(const std::filesystem::path& trash);

}  // namespace vexmoor::platform
