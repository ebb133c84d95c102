// Workstation-lock detection and the "session.invalidate" marker that tells
// the page to sign out.
#pragma once

#include <filesystem>

namespace vexmoor {

inline constexpr const char* SESSION_INVALIDATE_FILE = "session.invalidate";

// True while the workstation is locked. A failing probe is logged
// ("workstation lock probe failed") and counts as not locked.
bool workstation_is_locked();

// `data_dir` empty means the configured data directory.
std::filesystem::path invalidate_path(const std::filesystem::path& data_dir = {});

// Creates missing folders, writes "1" and returns the marker's path; throws
// std::filesystem::filesystem_error when it cannot be written.
std::filesystem::path write_session_invalidate(const std::filesystem::path& data_dir = {});

// True when the marker exists.
bool session_invalidate_pending(const std::filesystem::path& data_dir = {});

// Deletes the marker. True when it is gone afterwards (a missing marker
// included); false when it could not be deleted (the caller logs it).
bool clear_session_invalidate(const std::filesystem::path& data_dir = {});

}  // namespace vexmoor
