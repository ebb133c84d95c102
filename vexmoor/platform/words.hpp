// The names a user reads for this platform's own things: one table per
// platform, chosen with the platform's folder at build time.
#pragma once

#include <string_view>

namespace vexmoor::platform {

struct PlatformWords {
  std::string_view name;        // "Linux", "Windows"
  std::string_view app_option;  // the --app line of --help
};

const PlatformWords& words();

}  // namespace vexmoor::platform
