// Process plumbing of the packaged program on Linux.
#include "vexmoor/app/listen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vexmoor/base/config.hpp"

namespace vexmoor::listen {

void pin_frozen_stdio(bool frozen, const fs::path& data_dir) {
  if (!frozen) return;
  const fs::path& dir = data_dir.empty() ? config::current().DATA_DIR : data_dir;
  fs::path log = dir / "desktop.log";
  // Already there (the window start-up repeats this call)?
  char link[4096];
  ssize_t n = ::readlink("/proc/self/fd/2", link, sizeof link - 1);
  if (n > 0) {
    std::string target(link, static_cast<std::size_t>(n));
    if (target.size() >= 11 && target.compare(target.size() - 11, 11, "desktop.log") == 0) return;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
}

void _alert(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vexmoor::listen
