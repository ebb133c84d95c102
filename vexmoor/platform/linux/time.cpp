#include "vexmoor/platform/time.hpp"

namespace vexmoor::platform {

bool utc_time(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }
bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

}  // namespace vexmoor::platform
