#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vexmoor/terminal/elevate.hpp"

namespace vexmoor::terminal::platform {

namespace fs = std::filesystem;

bool os_elevated() { return ::geteuid() == 0; }

fs::path own_executable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) throw std::system_error(errno, std::generic_category(), "/proc/self/exe");
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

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

std::vector<std::string> default_launcher(const fs::path& job, const fs::path& result) {
  return {"pkexec", own_executable().string(), "-m", std::string(HELPER_MODULE), job.string(),
          result.string()};
}

// pkexec waits for the child itself.
void settle_after_launcher(const fs::path&) {}

void write_synced(const fs::path& path, std::string_view text) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), path.string());
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

void set_env(const char* name, const char* value) { ::setenv(name, value, 1); }

}  // namespace vexmoor::terminal::platform
