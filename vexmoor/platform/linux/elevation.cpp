#include "vexmoor/platform/elevation.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vexmoor::platform {

namespace fs = std::filesystem;

bool os_elevated() { return ::geteuid() == 0; }

ElevationLauncher elevation_launcher() { return ElevationLauncher::pkexec; }

fs::path make_job_dir(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  return fs::path(tmpl);
}

// Through a descriptor opened without following links, so that a link planted
// in place of a job file never widens the target's rights. The helper child
// runs as root under pkexec and needs no write grant; the result file stays
// writable by its owner only, so that no other account can fake a result.
void grant_shared(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0) {
    const mode_t mode = S_ISDIR(st.st_mode) ? 0755 : 0644;
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) (void)::fchmod(fd, mode);
  }
  ::close(fd);
}

}  // namespace vexmoor::platform
