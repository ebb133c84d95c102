// The cores this test process may run on and how busy they are. A run held to
// a few cores (taskset, a container's CPU set) on a larger machine can never
// make the whole machine busy, so tests that need a busy machine load and
// measure these cores instead of all of them.
#pragma once

#include <sched.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "vexmoor/platform/read_file.hpp"
#include "vexmoor/platform/procfs.hpp"

namespace vexmoor::testing {

// The cores in this process's affinity mask (at least 1).
inline std::vector<int> usable_core_ids() {
  std::vector<int> ids;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) ids.push_back(i);
  if (ids.empty()) ids.push_back(0);
  return ids;
}

inline int usable_cores() { return static_cast<int>(usable_core_ids().size()); }

// Busy percent of the usable cores between one take() and the next, from
// their own "cpuN" lines of /proc/stat. Equal to the machine's figure when
// the process may use every core.
class UsableCoresCpu {
 public:
  UsableCoresCpu() : ids_(usable_core_ids()) { last_ = read(); }

  double take() {
    platform::procfs::CpuTimes now = read();
    double pct = platform::procfs::cpu_busy_percent(last_, now);
    last_ = now;
    return pct;
  }

 private:
  platform::procfs::CpuTimes read() const {
    std::string stat = platform::read_file("/proc/stat").value_or("");
    platform::procfs::CpuTimes sum;
    for (int id : ids_) {
      std::string key = "\ncpu" + std::to_string(id) + " ";
      std::size_t at = stat.find(key);
      if (at == std::string::npos) continue;
      std::size_t end = stat.find('\n', at + 1);
      // "cpuN ..." read as the aggregate line's form.
      std::string line = "cpu " + stat.substr(at + key.size(), end - at - key.size());
      if (auto t = platform::procfs::parse_proc_stat_cpu(line)) {
        sum.busy += t->busy;
        sum.total += t->total;
      }
    }
    return sum;
  }

  std::vector<int> ids_;
  platform::procfs::CpuTimes last_;
};

}  // namespace vexmoor::testing
