// The machine's counters read through system calls, for the native sampler
// where the system keeps no statistics texts (Windows: GetSystemTimes,
// GlobalMemoryStatusEx, GetDiskFreeSpaceExW, the disks' performance
// counters, the process list with each process's times and working set).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexmoor::platform {

// Cumulative processor times of all processors, in 100 ns units; `kernel`
// includes `idle`, as the system reports it.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

struct MemoryStatus {
  std::int64_t total = 0;
  std::int64_t available = 0;
};

// Cumulative counters summed over the physical disks.
struct DiskCounters {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t busy_ms = 0;  // time the disks were not idle
  int disks = 0;
};

struct ProcessCounters {
  std::int64_t pid = 0;
  std::string name;                // the program's file name, UTF-8
  std::uint64_t created = 0;       // creation time, 100 ns units (tells a reused id)
  std::uint64_t cpu_100ns = 0;     // kernel + user time
  std::int64_t resident_bytes = 0; // working set
  bool readable = false;           // times and size could be read
};

// True where these counters are the system's statistics (Windows): the
// native sampler is then the default collector, as no Glances comes with
// the system.
bool machine_counters_native();

class MachineCounters {
 public:
  // Throws std::runtime_error where the system has no such counters (Linux
  // keeps its statistics as texts: see kernel_stats.hpp).
  MachineCounters();
  ~MachineCounters();
  MachineCounters(const MachineCounters&) = delete;
  MachineCounters& operator=(const MachineCounters&) = delete;

  std::optional<CpuTimes> cpu_times();
  std::optional<MemoryStatus> memory();
  // Percent used of the system drive; throws std::runtime_error when it
  // cannot be read.
  double system_disk_percent();
  // None when no disk answers (the counters need no rights on Windows 10
  // and later, but a virtual machine's disks may not keep them).
  std::optional<DiskCounters> disks();
  // Every process, into `out` (reused); throws std::runtime_error when the
  // list cannot be taken.
  void processes(std::vector<ProcessCounters>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoor::platform
