// The launcher that asks for administrator rights and starts the helper
// child with one job.
#include <chrono>
#include <system_error>
#include <thread>

#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/elevation.hpp"
#include "vexmoor/platform/paths.hpp"
#include "vexmoor/terminal/elevate.hpp"

namespace vexmoor::terminal {

namespace fs = std::filesystem;

std::vector<std::string> default_launcher(const fs::path& job, const fs::path& result) {
  const std::string program = platform::path_to_utf8(platform::own_executable());
  if (platform::elevation_launcher() == platform::ElevationLauncher::powershell)
    return {"powershell", "-NoProfile", "-NonInteractive", "-Command",
            windows_launch_script(program, platform::path_to_utf8(job), platform::path_to_utf8(result),
                                  platform::path_to_utf8(root_folder()))};
  return {"pkexec", program, "-m", std::string(HELPER_MODULE), platform::path_to_utf8(job),
          platform::path_to_utf8(result)};
}

bool job_on_stdin() {
  return platform::elevation_launcher() == platform::ElevationLauncher::pkexec;
}

void settle_after_launcher(const fs::path& result) {
  // pkexec waits for the child itself.
  if (platform::elevation_launcher() != platform::ElevationLauncher::powershell) return;
  for (int i = 0; i < 30; ++i) {
    std::error_code ec;
    if (fs::exists(result, ec) && fs::file_size(result, ec) > 0 && !ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vexmoor::terminal
