// The packaged program of the checkout (build-pkg/, which scripts/package.sh
// builds; VEXMOOR_PACKAGED_PROGRAM names another) and copying it, with the
// window module it opens from its own folder, into a test's install folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace vexmoor::testing {

inline std::optional<std::filesystem::path> packaged_program() {
  if (const char* p = std::getenv("VEXMOOR_PACKAGED_PROGRAM"); p && *p)
    return std::filesystem::path(p);
  std::filesystem::path p = std::filesystem::path(VEXMOOR_SOURCE_DIR) / "build-pkg" / "vexmoor";
  if (std::filesystem::exists(p)) return p;
  return std::nullopt;
}

// Copies the program as `dir`/vexmoor (and vexmoor-gui.so when built) and
// returns the copy's path.
inline std::filesystem::path install_program(const std::filesystem::path& program,
                                             const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  fs::copy_file(program, dir / "vexmoor");
  fs::permissions(dir / "vexmoor", fs::perms::owner_all);
  fs::path module = program.parent_path() / "vexmoor-gui.so";
  if (fs::exists(module)) fs::copy_file(module, dir / "vexmoor-gui.so");
  return dir / "vexmoor";
}

}  // namespace vexmoor::testing
