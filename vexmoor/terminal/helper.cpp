#include "vexmoor/terminal/helper.hpp"

namespace vexmoor::terminal {

// Placeholder until the job runner lands: only the argument check.
int helper_main(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  return 1;
}

}  // namespace vexmoor::terminal
