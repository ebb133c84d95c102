/*
 * Runs the real Sampler against the Linux system the tests run on and compares its samples with
 * figures read directly from /proc and statvfs. CPU shares and disk rates are differences between
 * two takes, so these tests take once for a baseline, let time or work pass, and take again. Child
 * processes with known behaviour supply the load, the long name and the constant coming and going.
 * The live figures move between the two ways of reading them, hence the tolerances.
 */
#include "vexmoor/collector/sampler.hpp"

#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vexmoor/collector/procfs.hpp"

namespace vexmoor::collector {
namespace {

// Reads to the end of the stream instead of asking for a size, since files in /proc report 0. A
// file that cannot be opened gives an empty string, which the parsers turn into no result.
std::string slurp(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child running `path` with stdout on /dev/null; killed and reaped at the end.
class Child {
 public:
  // If exec fails, the child must leave through _exit: returning would run a second copy of the
  // test program from here on.
  explicit Child(const std::string& path, const char* arg0 = nullptr) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(path.c_str(), arg0 ? arg0 : path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    // A failed fork leaves -1 in pid_, and kill(-1) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The pointer leads into `s`, so the sample must outlive it; null means the pid is not among the
// busiest.
const ProcessSnap* find(const Sample& s, std::int64_t pid) {
  for (const auto& p : s.processes)
    if (p.pid == pid) return &p;
  return nullptr;
}

TEST(SamplerSerial, MemoryDiskAndCpuMatchProc) {
  Sampler sampler;
  // Sets the baseline for the CPU share. `a` and `b` are each read just after a take, so the two
  // measured intervals nearly coincide but are not the same, which the 10 points allow for.
  sampler.take();
  auto a = procfs::parse_proc_stat_cpu(slurp("/proc/stat"));
  sleep_s(1.0);
  Sample s = sampler.take();
  auto b = procfs::parse_proc_stat_cpu(slurp("/proc/stat"));
  ASSERT_TRUE(a && b);
  EXPECT_NEAR(s.cpu, procfs::cpu_busy_percent(*a, *b), 10.0);
  EXPECT_GE(s.cpu, 0.0);
  EXPECT_LE(s.cpu, 100.0);

  auto mem = procfs::parse_meminfo(slurp("/proc/meminfo"));
  ASSERT_TRUE(mem);
  EXPECT_EQ(s.ram_total_bytes, mem->total);
  EXPECT_NEAR(static_cast<double>(s.ram_used_bytes), static_cast<double>(mem->total - mem->available),
              0.02 * static_cast<double>(mem->total));
  EXPECT_NEAR(s.ram_percent,
              static_cast<double>(s.ram_used_bytes) / static_cast<double>(s.ram_total_bytes) * 100.0,
              1e-9);

  struct statvfs v {};
  ASSERT_EQ(::statvfs("/", &v), 0);
  // f_bfree includes blocks reserved for the superuser and f_bavail does not. With 100 blocks, 20
  // free and 15 available, 80 are used and the share is 80 / 95 = 84.2 %, not 80 %.
  double used = static_cast<double>(v.f_blocks - v.f_bfree);
  EXPECT_NEAR(s.disk_percent, used / (used + static_cast<double>(v.f_bavail)) * 100.0, 0.5);
  // The absolute figures: the same file system's size and room, the
  // processors, the kernel's load averages and the time since boot.
  const double frsize = static_cast<double>(v.f_frsize);
  EXPECT_NEAR(static_cast<double>(s.system.disk_total_bytes), static_cast<double>(v.f_blocks) * frsize,
              0.001 * static_cast<double>(v.f_blocks) * frsize);
  // Free space is what an ordinary user can still fill, hence f_bavail here too.
  EXPECT_NEAR(static_cast<double>(s.system.disk_free_bytes), static_cast<double>(v.f_bavail) * frsize,
              0.02 * static_cast<double>(v.f_blocks) * frsize);
  EXPECT_EQ(s.system.cores, static_cast<std::int64_t>(std::thread::hardware_concurrency()));
  auto load = procfs::parse_loadavg(slurp("/proc/loadavg"));
  ASSERT_TRUE(load);
  // The 15-minute average moves slowest, so it differs least between the two readings.
  EXPECT_NEAR(s.system.load_15, (*load)[2], 0.5);
  double boot = 0;
  ASSERT_EQ(std::sscanf(slurp("/proc/uptime").c_str(), "%lf", &boot), 1);
  EXPECT_NEAR(s.system.uptime_s, boot, 5.0);

  using namespace std::chrono;
  double wall = duration<double>(system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(s.ts, wall, 5.0);
  ASSERT_LE(s.processes.size(), _TOP_N);
  EXPECT_FALSE(s.processes.empty());
  // Busiest first, and equal shares by resident size, largest first.
  for (std::size_t i = 1; i < s.processes.size(); ++i) {
    const auto& x = s.processes[i - 1];
    const auto& y = s.processes[i];
    EXPECT_TRUE(x.cpu > y.cpu || (x.cpu == y.cpu && x.rss >= y.rss));
  }
  for (const auto& p : s.processes) {
    EXPECT_GT(p.pid, 0);
    EXPECT_FALSE(p.name.empty());
    EXPECT_NE(p.status, "zombie");
  }
  EXPECT_TRUE(s.extra.empty());
}

TEST(Sampler, FirstReadingOfEveryProcessIsZeroSoRssOrders) {
  Sampler sampler;
  Sample s = sampler.take();
  ASSERT_FALSE(s.processes.empty());
  for (std::size_t i = 0; i < s.processes.size(); ++i) {
    EXPECT_EQ(s.processes[i].cpu, 0.0);
    if (i) EXPECT_GE(s.processes[i - 1].rss, s.processes[i].rss);
  }
}

TEST(SamplerSerial, BusyYesIsOnTopAtAboutOneCore) {
  Child yes("/usr/bin/yes");
  Sampler sampler;
  // Gives the child time to get past exec; until then it is still a copy of this test program,
  // with its name.
  sleep_s(0.3);
  sampler.take();
  sleep_s(1.5);
  Sample s = sampler.take();
  const ProcessSnap* p = find(s, yes.pid());
  ASSERT_NE(p, nullptr) << "yes not among the busiest";
  EXPECT_EQ(p->name, "yes");
  // A single-threaded busy loop can fill one core, and the share is not divided by the number of
  // cores.
  EXPECT_NEAR(p->cpu, 100.0, 30.0);
  EXPECT_EQ(p->status, "running");
  EXPECT_GT(p->rss, 0);
  // On top, unless something else here is just as busy.
  if (s.processes[0].pid != yes.pid()) EXPECT_GE(s.processes[0].cpu, 95.0);
}

TEST(SamplerSerial, LongNamesComeFromTheCommandLine) {
  // The link's name becomes the process's name on exec. At 24 characters it is longer than the 15
  // that comm can hold, so the full name has to come from the command line.
  char tmpl[] = "/tmp/vexmoor-sampler-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string link = std::string(tmpl) + "/vexmoor-busy-yes-process";
  std::filesystem::create_symlink("/usr/bin/yes", link);
  {
    Child busy(link);
    Sampler sampler;
    sleep_s(0.3);
    sampler.take();
    sleep_s(1.0);
    Sample s = sampler.take();
    const ProcessSnap* p = find(s, busy.pid());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "vexmoor-busy-yes-process");  // comm alone is "vexmoor-busy-ye"
  }
  std::filesystem::remove_all(tmpl);
}

TEST(Sampler, ProcessesComingAndGoingNeverFailATake) {
  Sampler sampler;
  std::atomic<bool> stop{false};
  // Children exit at once and stay zombies for about 2 ms, so takes run while processes appear,
  // die and vanish between being listed and being read.
  std::thread churn([&] {
    while (!stop) {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      // Leave it a zombie for a moment, then reap it.
      sleep_s(0.002);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  });
  for (int i = 0; i < 50; ++i) {
    Sample s = sampler.take();
    EXPECT_LE(s.processes.size(), _TOP_N);
    for (const auto& p : s.processes) EXPECT_NE(p.status, "zombie");
  }
  // Must be set before the join, which would otherwise wait forever.
  stop = true;
  churn.join();
}

TEST(Sampler, DiskWritesShowAsRates) {
  // /tmp is often held in memory, where writes never reach a block device and so would not show in
  // the disk counters.
  char tmpl[] = "/var/tmp/vexmoor-disk-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  Sampler sampler;
  Sample first = sampler.take();
  EXPECT_EQ(first.disk_read_bps, 0.0);  // no previous reading yet
  EXPECT_EQ(first.disk_write_bps, 0.0);
  // Writes 32 MiB. The fsync that follows pushes it to the device before the second take; without
  // it the data could still sit in the page cache and the rate read 0.
  std::vector<char> block(1 << 20, 'x');
  for (int i = 0; i < 32; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), (ssize_t)block.size());
  ::fsync(fd);
  Sample s = sampler.take();
  ::close(fd);
  ::unlink(tmpl);
  if (std::filesystem::exists("/sys/block")) EXPECT_GT(s.disk_write_bps, 0.0);
  EXPECT_GE(s.disk_util, 0.0);
  EXPECT_LE(s.disk_util, 100.0);
}

}  // namespace
}  // namespace vexmoor::collector
