// The Sampler on Linux: /proc, /sys/block and statvfs.
//
// One take() reads /proc/stat, /proc/meminfo, /proc/diskstats, statvfs("/")
// and /proc/[pid]/stat of every process; buffers and per-process state are
// reused from tick to tick so a steady machine costs no allocation beyond
// the returned Sample.
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexmoor/collector/disk_io.hpp"
#include "vexmoor/base/models.hpp"
#include "vexmoor/collector/process_table.hpp"
#include "vexmoor/collector/procfs.hpp"
#include "vexmoor/collector/sampler.hpp"
#include "vexmoor/collector/windows.hpp"

namespace vexmoor::collector {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a whole small file relative to `dirfd` into `buf`; false on failure.
bool read_at(int dirfd, const char* path, std::vector<char>& buf, std::size_t& len) {
  int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  len = 0;
  for (;;) {
    // Doubles a full buffer, which stays that size for later reads: a text of exactly 4096 bytes
    // grows it to 8192 before the read that finds the end. The buffer must not be empty, as
    // doubling 0 gives 0.
    if (len == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    // Reading until 0 is needed because files under /proc report no useful size beforehand.
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}


double mono_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// State kept between ticks. Files are opened relative to proc_fd, held for the life of the object,
// and texts are read into shared buffers, so a view must be used before its buffer is filled
// again.
struct Sampler::Impl {
  int proc_fd = -1;

  std::optional<procfs::CpuTimes> cpu_prev;
  std::optional<DiskPrev> disk_prev;
  std::vector<std::string> whole_disks;
  int disk_refresh_countdown = 0;

  std::vector<char> buf = std::vector<char>(64 * 1024);
  std::vector<char> small = std::vector<char>(4096);
  std::vector<char> dents = std::vector<char>(32 * 1024);
  std::vector<std::int64_t> pids;
  ProcessTable table{::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE)};

  Impl() {
    proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) throw std::runtime_error("cannot open /proc");
    pids.reserve(1024);
    // First CPU reading; a failure here is not fatal and costs the first take() its percentage.
    cpu_prev = read_cpu();
  }
  ~Impl() {
    if (proc_fd >= 0) ::close(proc_fd);
  }

  std::string_view read_text(const char* path, std::vector<char>& b) {
    std::size_t len = 0;
    // A failed read and an empty file look the same to callers: an empty view.
    if (!read_at(proc_fd, path, b, len)) return {};
    return std::string_view(b.data(), len);
  }

  std::optional<procfs::CpuTimes> read_cpu() {
    return procfs::parse_proc_stat_cpu(read_text("stat", buf));
  }

  void refresh_whole_disks() {
    whole_disks.clear();
    DIR* d = ::opendir("/sys/block");
    if (d) {
      int dfd = ::dirfd(d);
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string dev = std::string(e->d_name) + "/device";
        // Physical disks have a device link; loop, ram, zram and dm- do not.
        if (::faccessat(dfd, dev.c_str(), F_OK, 0) == 0) whole_disks.emplace_back(e->d_name);
      }
      ::closedir(d);
      // The list from /sys counts even when it is empty; the name test below is for systems where
      // the directory cannot be opened.
      return;
    }
    // No /sys: judge the names in /proc/diskstats.
    std::string_view text = read_text("diskstats", buf);
    std::vector<std::string_view> names;
    while (!text.empty()) {
      auto nl = text.find('\n');
      if (auto l = procfs::parse_diskstats_line(text.substr(0, nl))) names.push_back(l->name);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    for (auto n : procfs::whole_disks_by_name(names)) whole_disks.emplace_back(n);
  }

  // Process ids under /proc, ascending.
  void enumerate() {
    // The descriptor is shared by all ticks and keeps its directory position, so it is rewound as
    // well; otherwise a second listing would begin at the end.
    pids.clear();
    ::lseek(proc_fd, 0, SEEK_SET);
    for (;;) {
      // Fills dents with as many whole records as fit and returns their size in bytes, 0 at the
      // end of the directory.
      long n = ::syscall(SYS_getdents64, proc_fd, dents.data(), dents.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("cannot list /proc");
      }
      if (n == 0) break;
      for (long off = 0; off < n;) {
        auto* rec = reinterpret_cast<const char*>(dents.data() + off);
        unsigned short reclen = 0;
        // In the kernel's record the length is a 16-bit field at byte 16, after two 8-byte fields,
        // and the name starts at byte 19, after a one-byte type.
        std::memcpy(&reclen, rec + 16, sizeof reclen);
        const char* name = rec + 19;
        std::int64_t pid = 0;
        // Only all-digit names are processes: "1234" builds up 1, 12, 123, 1234, while "self"
        // stops at its first letter.
        bool digits = name[0] != '\0';
        for (const char* p = name; *p; ++p) {
          if (*p < '0' || *p > '9') {
            digits = false;
            break;
          }
          pid = pid * 10 + (*p - '0');
        }
        if (digits && pid > 0) pids.push_back(pid);
        off += reclen;
      }
    }
    // ProcessTable::observe() needs ascending ids; the check spares the sort when the listing is
    // already in order.
    if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
  }

  void processes(Sample& out, double mono) {
    enumerate();
    table.begin(mono);
    char path[40];
    for (std::int64_t pid : pids) {
      std::snprintf(path, sizeof path, "%lld/stat", static_cast<long long>(pid));
      std::size_t len = 0;
      // A process may end between the listing and this read; null keeps its state without ranking
      // it.
      if (!read_at(proc_fd, path, small, len)) {
        table.observe(pid, nullptr);
        continue;
      }
      auto ps = procfs::parse_pid_stat(std::string_view(small.data(), len));
      table.observe(pid, ps ? &*ps : nullptr);
    }
    // No owner reader is given, so user and command keep their default values.
    out.processes = table.top(_TOP_N, out.hung_pids, [&](std::int64_t pid) {
      std::snprintf(path, sizeof path, "%lld/cmdline", static_cast<long long>(pid));
      return read_text(path, small);
    });
  }

  Sample take() {
    Sample s;
    s.ts = unix_now();
    double mono = mono_now();

    if (auto cpu = read_cpu()) {
      if (cpu_prev) s.cpu = procfs::cpu_busy_percent(*cpu_prev, *cpu);
      cpu_prev = cpu;
    } else {
      throw std::runtime_error("cannot read /proc/stat");
    }

    auto mem = procfs::parse_meminfo(read_text("meminfo", buf));
    if (!mem) throw std::runtime_error("cannot read /proc/meminfo");
    s.ram_total_bytes = mem->total;
    s.ram_used_bytes = mem->total - mem->available;
    s.ram_percent = static_cast<double>(s.ram_used_bytes) / static_cast<double>(mem->total) * 100.0;

    struct statvfs vfs {};
    if (::statvfs("/", &vfs) != 0) throw std::runtime_error("cannot read the root file system");
    // Used counts from all free blocks, but the base is used plus what ordinary users may still
    // take, so reserved blocks are left out: with 100 blocks, 20 free and 15 available, 80 / 95
    // gives 84.2 %.
    double used = static_cast<double>(vfs.f_blocks - vfs.f_bfree) * static_cast<double>(vfs.f_frsize);
    double avail = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    s.disk_percent = used + avail > 0 ? used / (used + avail) * 100.0 : 0.0;

    // The test sees the value before the decrement, so 60 takes pass between two refreshes of the
    // disk list.
    if (disk_refresh_countdown-- <= 0) {
      refresh_whole_disks();
      disk_refresh_countdown = 60;
    }
    // Must follow the refresh, which may use buf for its own reading of this text.
    std::string_view ds = read_text("diskstats", buf);
    auto totals = procfs::parse_diskstats(ds, [&](std::string_view name) {
      for (const auto& w : whole_disks)
        if (w == name) return true;
      return false;
    });
    // If no listed disk is found, the previous counters stay and the next reading is compared with
    // them.
    if (totals.disks > 0) {
      auto clip = [](std::uint64_t v) {
        return static_cast<std::int64_t>(v & 0x7fffffffffffffffULL);
      };
      Throughput t = throughput(disk_prev, s.ts, clip(totals.read_bytes),
                                clip(totals.write_bytes), clip(totals.busy_ms));
      disk_prev = t.prev;
      s.disk_read_bps = t.read_bps;
      s.disk_write_bps = t.write_bps;
      s.disk_util = t.busy_percent;
    }

    // Set before processes(), which reads it to mark the listed entries.
    s.hung_pids = hung_pids();
    processes(s, mono);
    s.idle_seconds = seconds_since_input();
    return s;
  }
};

Sampler::Sampler() : impl_(std::make_unique<Impl>()) {}
Sampler::~Sampler() = default;
Sample Sampler::take() { return impl_->take(); }

}  // namespace vexmoor::collector
