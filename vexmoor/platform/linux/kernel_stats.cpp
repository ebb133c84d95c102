// /proc through one open descriptor, /sys/block and statvfs.
#include "vexmoor/platform/kernel_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vexmoor::platform {

namespace {

// The whole text behind `fd` from offset 0, or -1 when the read is refused.
// `short_is_whole`: the text is made in one piece (a process's stat), so a
// read that leaves room in `buf` has it all and needs no read to the end.
ssize_t read_from_start(int fd, std::vector<char>& buf, bool short_is_whole = false) {
  // The buffer is the caller's and only grows, so after a few rounds reads rarely allocate. A text
  // of 5000 bytes that fills the first 4096 doubles the buffer to 8192, and the next read starts
  // at offset 4096. Reading by offset also means a kept descriptor needs no rewinding.
  if (buf.empty()) buf.resize(4096);
  std::size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::pread(fd, buf.data() + len, buf.size() - len, static_cast<off_t>(len));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (short_is_whole && len < buf.size()) break;
  }
  return static_cast<ssize_t>(len);
}

}  // namespace

// Each open stat descriptor has one owner: an entry of `kept`, or an entry of `last` at or after
// `cursor`. Entries before `cursor` are already closed or handed on, so their numbers must not be
// closed again: by then they may belong to another file.
struct KernelStats::Impl {
  struct Kept {
    std::int64_t pid;
    int fd;
  };
  int proc_fd = -1;
  std::vector<char> dents = std::vector<char>(32 * 1024);
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  // Process stat descriptors: `last` from the previous round (ascending,
  // walked by `cursor`), `kept` gathered in this one.
  std::size_t bound = 0;
  std::vector<Kept> last, kept;
  std::size_t cursor = 0;

  // Leaves `cursor` at the end, so a second call closes nothing twice.
  void close_unvisited() {
    for (; cursor < last.size(); ++cursor) ::close(last[cursor].fd);
  }
};

KernelStats::KernelStats(std::size_t kept_descriptors) : impl_(std::make_unique<Impl>()) {
  impl_->proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl_->proc_fd < 0) throw std::runtime_error("cannot open /proc");
  impl_->bound = kept_descriptors;
  impl_->last.reserve(kept_descriptors);
  impl_->kept.reserve(kept_descriptors);
}

KernelStats::~KernelStats() {
  impl_->close_unvisited();
  for (const auto& k : impl_->kept) ::close(k.fd);
  if (impl_->proc_fd >= 0) ::close(impl_->proc_fd);
}

// `rel` is resolved against the open /proc descriptor. The view points into `buf` and holds until
// `buf` changes; a failed read and an empty file both give an empty view.
std::string_view KernelStats::read(const char* rel, std::vector<char>& buf) {
  const int fd = ::openat(impl_->proc_fd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t len = read_from_start(fd, buf);
  ::close(fd);
  if (len < 0) return {};
  return std::string_view(buf.data(), static_cast<std::size_t>(len));
}

// Meant to be called with ascending ids after process_ids(). With 10, 20 and 30 in `last`, asking
// for 20 closes 10, reuses 20 and leaves 30 for later. Asking for 10 after that still works, but
// opens the file by name and does not keep it.
std::string_view KernelStats::process_stat(std::int64_t pid, std::vector<char>& buf) {
  Impl& m = *impl_;
  // Ids passed over were not asked for: their processes are gone.
  while (m.cursor < m.last.size() && m.last[m.cursor].pid < pid) ::close(m.last[m.cursor++].fd);
  int fd = -1;
  if (m.cursor < m.last.size() && m.last[m.cursor].pid == pid) fd = m.last[m.cursor++].fd;

  ssize_t len = -1;
  if (fd >= 0) {
    len = read_from_start(fd, buf, true);
    // A refused or empty read: the process ended; its id may already be
    // someone else's, so look again by name.
    if (len <= 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    char path[32];
    std::snprintf(path, sizeof path, "%lld/stat", static_cast<long long>(pid));
    fd = ::openat(m.proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    len = read_from_start(fd, buf, true);
    if (len <= 0) {
      ::close(fd);
      return {};
    }
  }
  // Out of order or over the bound: not kept.
  if (m.kept.size() < m.bound && (m.kept.empty() || m.kept.back().pid < pid))
    m.kept.push_back({pid, fd});
  else
    ::close(fd);
  return std::string_view(buf.data(), static_cast<std::size_t>(len));
}

// Descriptors still open: those gathered this round plus those of the last round not yet reached.
std::size_t KernelStats::kept_descriptors() const {
  return impl_->kept.size() + (impl_->last.size() - impl_->cursor);
}

// Starts a new round: what process_stat() did not ask for is closed, and what it kept becomes the
// list to walk.
void KernelStats::process_ids(std::vector<std::int64_t>& out) {
  out.clear();
  impl_->close_unvisited();
  impl_->last.swap(impl_->kept);
  // After the swap this holds the old `last`, whose descriptors are all closed or handed on, so
  // only stale numbers are dropped.
  impl_->kept.clear();
  impl_->cursor = 0;
  const int proc_fd = impl_->proc_fd;
  std::vector<char>& dents = impl_->dents;
  ::lseek(proc_fd, 0, SEEK_SET);
  for (;;) {
    // The same directory descriptor serves each round and stands at its end after the last one,
    // hence the seek to 0 before this loop.
    const long n = ::syscall(SYS_getdents64, proc_fd, dents.data(), dents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("cannot list /proc");
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const char* rec = dents.data() + off;
      unsigned short reclen = 0;
      // In the kernel's linux_dirent64 the record length is at byte 16, the type at 18 and the
      // name at 19.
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
  // process_stat() walks its descriptors by ascending id, so the order matters; a list already in
  // order costs one pass.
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
    // Only a block device backed by hardware has a `device` entry; loop and device-mapper ones
    // have none.
    if (::faccessat(dfd, dev.c_str(), F_OK, 0) == 0) disks.emplace_back(e->d_name);
  }
  ::closedir(d);
  return disks;
}

KernelStats::RootDisk KernelStats::root_disk() {
  struct statvfs vfs {};
  if (::statvfs("/", &vfs) != 0) throw std::runtime_error("cannot read the root file system");
  // Free blocks include those reserved for root, available ones do not. With 100 blocks, 10 free
  // and 5 available, 90 are used and the result is 90 / 95, about 94.7 percent.
  const double used =
      static_cast<double>(vfs.f_blocks - vfs.f_bfree) * static_cast<double>(vfs.f_frsize);
  const double avail = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
  RootDisk d;
  d.percent = used + avail > 0 ? used / (used + avail) * 100.0 : 0.0;
  d.total_bytes = static_cast<std::int64_t>(static_cast<double>(vfs.f_blocks) * vfs.f_frsize);
  d.free_bytes = static_cast<std::int64_t>(avail);
  return d;
}

long KernelStats::clock_ticks() const { return impl_->ticks; }
long KernelStats::page_size() const { return impl_->page; }

}  // namespace vexmoor::platform
