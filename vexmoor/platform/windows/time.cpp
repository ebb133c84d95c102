#include "vexmoor/platform/time.hpp"

#include <windows.h>

namespace vexmoor::platform {

bool utc_time(std::time_t t, std::tm& out) { return ::gmtime_s(&out, &t) == 0; }
bool local_time(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

double uptime_seconds() { return static_cast<double>(::GetTickCount64()) / 1000.0; }

}  // namespace vexmoor::platform
