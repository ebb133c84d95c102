// Calendar time of a clock reading, thread-safe on every platform, and the
// time since the system started.
#pragma once

#include <ctime>

namespace vexmoor::platform {

// The reading as UTC and as local time; false when it cannot be converted.
bool utc_time(std::time_t t, std::tm& out);
bool local_time(std::time_t t, std::tm& out);

// Seconds since the system started (time asleep included where the system
// counts it).
double uptime_seconds();

}  // namespace vexmoor::platform
