/*
 * Puts one time limit on both blocking reads and blocking writes of a test socket.
 */
#include <sys/socket.h>
#include <sys/time.h>

#include "support/http_test_client.hpp"

namespace vexmoor::testing {

void set_socket_timeout(tcp::socket& s, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  // The fraction becomes microseconds: 2.5 gives tv_sec 2 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace vexmoor::testing
