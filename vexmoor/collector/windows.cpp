/*
 * Reduces a walk over hung windows to a list of process ids. Ids are filtered during the walk,
 * then repeats and this process's own id are dropped; the input clock, process id and drive come
 * straight from the platform layer.
 */
#include "vexmoor/collector/windows.hpp"

#include <algorithm>

#include "vexmoor/platform/desktop.hpp"
#include "vexmoor/platform/process.hpp"

namespace vexmoor::collector {

std::vector<std::int64_t> omit_current_pid(std::vector<std::int64_t> pids,
                                           std::optional<std::int64_t> current_pid) {
  std::int64_t self = current_pid ? *current_pid : current_process_id();
  // std::remove only moves the kept ids forward, in order, so erase has to cut off the leftover
  // tail.
  pids.erase(std::remove(pids.begin(), pids.end(), self), pids.end());
  return pids;
}

std::vector<std::int64_t> unique_hung_pids(const std::vector<std::int64_t>& seen,
                                           std::optional<std::int64_t> current_pid) {
  std::vector<std::int64_t> unique;
  // With 7, 4, 7 seen and 4 as the current id, this loop leaves 7, 4 and the omission then leaves
  // 7.
  for (auto p : seen)
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  return omit_current_pid(std::move(unique), current_pid);
}

bool should_probe_hung(std::int64_t pid, std::optional<std::int64_t> current_pid) {
  std::int64_t self = current_pid ? *current_pid : current_process_id();
  return pid > 0 && pid != self;
}

double seconds_since_input() { return platform::seconds_since_input(); }

std::vector<std::int64_t> hung_pids() {
  const std::int64_t self = current_process_id();
  return unique_hung_pids(
      platform::hung_window_pids([self](std::int64_t pid) { return should_probe_hung(pid, self); }),
      self);
}

std::int64_t current_process_id() { return platform::own_pid(); }

std::optional<std::string> system_drive() { return platform::system_drive(); }

}  // namespace vexmoor::collector
