// Host commands run through /bin/sh here.
#include "vexmoor/platform/shell.hpp"

namespace vexmoor::platform {

std::vector<std::string> shell_argv(const std::string& command) {
  return {"/bin/sh", "-c", command};
}

std::string_view shell_name() { return "sh"; }

}  // namespace vexmoor::platform
