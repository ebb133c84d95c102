// The kernel's statistics: the texts of /proc, the physical disks and the
// root file system's fullness, read with buffers reused from tick to tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::platform {

class KernelStats {
 public:
  // Throws std::runtime_error where the system offers no such texts.
  KernelStats();
  ~KernelStats();
  KernelStats(const KernelStats&) = delete;
  KernelStats& operator=(const KernelStats&) = delete;

  // The whole text at `rel` below the statistics root ("stat", "meminfo",
  // "123/stat"), read into `buf` (grown as needed); empty when it cannot be
  // read. The view lives until `buf` changes.
  std::string_view read(const char* rel, std::vector<char>& buf);

  // The ids of the processes there, ascending, into `out`; throws
  // std::runtime_error when they cannot be listed.
  void process_ids(std::vector<std::int64_t>& out);

  // The names of the physical disks (each has a device behind it; loop, ram
  // and device-mapper nodes do not); none when the system does not say.
  std::optional<std::vector<std::string>> physical_disks();

  // Percent used of the file system holding the system's root; throws
  // std::runtime_error when it cannot be read.
  double root_disk_percent();

  long clock_ticks() const;
  long page_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoor::platform
