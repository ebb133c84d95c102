// Files in use are locked on Windows: their deletion fails and they count as
// in use.
#include "vexmoor/platform/temp.hpp"

#include <system_error>

namespace vexmoor::platform {

namespace fs = std::filesystem;

std::vector<std::string> temp_folder_variables() { return {"TEMP", "TMP"}; }

std::string fallback_temp_folder() { return "/tmp"; }

ClearCount clear_folder(const fs::path& folder) {
  ClearCount c;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::error_code ec;
    const auto st = e.symlink_status(ec);
    if (fs::is_directory(st) && !fs::is_symlink(st)) fs::remove_all(e.path(), ec);
    else fs::remove(e.path(), ec);
    ++(ec ? c.skipped : c.removed);
  }
  return c;
}

}  // namespace vexmoor::platform
