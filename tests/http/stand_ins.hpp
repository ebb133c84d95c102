// Peers for the HTTP client's tests that LoopbackServer cannot play: the
// proxy variables cleared and restored, a server that writes answers byte
// for byte (on 127.0.0.1 or ::1), and a SOCKS5 proxy.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vexmoor::testing {

// The variables the client reads, cleared for a test and put back after.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* n : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
  }
  ~ProxyEnv() {
    for (const char* n : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE"})
      ::unsetenv(n);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::string> saved_;
};

// Listens on a loopback address and hands each connection to `serve` on a
// thread of its own; the destructor closes every socket and joins.
class TcpStandIn {
 public:
  using Serve = std::function<void(int fd)>;
  TcpStandIn(bool ipv6, Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpStandIn() {
    stop_ = true;
    acceptor_.join();
    ::close(fd_);
    // The connections are closed only here, after their threads end, so
    // that no number is shut down after the system gave it to another file.
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : open_) ::close(c);
  }
  TcpStandIn(const TcpStandIn&) = delete;
  TcpStandIn& operator=(const TcpStandIn&) = delete;

  int port() const { return port_; }
  int connections() const {
    std::lock_guard lk(mu_);
    return accepted_;
  }

  // Reads exactly n bytes (false at the end or an error, after 5 s idle).
  static bool read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      ++accepted_;
      open_.push_back(c);
      threads_.emplace_back([this, c] {
        serve_(c);
        ::shutdown(c, SHUT_RDWR);
      });
    }
  }

  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  int accepted_ = 0;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

// Answers each request on a connection with the same bytes, as written,
// and records the request heads it read.
class RawServer {
 public:
  RawServer(std::string answer, bool ipv6 = false)
      : answer_(std::move(answer)), tcp_(ipv6, [this](int fd) { serve(fd); }) {}
  int port() const { return tcp_.port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = in.substr(0, end + 4);
        {
          std::lock_guard lk(mu_);
          heads_.push_back(head);
        }
        in.erase(0, end + 4);
        if (!TcpStandIn::write_all(fd, answer_)) return;
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string answer_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  TcpStandIn tcp_;  // last: its threads use the members above
};

// A SOCKS5 proxy (no authentication, CONNECT, IPv4, IPv6 and name address
// types) that records what it was asked for and relays every connection to
// one loopback port, whatever the address; a name "refused.test" is answered
// with "connection refused".
class Socks5StandIn {
 public:
  struct Asked {
    int type = 0;  // 1 IPv4, 3 name, 4 IPv6
    std::string host;
    int port = 0;
  };
  explicit Socks5StandIn(int upstream_port)
      : upstream_(upstream_port), tcp_(false, [this](int fd) { serve(fd); }) {}
  int port() const { return tcp_.port(); }
  int connections() const { return tcp_.connections(); }
  std::vector<Asked> asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  void serve(int fd) {
    unsigned char hello[2];
    if (!TcpStandIn::read_exact(fd, reinterpret_cast<char*>(hello), 2) || hello[0] != 5) return;
    std::string methods(hello[1], '\0');
    if (!TcpStandIn::read_exact(fd, methods.data(), methods.size())) return;
    if (methods.find('\0') == std::string::npos) {
      TcpStandIn::write_all(fd, std::string("\x05\xff", 2));
      return;
    }
    TcpStandIn::write_all(fd, std::string("\x05\x00", 2));
    unsigned char head[4];
    if (!TcpStandIn::read_exact(fd, reinterpret_cast<char*>(head), 4) || head[1] != 1) return;
    Asked a;
    a.type = head[3];
    char addr[256];
    if (a.type == 1 || a.type == 4) {
      const std::size_t n = a.type == 1 ? 4 : 16;
      if (!TcpStandIn::read_exact(fd, addr, n)) return;
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(a.type == 1 ? AF_INET : AF_INET6, addr, text, sizeof text);
      a.host = text;
    } else if (a.type == 3) {
      unsigned char len;
      if (!TcpStandIn::read_exact(fd, reinterpret_cast<char*>(&len), 1) ||
          !TcpStandIn::read_exact(fd, addr, len))
        return;
      a.host.assign(addr, len);
    } else {
      return;
    }
    unsigned char port[2];
    if (!TcpStandIn::read_exact(fd, reinterpret_cast<char*>(port), 2)) return;
    a.port = port[0] << 8 | port[1];
    {
      std::lock_guard lk(mu_);
      asked_.push_back(a);
    }
    // Reply: version, status, reserved, then a bound IPv4 address and port.
    if (a.host == "refused.test") {
      TcpStandIn::write_all(fd, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(upstream_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      TcpStandIn::write_all(fd, std::string("\x05\x01\x00\x01\0\0\0\0\0\0", 10));
      ::close(up);
      return;
    }
    TcpStandIn::write_all(fd, std::string("\x05\x00\x00\x01\x7f\0\0\x01\x04\x38", 10));
    relay(fd, up);
    ::close(up);
  }

  // Copies both ways until either side ends.
  static void relay(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !TcpStandIn::write_all(p[1 - i].fd, std::string_view(buf, n))) return;
      }
    }
  }

  int upstream_;
  mutable std::mutex mu_;
  std::vector<Asked> asked_;
  TcpStandIn tcp_;  // last: its threads use the members above
};

}  // namespace vexmoor::testing
