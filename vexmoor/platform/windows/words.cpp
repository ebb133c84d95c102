#include "vexmoor/platform/words.hpp"

namespace vexmoor::platform {

const PlatformWords& words() {
  static constexpr PlatformWords w{
      "Windows",
      "Open a WebView2 window against an already running board API",
  };
  return w;
}

}  // namespace vexmoor::platform
