// Host commands run through PowerShell on Windows.
#include "vexmoor/platform/shell.hpp"

namespace vexmoor::platform {

std::vector<std::string> shell_argv(const std::string& command) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          command};
}

std::string_view shell_name() { return "powershell"; }

}  // namespace vexmoor::platform
