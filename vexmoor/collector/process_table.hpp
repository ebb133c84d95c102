// Per-process CPU bookkeeping between ticks, kept apart from the /proc
// reading so that it can be driven by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/collector/procfs.hpp"
#include "vexmoor/base/sample_records.hpp"
#include "vexmoor/platform/process.hpp"

namespace vexmoor::collector {

// One tick: begin(), then observe() every enumerated id in ascending order
// (with its parsed stat, or null when it could not be read), then top().
// State of ids not observed in a tick is dropped; an id whose start time
// changed is a new process under a reused id.
class ProcessTable {
 public:
  // Reads /proc/[pid]/cmdline for a 15-character comm (the kernel's limit).
  using CmdlineReader = std::function<std::string_view(std::int64_t pid)>;
  // Who runs a process and its command line, asked once per process.
  using OwnerReader = std::function<platform::ProcessOwner(std::int64_t pid)>;

  ProcessTable(long clk_tck, long page_size);

  void begin(double mono_now);
  void observe(std::int64_t pid, const procfs::PidStat* stat);
  // The busiest `n`: CPU descending, then resident size descending, then
  // enumeration order; names completed from the command line when the comm
  // was cut; user and command line from `owner` the first time a process is
  // among them (a process keeps both for its life).
  std::vector<ProcessSnap> top(std::size_t n, const std::vector<std::int64_t>& hung,
                               const CmdlineReader& cmdline, const OwnerReader& owner = {});

  std::size_t tracked() const { return states_.size(); }

 private:
  struct State {
    std::int64_t pid = 0;
    std::uint64_t starttime = 0;
    std::uint64_t ticks = 0;
    double at = 0.0;  // monotonic time of that reading
    bool have = false;
    std::string long_name;
    bool long_resolved = false;
    platform::ProcessOwner owner;
    bool owner_resolved = false;
  };
  struct Candidate {
    std::int64_t pid;
    double cpu;
    std::int64_t rss;
    std::uint32_t order;
    std::uint32_t state;
    char status;
    std::uint8_t comm_len;
    char comm[16];
  };

  long clk_tck_;
  long page_size_;
  double now_ = 0.0;
  std::size_t cursor_ = 0;
  std::vector<State> states_, next_;
  std::vector<Candidate> cands_;
};

}  // namespace vexmoor::collector
