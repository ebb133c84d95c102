// The elevated helper child: `vexmoor -m vexmoor.terminal.helper <job> <result>`,
// where a job of "-" comes on standard input (how the board hands it over).
// Runs the one job with the deny rules of its own process and the board's
// protected ids that the job lists, writes the action
// result to the result file (flushed and synced) and exits 0; exits 1 when the
// job could not be run or the result written, 2 with fewer than two arguments.
#pragma once

#include <string>
#include <vector>

namespace vexmoor::app {

// Runs the helper child on the arguments after "-m vexmoor.terminal.helper";
// returns the process exit code.
int helper_main(const std::vector<std::string>& args);

}  // namespace vexmoor::app
