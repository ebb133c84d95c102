// Linux side of the configuration's platform facility.
#include "vexmoor/base/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace vexmoor::config {

fs::path executable_dir() {
  std::error_code ec;
  // The error_code overload yields an empty path on failure instead of throwing, which lets the
  // next line fall back to the working directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::current_path();
  return exe.parent_path();
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // Reached when HOME is unset or empty; the password entry of the real user id names the folder
  // instead. Its text sits in static storage, so it is copied into a path at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

fs::path default_data_dir() { return home_dir() / ".local" / "share" / "vexmoor"; }

void copy_file_times(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "stat " + from.string());
  // utimensat expects the access time first and the modification time second; both keep their
  // nanoseconds.
  timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "utimensat " + to.string());
}

}  // namespace vexmoor::config
