// The operating system's own processes that no fix may touch, and the
// security products that need a clear ask and a second confirmation, beyond
// the lists the deny rules carry themselves. Names are compared normalised
// (trimmed, lower case). Empty where the deny rules' own lists cover the
// system.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vexmoor::platform {

// The normalised name is one of the system's protected processes.
bool is_system_process_name(std::string_view normalised);

// The normalised name is one of the system's security products.
bool is_security_product_name(std::string_view normalised);

// The process is part of the kernel or the init system (kernel threads, init).
bool is_kernel_or_init_pid(std::int64_t pid);

// Ids of running processes never to touch: kernel threads, init and the
// board's own session leader. Read at each call. (Processes with a protected
// name are refused by name, so each gets its own wording.)
std::vector<std::int64_t> system_protected_pids();

}  // namespace vexmoor::platform
