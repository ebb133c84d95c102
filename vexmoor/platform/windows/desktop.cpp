// GetLastInputInfo and the hung-window walk.
#include "vexmoor/platform/desktop.hpp"
#include "vexmoor/platform/dirs.hpp"

#include <windows.h>

#include <cstdlib>

namespace vexmoor::platform {

double seconds_since_input() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof(info);
  if (!::GetLastInputInfo(&info)) return 0.0;
  const DWORD now = ::GetTickCount();
  const double secs = static_cast<double>(static_cast<DWORD>(now - info.dwTime)) / 1000.0;
  return secs < 0 ? 0.0 : secs;
}

namespace {

struct Walk {
  std::vector<std::int64_t> pids;
  const std::function<bool(std::int64_t)>* should_probe = nullptr;
};

BOOL CALLBACK visit(HWND hwnd, LPARAM lparam) {
  auto* walk = reinterpret_cast<Walk*>(lparam);
  if (!::IsWindowVisible(hwnd)) return TRUE;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (!(*walk->should_probe)(static_cast<std::int64_t>(pid))) return TRUE;
  if (::IsHungAppWindow(hwnd)) walk->pids.push_back(static_cast<std::int64_t>(pid));
  return TRUE;
}

}  // namespace

std::vector<std::int64_t> hung_window_pids(const std::function<bool(std::int64_t)>& should_probe) {
  Walk walk;
  walk.should_probe = &should_probe;
  ::EnumWindows(visit, reinterpret_cast<LPARAM>(&walk));
  return walk.pids;
}

std::optional<std::string> system_drive() {
  if (auto v = get_env("SystemDrive"); v && !v->empty()) return *v;
  return std::string("C:");
}

}  // namespace vexmoor::platform
