// The certificates the operating system trusts for TLS.
#pragma once

#include <string>
#include <vector>

namespace vexmoor::platform {

// Root certificates (DER) of the system's own store that OpenSSL's default
// locations do not already cover. Empty where OpenSSL reads the system's
// store itself (Linux: /etc/ssl/certs); on Windows, the "ROOT" store.
std::vector<std::string> system_root_certificates();

}  // namespace vexmoor::platform
