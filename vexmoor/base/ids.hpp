// New entity ids and the one time form every record carries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexmoor {

// A new entity id: 12 random lower-case hexadecimal digits (48 random bits).
std::string new_id();

// `bytes` from the system's cryptographic random source in URL-safe Base64
// without padding (24 bytes: 32 characters; 32 bytes: 43).
std::string random_token(std::size_t bytes);

// True when both secrets are equal and not empty; the time taken does not
// depend on where they differ.
bool secrets_equal(std::string_view expected, std::string_view given);

// Now, as seconds since the Unix epoch.
double unix_now();

}  // namespace vexmoor
