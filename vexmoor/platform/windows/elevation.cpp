#include "vexmoor/platform/elevation.hpp"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "vexmoor/platform/dirs.hpp"
#include "vexmoor/platform/dropped.hpp"
#include "vexmoor/platform/spawn.hpp"

namespace vexmoor::platform {

namespace fs = std::filesystem;

bool os_elevated() { return ::IsUserAnAdmin() != FALSE; }

ElevationLauncher elevation_launcher() { return ElevationLauncher::powershell; }

fs::path make_job_dir(std::string_view prefix) {
  const fs::path base = fs::temp_directory_path();
  std::random_device rd;
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  for (int tries = 0; tries < 100; ++tries) {
    std::string name(prefix);
    for (int i = 0; i < 8; ++i) name += alphabet[rd() % (sizeof(alphabet) - 1)];
    const fs::path p = base / name;
    if (::CreateDirectoryW(p.c_str(), nullptr)) return p;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                          "cannot create the job folder");
}

void grant_shared(const fs::path& path) {
  // Users may read; only administrators (whom the elevated child always
  // counts among) may write the result, so no other account can fake one.
  const bool is_result = path.filename() == "result.json";
  std::vector<std::string> argv{"icacls", path.string(), "/grant", "*S-1-5-32-545:(RX)"};
  if (is_result) {
    argv.push_back("/grant");
    argv.push_back("*S-1-5-32-544:(RX,W)");
  }
  if (auto u = get_env("USERNAME"); u && !u->empty()) {
    argv.push_back("/grant");
    argv.push_back(*u + ":(F)");
  }
  try {
    (void)spawn_and_capture(argv, {.timeout = 30.0});
  } catch (...) {
    report_dropped("elevation: icacls could not widen access to " + path.string() +
                   " (the other side reports the file it cannot read)");
  }
}

}  // namespace vexmoor::platform
