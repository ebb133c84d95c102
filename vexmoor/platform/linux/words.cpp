#include "vexmoor/platform/words.hpp"

namespace vexmoor::platform {

const PlatformWords& words() {
  static constexpr PlatformWords w{
      "Linux",
      "Open the desktop window against an already running board API",
  };
  return w;
}

}  // namespace vexmoor::platform
