// The elevated helper child: `vexmoor -m vexmoor.terminal.helper <job> <result>`.
#pragma once

#include <string>
#include <vector>

namespace vexmoor::terminal {

// Runs the helper child on the arguments after "-m vexmoor.terminal.helper";
// returns the process exit code.
int helper_main(const std::vector<std::string>& args);

}  // namespace vexmoor::terminal
