// New entity ids and the one time form every record carries.
#pragma once

#include <string>

namespace vexmoor {

// A new entity id: 12 random lower-case hexadecimal digits (48 random bits).
std::string new_id();

// Now, as seconds since the Unix epoch.
double unix_now();

}  // namespace vexmoor
