/*
 * Raises the soft limit on open descriptors towards the hard one and returns the limit then in
 * force, with 0 for both unlimited and unreadable.
 */
#include "vexmoor/platform/limits.hpp"

#include <sys/resource.h>

#include <fstream>

namespace vexmoor::platform {

std::uint64_t raise_open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != RLIM_INFINITY && (rl.rlim_max == RLIM_INFINITY || rl.rlim_cur < rl.rlim_max)) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (rl.rlim_max == RLIM_INFINITY) {
      // The kernel refuses more than fs.nr_open descriptors per process.
      std::uint64_t nr_open = 1u << 20;
      // If this file cannot be opened, nothing is extracted and the 1048576 above stands.
      std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
      want.rlim_cur = static_cast<rlim_t>(nr_open);
    }
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace vexmoor::platform
