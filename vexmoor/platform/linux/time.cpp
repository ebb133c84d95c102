#include "vexmoor/platform/time.hpp"

#include <time.h>

namespace vexmoor::platform {

bool utc_time(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }
bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

double uptime_seconds() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace vexmoor::platform
