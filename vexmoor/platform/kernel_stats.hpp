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
  // `kept_descriptors` bounds the process stat texts held open between
  // reads (see process_stat).
  explicit KernelStats(std::size_t kept_descriptors = 512);
  ~KernelStats();
  KernelStats(const KernelStats&) = delete;
  KernelStats& operator=(const KernelStats&) = delete;

  // The whole text at `rel` below the statistics root ("stat", "meminfo",
  // "123/stat"), read into `buf` (grown as needed); empty when it cannot be
  // read. The view lives until `buf` changes.
  std::string_view read(const char* rel, std::vector<char>& buf);

  // The ids of the processes there, ascending, into `out`; throws
  // std::runtime_error when they cannot be listed. Starts a round of
  // process_stat calls.
  void process_ids(std::vector<std::int64_t>& out);

  // The stat text of process `pid` into `buf`; empty when it cannot be read.
  // Within a round, call it in ascending id order: the descriptor stays open
  // for the next round (up to the bound; beyond it the text is opened and
  // closed), and ids not asked for in a round lose theirs. A descriptor pins
  // its process: once that ends the read is refused and the descriptor
  // dropped, so a reused id (a new start time) is always opened afresh.
  std::string_view process_stat(std::int64_t pid, std::vector<char>& buf);

  // How many process descriptors are held open now.
  std::size_t kept_descriptors() const;

  // The names of the physical disks (each has a device behind it; loop, ram
  // and device-mapper nodes do not); none when the system does not say.
  std::optional<std::vector<std::string>> physical_disks();

  // The file system holding the system's root: percent used, its size and
  // what an ordinary user may still write; throws std::runtime_error when it
  // cannot be read.
  struct RootDisk {
    double percent = 0.0;
    std::int64_t total_bytes = 0;
    std::int64_t free_bytes = 0;
  };
  RootDisk root_disk();
  double root_disk_percent() { return root_disk().percent; }

  long clock_ticks() const;
  long page_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmoor::platform
