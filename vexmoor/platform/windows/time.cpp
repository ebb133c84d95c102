#include "vexmoor/platform/time.hpp"

namespace vexmoor::platform {

bool utc_time(std::time_t t, std::tm& out) { return ::gmtime_s(&out, &t) == 0; }
bool local_time(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

}  // namespace vexmoor::platform
