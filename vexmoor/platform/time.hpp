// Calendar time of a clock reading, thread-safe on every platform.
#pragma once

#include <ctime>

namespace vexmoor::platform {

// The reading as UTC and as local time; false when it cannot be converted.
bool utc_time(std::time_t t, std::tm& out);
bool local_time(std::time_t t, std::tm& out);

}  // namespace vexmoor::platform
