// /proc through one open descriptor, /sys/block and statvfs.
#include "vexmoor/platform/kernel_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexmoor::platform {

struct KernelStats::Impl {
  int proc_fd = -1;
  std::vector<char> dents = std::vector<char>(32 * 1024);
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
};

KernelStats::KernelStats() : impl_(std::make_unique<Impl>()) {
  impl_->proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl_->proc_fd < 0) throw std::runtime_error("cannot open /proc");
}

KernelStats::~KernelStats() {
  if (impl_->proc_fd >= 0) ::close(impl_->proc_fd);
}

std::string_view KernelStats::read(const char* rel, std::vector<char>& buf) {
  if (buf.empty()) buf.resize(4096);
  const int fd = ::openat(impl_->proc_fd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string_view(buf.data(), len);
}

void KernelStats::process_ids(std::vector<std::int64_t>& out) {
  out.clear();
  const int proc_fd = impl_->proc_fd;
  std::vector<char>& dents = impl_->dents;
  ::lseek(proc_fd, 0, SEEK_SET);
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc_fd, dents.data(), dents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot list /proc");
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const char* rec = dents.data() + off;
      unsigned short reclen = 0;
      std::memcpy(&reclen, rec + 16, sizeof reclen);
      const char* name = rec + 19;
      std::int64_t pid = 0;
      bool digits = name[0] != '\0';
      for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + (*p - '0');
      }
      if (digits && pid > 0) out.push_back(pid);
      off += reclen;
    }
  }
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
}

std::optional<std::vector<std::string>> KernelStats::physical_disks() {
  DIR* d = ::opendir("/sys/block");
  if (!d) return std::nullopt;
  std::vector<std::string> disks;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dev = std::string(e->d_name) + "/device";
    if (::faccessat(dfd, dev.c_str(), F_OK, 0) == 0) disks.emplace_back(e->d_name);
  }
  ::closedir(d);
  return disks;
}

double KernelStats::root_disk_percent() {
  struct statvfs vfs {};
  if (::statvfs("/", &vfs) != 0) throw std::runtime_error("cannot read the root file system");
  const double used =
      static_cast<double>(vfs.f_blocks - vfs.f_bfree) * static_cast<double>(vfs.f_frsize);
  const double avail = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
  return used + avail > 0 ? used / (used + avail) * 100.0 : 0.0;
}

long KernelStats::clock_ticks() const { return impl_->ticks; }
long KernelStats::page_size() const { return impl_->page; }

}  // namespace vexmoor::platform
