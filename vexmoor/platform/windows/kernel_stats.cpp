// Windows keeps no statistics texts; its counters need a Sampler of their
// own, so construction fails and the collector choice falls back on this.
#include "vexmoor/platform/kernel_stats.hpp"

#include <stdexcept>

namespace vexmoor::platform {

struct KernelStats::Impl {};

KernelStats::KernelStats(std::size_t) {
  throw std::runtime_error("kernel statistics texts are not available on Windows");
}
KernelStats::~KernelStats() = default;
std::string_view KernelStats::read(const char*, std::vector<char>&) { return {}; }
void KernelStats::process_ids(std::vector<std::int64_t>& out) { out.clear(); }
std::string_view KernelStats::process_stat(std::int64_t, std::vector<char>&) { return {}; }
std::size_t KernelStats::kept_descriptors() const { return 0; }
std::optional<std::vector<std::string>> KernelStats::physical_disks() { return std::nullopt; }
KernelStats::RootDisk KernelStats::root_disk() { return {}; }
long KernelStats::clock_ticks() const { return 100; }
long KernelStats::page_size() const { return 4096; }

}  // namespace vexmoor::platform
