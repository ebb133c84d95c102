#include "vexmoor/collector/windows.hpp"

#include <algorithm>

namespace vexmoor::collector {

std::vector<std::int64_t> omit_current_pid(std::vector<std::int64_t> pids,
                                           std::optional<std::int64_t> current_pid) {
  std::int64_t self = current_pid ? *current_pid : current_process_id();
  pids.erase(std::remove(pids.begin(), pids.end(), self), pids.end());
  return pids;
}

bool should_probe_hung(std::int64_t pid, std::optional<std::int64_t> current_pid) {
  std::int64_t self = current_pid ? *current_pid : current_process_id();
  return pid > 0 && pid != self;
}

}  // namespace vexmoor::collector
