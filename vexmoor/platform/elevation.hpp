// Administrator rights: whether this process has them, how the system asks
// for them, and the private job folder handed to the elevated helper.
#pragma once

#include <filesystem>
#include <string_view>

namespace vexmoor::platform {

// Root, or a member of the administrators running elevated.
bool os_elevated();

// How the system asks the user for administrator rights: pkexec, which waits
// for the helper itself, or PowerShell's elevated Start-Process, whose return
// can come a moment before the helper's last write is visible.
enum class ElevationLauncher { pkexec, powershell };
ElevationLauncher elevation_launcher();

// A fresh folder only this account may use, in the system's temporary
// directory, named `prefix` and a random suffix.
std::filesystem::path make_job_dir(std::string_view prefix);

// Opens a job folder or file just wide enough for the helper: readable by
// the elevated child, the result writable only by its owner and the
// administrators. Links are not followed; failures are ignored.
void grant_shared(const std::filesystem::path& path);

}  // namespace vexmoor::platform
