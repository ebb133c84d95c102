#include "vexmoor/agent/desk.hpp"

namespace vexmoor::agent {

// Host commands run through /bin/sh here.
std::string_view term_title() { return "sh"; }

}  // namespace vexmoor::agent
