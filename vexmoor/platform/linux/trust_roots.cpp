#include "vexmoor/platform/trust_roots.hpp"

namespace vexmoor::platform {

// OpenSSL's default verify paths are the distribution's store.
std::vector<std::string> system_root_certificates() { return {}; }

}  // namespace vexmoor::platform
