// Pure parsers for the Linux /proc texts the Sampler reads. They take the
// text as read and never fail on malformed input: they report "nothing".
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace vexmoor::platform::procfs {

// Whole-machine CPU times from the first "cpu " line of /proc/stat, in ticks.
struct CpuTimes {
  std::uint64_t busy = 0;   // everything but idle and iowait
  std::uint64_t total = 0;  // user..steal (guest time is inside user/nice)
  bool operator==(const CpuTimes&) const = default;
};
std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view text);

// Busy percent between two readings (0 when no time passed).
double cpu_busy_percent(const CpuTimes& before, const CpuTimes& after);

// Memory from /proc/meminfo, bytes. `available` is MemAvailable, or on kernels
// without it MemFree + Buffers + Cached + SReclaimable.
struct MemInfo {
  std::int64_t total = 0;
  std::int64_t available = 0;
};
std::optional<MemInfo> parse_meminfo(std::string_view text);

// /proc/loadavg: the 1, 5 and 15 minute load averages.
std::optional<std::array<double, 3>> parse_loadavg(std::string_view text);

// The fields of /proc/[pid]/stat the board uses. `comm` points into the text.
struct PidStat {
  std::string_view comm;
  char state = '?';
  std::uint64_t utime = 0;      // ticks
  std::uint64_t stime = 0;      // ticks
  std::uint64_t starttime = 0;  // ticks after boot
  std::int64_t rss_pages = 0;
};
std::optional<PidStat> parse_pid_stat(std::string_view text);

// The conventional lower-case word of a state letter ("running",
// "sleeping", "disk-sleep", "stopped", "tracing-stop", "zombie", "dead",
// "wake-kill", "waking", "idle", "parked"); empty for an unknown letter.
std::string_view status_word(char state);

// Machine-wide counters summed over the disks that `is_whole_disk` accepts.
struct DiskTotals {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t busy_ms = 0;  // io_ticks
  int disks = 0;
};
template <class Pred>
DiskTotals parse_diskstats(std::string_view text, Pred&& is_whole_disk);

// One /proc/diskstats line: name and the counters we sum; nullopt when the
// line is malformed.
struct DiskLine {
  std::string_view name;
  std::uint64_t sectors_read = 0;
  std::uint64_t sectors_written = 0;
  std::uint64_t io_ticks = 0;
};
std::optional<DiskLine> parse_diskstats_line(std::string_view line);

// Fallback when /sys/block cannot be read: whole physical disks by name
// (no loop, ram, zram, device-mapper, md, optical or network block devices,
// and no partition of another listed disk).
std::vector<std::string_view> whole_disks_by_name(const std::vector<std::string_view>& names);

// The executable's base name from /proc/[pid]/cmdline (NUL-separated).
std::string_view cmdline_basename(std::string_view cmdline);

// ---------------------------------------------------------------- inline

template <class Pred>
DiskTotals parse_diskstats(std::string_view text, Pred&& is_whole_disk) {
  DiskTotals t;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto d = parse_diskstats_line(line);
    if (!d || !is_whole_disk(d->name)) continue;
    t.read_bytes += d->sectors_read * 512;
    t.write_bytes += d->sectors_written * 512;
    t.busy_ms += d->io_ticks;
    ++t.disks;
  }
  return t;
}

}  // namespace vexmoor::platform::procfs
