// Ages files for tests that tell fresh work from old leftovers: sets the
// modification time of a path (a link itself, never its target) and of
// everything below it back by `seconds`.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

namespace vexmoor::testing {

inline void age_path(const std::filesystem::path& p, double seconds) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (fs::is_directory(st) && !fs::is_symlink(st))
    for (const auto& e : fs::directory_iterator(p, ec)) age_path(e.path(), seconds);
  const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(seconds);
  const timespec times[2] = {{then, 0}, {then, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace vexmoor::testing
