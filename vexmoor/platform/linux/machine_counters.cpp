// Linux keeps its statistics as texts (kernel_stats.cpp): no counters here.
#include "vexmoor/platform/machine_counters.hpp"

#include <stdexcept>

namespace vexmoor::platform {

struct MachineCounters::Impl {};

// False tells a caller that constructing MachineCounters would throw.
bool machine_counters_native() { return false; }

// Construction always throws, so no object exists to call the members below on; they only give the
// declared functions a body, with empty or zero results.
MachineCounters::MachineCounters() {
  throw std::runtime_error("Linux keeps its statistics in /proc, not as system counters");
}
MachineCounters::~MachineCounters() = default;
std::optional<CpuTimes> MachineCounters::cpu_times() { return std::nullopt; }
std::optional<MemoryStatus> MachineCounters::memory() { return std::nullopt; }
double MachineCounters::system_disk_percent() { return 0.0; }
std::optional<DiskCounters> MachineCounters::disks() { return std::nullopt; }
void MachineCounters::processes(std::vector<ProcessCounters>& out) { out.clear(); }

}  // namespace vexmoor::platform
