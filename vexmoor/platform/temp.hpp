// Clearing the temporary folder of this account without touching what
// running programs still use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vexmoor::platform {

// The environment variables that name the temporary folder, in the order
// they are asked (TEMP, TMP, and on Linux TMPDIR).
std::vector<std::string> temp_folder_variables();

// The folder used when none of them is set ("/tmp"; Windows always sets
// TEMP).
std::string fallback_temp_folder();

struct ClearCount {
  std::int64_t removed = 0;
  std::int64_t skipped = 0;  // in use: kept
};

// Entries changed more recently than this are someone's work in progress.
inline constexpr double TEMP_FRESH_S = 24 * 3600.0;

// Deletes the direct entries of the folder, counting what went and what is
// in use. Linux: only entries owned by this account are touched (others'
// are left and not counted); an entry held open by a process, changed within
// TEMP_FRESH_S, a socket, pipe or device, another mounted file system, or a
// folder holding any of these counts as in use and stays whole. Windows:
// files in use are locked, fail to delete and count as in use. Throws
// std::runtime_error when the folder cannot be opened.
ClearCount clear_folder(const std::filesystem::path& folder);

}  // namespace vexmoor::platform
