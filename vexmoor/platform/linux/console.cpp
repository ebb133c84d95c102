/*
 * Checks through /proc where stderr leads and sends both standard streams to an owner-only log
 * file; the alert box does nothing here.
 */
#include "vexmoor/platform/console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vexmoor::platform {

bool stderr_writes_to(std::string_view suffix) {
  char link[4096];
  const ssize_t n = ::readlink("/proc/self/fd/2", link, sizeof link - 1);
  if (n <= 0) return false;
  const std::string_view target(link, static_cast<std::size_t>(n));
  return target.ends_with(suffix);
}

bool redirect_std_streams(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // A log left readable by an older start is closed to other accounts.
  (void)::fchmod(fd, 0600);
  // Text still buffered belongs to the old target, so it is flushed before the descriptors are
  // swapped.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  // Line buffering gets each finished line into the file at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  return true;
}

void alert_box(std::string_view) {}

}  // namespace vexmoor::platform
