#include "vexmoor/agent/desk.hpp"

namespace vexmoor::agent {

// Host commands run through PowerShell on Windows.
std::string_view term_title() { return "powershell"; }

}  // namespace vexmoor::agent
