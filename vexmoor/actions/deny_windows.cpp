#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>

namespace vexmoor::actions::platform {

std::int64_t own_pid() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

// The parent id from a process snapshot; 0 when it cannot be read.
std::int64_t parent_pid() {
  const DWORD self = ::GetCurrentProcessId();
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  std::int64_t parent = 0;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = static_cast<std::int64_t>(e.th32ParentProcessID);
      break;
    }
  }
  ::CloseHandle(snap);
  return parent;
}

}  // namespace vexmoor::actions::platform
