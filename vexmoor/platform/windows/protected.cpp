// Windows' own processes and security products are the deny rules' lists.
#include "vexmoor/platform/protected.hpp"

namespace vexmoor::platform {

bool is_system_process_name(std::string_view) { return false; }
bool is_security_product_name(std::string_view) { return false; }
bool is_kernel_or_init_pid(std::int64_t) { return false; }
std::vector<std::int64_t> system_protected_pids() { return {}; }

}  // namespace vexmoor::platform
