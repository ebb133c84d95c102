/*
 * Answers where the program, its user's home and its data folder are, and wraps environment access
 * and the copying of file times. The data folder is derived from the home folder on each call, so
 * a changed HOME moves it.
 */
#include "vexmoor/platform/dirs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vexmoor::platform {

namespace fs = std::filesystem;

std::vector<std::string> program_arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

fs::path own_executable() {
  char buf[4096];
  // readlink adds no terminating zero, so the path is cut by the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) throw std::system_error(errno, std::generic_category(), "/proc/self/exe");
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

// An empty HOME counts as unset; the account's passwd entry comes next, then the current folder.
fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

fs::path default_data_dir() { return home_dir() / ".local" / "share" / "vexmoor"; }

std::optional<std::string> get_env(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

void copy_file_times(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "stat " + from.string());
  // utimensat expects the access time first, then the modification time.
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "utimensat " + to.string());
}

}  // namespace vexmoor::platform
