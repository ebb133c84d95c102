// The system shell host commands run in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexmoor::platform {

// The argument vector that runs `command` in the platform's shell.
std::vector<std::string> shell_argv(const std::string& command);

// The shell's short name ("sh", "powershell").
std::string_view shell_name();

}  // namespace vexmoor::platform
