#include <winsock2.h>

#include "support/http_test_client.hpp"

namespace vexmoor::testing {

// Winsock takes the time-out as whole milliseconds in a DWORD.
void set_socket_timeout(tcp::socket& s, double seconds) {
  const DWORD ms = static_cast<DWORD>(seconds * 1000.0);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
}

}  // namespace vexmoor::testing
