// The Sampler against the floor of reading the same /proc files, and its
// resident size over 100,000 takes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "vexmoor/collector/sampler.hpp"

using vexmoor::collector::Sampler;

namespace {

// The floor: open and read every file a take reads (/proc/stat,
// /proc/meminfo, /proc/diskstats, statvfs of "/", the /proc listing and each
// /proc/[pid]/stat) with the same system calls, and parse nothing.
class Floor {
 public:
  // The descriptor of /proc stays open for the object's life and both buffers are allocated once,
  // so the timed passes pay for system calls and not for setup.
  Floor() : proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), buf_(64 * 1024), dents_(32 * 1024) {}
  ~Floor() { ::close(proc_); }

  // Returns the bytes read, so the caller has a result that depends on the file reads.
  std::size_t run() {
    std::size_t bytes = read_file("stat") + read_file("meminfo") + read_file("diskstats");
    struct statvfs v {};
    ::statvfs("/", &v);
    ::lseek(proc_, 0, SEEK_SET);
    char path[40];
    // The kernel hands out the listing in chunks; 0 means the end and a negative value an error,
    // and either one ends the walk.
    for (;;) {
      long n = ::syscall(SYS_getdents64, proc_, dents_.data(), dents_.size());
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        const char* rec = dents_.data() + off;
        unsigned short reclen = 0;
        // In a linux_dirent64 record two 8-byte fields come first, then the 2-byte record length
        // at 16, a type byte at 18 and the name at 19. The copy avoids reading through a cast
        // pointer.
        std::memcpy(&reclen, rec + 16, sizeof reclen);
        const char* name = rec + 19;
        // Process ids have no leading zero, so a first digit of 1 to 9 picks out the process
        // folders.
        if (name[0] >= '1' && name[0] <= '9') {
          std::snprintf(path, sizeof path, "%s/stat", name);
          bytes += read_file(path);
        }
        // The record length includes padding, so the next record can't be found from the name's
        // length.
        off += reclen;
      }
    }
    return bytes;
  }

 private:
  std::size_t read_file(const char* rel) {
    int fd = ::openat(proc_, rel, O_RDONLY | O_CLOEXEC);
    // A process may exit between the listing and this open; it then counts as 0 bytes.
    if (fd < 0) return 0;
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf_.data(), buf_.size())) > 0) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
  }
  int proc_;
  std::vector<char> buf_;
  std::vector<char> dents_;
};

int process_count() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) n += (e->d_name[0] >= '1' && e->d_name[0] <= '9');
  ::closedir(d);
  return n;
}

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  // statm counts pages: with 4096-byte pages, 5000 resident pages give 5000 * 4 = 20000 kB.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ProcFloor(benchmark::State& state) {
  Floor floor;
  for (auto _ : state) benchmark::DoNotOptimize(floor.run());
  state.counters["processes"] = process_count();
}
BENCHMARK(BM_ProcFloor)->Unit(benchmark::kMicrosecond);

void BM_SamplerTake(benchmark::State& state) {
  Sampler sampler;
  for (auto _ : state) benchmark::DoNotOptimize(sampler.take());
  state.counters["processes"] = process_count();
}
BENCHMARK(BM_SamplerTake)->Unit(benchmark::kMicrosecond);

// Both in the same loop, alternating, so machine load hits them alike.
void BM_SamplerOverFloor(benchmark::State& state) {
  Sampler sampler;
  Floor floor;
  using clk = std::chrono::steady_clock;
  clk::duration f{}, s{};
  for (auto _ : state) {
    auto t0 = clk::now();
    benchmark::DoNotOptimize(floor.run());
    // One reading ends the floor's span and starts the sampler's.
    auto t1 = clk::now();
    benchmark::DoNotOptimize(sampler.take());
    auto t2 = clk::now();
    f += t1 - t0;
    s += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["floor_us"] = std::chrono::duration<double, std::micro>(f).count() / n;
  state.counters["sampler_us"] = std::chrono::duration<double, std::micro>(s).count() / n;
  // Uses the totals, not a mean of per-pass ratios: 200 us of floor and 300 us of sampler give
  // 1.5.
  state.counters["ratio"] = std::chrono::duration<double>(s).count() /
                            std::chrono::duration<double>(f).count();
  state.counters["processes"] = process_count();
}
BENCHMARK(BM_SamplerOverFloor)->Unit(benchmark::kMicrosecond);

// Resident size before and after 100,000 takes (after a short warm-up).
void BM_SamplerResident100k(benchmark::State& state) {
  Sampler sampler;
  // Lets first-use allocations settle before the baseline is read.
  for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(sampler.take());
  long before = rss_kb();
  long peak = before;
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      benchmark::DoNotOptimize(sampler.take());
      // Reads at i = 0, 10000 and so on to 90000, ten times a pass, so the reading itself adds
      // little.
      if (i % 10000 == 0) peak = std::max(peak, rss_kb());
    }
  }
  long after = rss_kb();
  state.counters["rss_before_kb"] = static_cast<double>(before);
  state.counters["rss_after_kb"] = static_cast<double>(after);
  state.counters["rss_peak_kb"] = static_cast<double>(std::max(peak, after));
  // Can be negative when memory was given back during the run.
  state.counters["growth_kb"] = static_cast<double>(after - before);
}
// One iteration is fixed because the body already holds the 100,000 takes.
BENCHMARK(BM_SamplerResident100k)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
