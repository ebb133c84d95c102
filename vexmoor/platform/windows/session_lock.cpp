// The input desktop is the secure desktop while the workstation is locked, so
// switching to "Default" fails then.
#include "vexmoor/platform/session_lock.hpp"

#include <windows.h>

namespace vexmoor::platform {

bool probe_workstation_locked() {
  constexpr DWORD kDesktopSwitchDesktop = 256;  // DESKTOP_SWITCHDESKTOP
  HDESK desk = ::OpenDesktopW(L"Default", 0, FALSE, kDesktopSwitchDesktop);
  if (desk == nullptr) return false;
  const BOOL switched = ::SwitchDesktop(desk);
  ::CloseDesktop(desk);
  return switched == FALSE;
}

}  // namespace vexmoor::platform
