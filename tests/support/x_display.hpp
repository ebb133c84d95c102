// Picking a display number for a test's own Xvfb.
#pragma once

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace vexmoor::testing {

// True when display `n` is free to start an X server on: no lock file, or a
// lock left by an X server that is gone (a killed Xvfb leaves its lock and
// socket behind; they are cleared here so the number can be used again).
inline bool x_display_free(int n) {
  namespace fs = std::filesystem;
  const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
  const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
  std::error_code ec;
  if (fs::exists(lock, ec)) {
    std::ifstream in(lock);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
    fs::remove(lock, ec);
    fs::remove(socket, ec);
    return true;
  }
  return !fs::exists(socket, ec);
}

}  // namespace vexmoor::testing
