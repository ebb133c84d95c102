// The seam between the tray icon (tray.cpp), whose window shows balloons,
// and the notification facility (notify.cpp) that asks for them.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "vexmoor/platform/notify.hpp"

namespace vexmoor::platform::balloon {

// Carries a heap `Notice` the tray's window takes ownership of.
inline constexpr UINT WM_TRAY_BALLOON = WM_APP + 3;

// The running tray icon's window (set while its icon is up, null after).
void set_tray_window(HWND hwnd);
void clear_tray_window(HWND hwnd);
// Hands the notice to the tray's window; false when no tray icon runs.
bool post(const Notice& notice);
// The user clicked the balloon of the notice with this key (tray thread).
void clicked(const std::string& key);
void set_click_handler(std::function<void(const std::string&)> handler);

}  // namespace vexmoor::platform::balloon
