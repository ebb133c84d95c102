// The window facility on Windows. The board window there is a WebView2
// control; its SDK (WebView2.h and the loader) is not part of this build's
// toolchain, so this build reports the component as missing and the launch
// shows the WebView2 alert. The portable window logic (splash, parking,
// page globals, sign-in hooks) is shared with the other platforms.
#include <stdexcept>

#include "vexmoor/platform/window.hpp"

namespace vexmoor::platform {

bool window_facility_available(std::string* why) {
  if (why)
    *why = "The board window needs Microsoft Edge WebView2.\n"
           "Install the WebView2 runtime and try again.";
  return false;
}

void run_window(const WindowSpec&, WindowEvents, const std::function<void(Window&)>&) {
  throw std::runtime_error("WebView2 is not available in this build");
}

}  // namespace vexmoor::platform
