// The HTTP client reading any answer from a server on loopback: the first
// byte sets the size of the pieces the server writes, the rest is the
// answer as it goes on the wire. An answer is a Response or a TransportError,
// never another exception; a body stays within the size cap; and the same
// bytes give the same outcome whether they come whole or in pieces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.hpp"
#include "vexmoor/http/http_client.hpp"

using namespace vexmoor;

namespace {

constexpr std::size_t CAP = 1u << 20;

// Answers every connection with the current answer, in pieces of the
// current size, then closes it.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      fuzz::fail("cannot listen on loopback");
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    std::thread([this] { serve(); }).detach();
  }
  const std::string& url() const { return url_; }
  void set(std::string_view answer, std::size_t piece) {
    std::lock_guard lk(mu_);
    answer_.assign(answer);
    piece_ = piece;
  }
  // Answers written out to the end (and the writing side closed).
  int sent() const { return sent_.load(); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The request has no body: it ends with its empty line.
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string answer;
      std::size_t piece;
      {
        std::lock_guard lk(mu_);
        answer = answer_;
        piece = piece_;
      }
      for (std::size_t i = 0; i < answer.size(); i += piece) {
        std::size_t n = std::min(piece, answer.size() - i);
        if (::send(c, answer.data() + i, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      }
      ::shutdown(c, SHUT_WR);
      ++sent_;
      // Wait for the client to close, so that its last reads see the end
      // rather than a reset.
      pollfd p{c, POLLIN, 0};
      while (::poll(&p, 1, 2000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::string url_;
  std::mutex mu_;
  std::string answer_;
  std::size_t piece_ = 1;
  std::atomic<int> sent_{0};
};

struct Outcome {
  bool answered = false;
  http::Response response;
};

// On a thread of its own: the client keeps a connection per thread, and a
// connection kept from one input must not serve the next.
Outcome fetch(Server& server, std::string_view answer, std::size_t piece) {
  server.set(answer, piece);
  const int sent_before = server.sent();
  Outcome out;
  std::thread([&] {
    http::Request r;
    r.url = server.url();
    r.timeout_s = 5;
    r.follow_redirects = false;  // a Location could name any host
    r.max_response_bytes = CAP;
    try {
      out.response = http::send(r);
      out.answered = true;
    } catch (const http::TransportError&) {
    }
  }).join();
  // The client may be done before the server is (an answer longer than it
  // declares): the next input starts only when all of this one is on its
  // way, so that what is left of it reaches the kept connection before the
  // client could take that connection again.
  for (int i = 0; i < 2000 && server.sent() == sent_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 32;
  std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = fetch(server, answer, answer.size() + 1);
  const Outcome pieces = fetch(server, answer, piece);
  VX_FUZZ_EXPECT(whole.answered == pieces.answered);
  if (whole.answered) {
    VX_FUZZ_EXPECT(whole.response.body.size() <= CAP);
    VX_FUZZ_EXPECT(whole.response.status == pieces.response.status);
    VX_FUZZ_EXPECT(whole.response.headers == pieces.response.headers);
    VX_FUZZ_EXPECT(whole.response.body == pieces.response.body);
  }
  return 0;
}
