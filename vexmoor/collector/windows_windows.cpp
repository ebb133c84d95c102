// GetLastInputInfo and the hung-window walk.
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "vexmoor/collector/windows.hpp"

namespace vexmoor::collector {

double seconds_since_input() {
  LASTINPUTINFO info{};
  // GetLastInputInfo fails unless cbSize holds the structure's size.
  info.cbSize = sizeof(info);
  if (!GetLastInputInfo(&info)) return 0.0;
  DWORD now = GetTickCount();
  // Tick counts are 32-bit milliseconds that wrap after about 49.7 days. Unsigned subtraction
  // carries across the wrap: input at 4294967000 and now at 200 give 496 ms, so 0.496 s.
  double secs = static_cast<double>(static_cast<DWORD>(now - info.dwTime)) / 1000.0;
  return secs < 0 ? 0.0 : secs;
}

namespace {
struct Walk {
  std::vector<std::int64_t> pids;
  std::int64_t self = 0;
};

BOOL CALLBACK visit(HWND hwnd, LPARAM lparam) {
  auto* walk = reinterpret_cast<Walk*>(lparam);
  if (!IsWindowVisible(hwnd)) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  // A pid left at 0 is rejected here too. Skipped windows still return TRUE, since FALSE would end
  // the enumeration.
  if (!should_probe_hung(static_cast<std::int64_t>(pid), walk->self)) return TRUE;
  if (IsHungAppWindow(hwnd)) walk->pids.push_back(static_cast<std::int64_t>(pid));
  return TRUE;
}
}  // namespace

std::vector<std::int64_t> hung_pids() {
  Walk walk;
  walk.self = current_process_id();
  // EnumWindows returns only after the last callback, so visit can fill the local walk through its
  // address.
  EnumWindows(visit, reinterpret_cast<LPARAM>(&walk));
  return unique_hung_pids(walk.pids, walk.self);
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

std::optional<std::string> system_drive() {
  const char* v = std::getenv("SystemDrive");
  if (v && *v) return std::string(v);
  return std::string("C:");
}

}  // namespace vexmoor::collector
