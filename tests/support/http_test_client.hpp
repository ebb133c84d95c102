// Test helpers for the real server on loopback: a small blocking HTTP and
// WebSocket client (compiled once, in http_test_client.cpp: Beast's client
// code is most of a test file's compile time otherwise), and a server started
// on a free port in its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "vexmoor/base/json_read.hpp"
#include "vexmoor/base/text.hpp"
#include "vexmoor/net/server.hpp"

namespace vexmoor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Blocking reads and writes on `s` give up after `seconds`
// (socket_timeout_linux.cpp, socket_timeout_windows.cpp).
void set_socket_timeout(tcp::socket& s, double seconds);

// The local access key every board of this program serves with: taken from
// VEXMOOR_ACCESS_KEY, which is set (to a fresh random key) before main when
// the environment leaves it empty, so boards served here and children
// started from here inherit it.
const std::string& test_access_key();
inline constexpr const char* ACCESS_HEADER = "X-Vexmoor-Key";

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  // Reals exact, as the board reads them; throws when the body is not JSON.
  boost::json::value json() const {
    auto v = parse_json(body);
    if (!v) throw std::runtime_error("not JSON: " + body);
    return std::move(*v);
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One keep-alive connection; requests go one after another. Every request
// carries the access key in X-Vexmoor-Key unless the caller's headers name
// that header themselves (an empty value: no key).
class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port, const std::string& host = "127.0.0.1",
                          double timeout_s = 10.0);
  ~HttpConnection();

  HttpResult request(const std::string& method, const std::string& target,
                     const std::string& body = "", const HeaderList& headers = {});
  HttpResult read_response(bool head = false);
  // Raw bytes out; what arrives until the peer closes (or the time-out).
  std::string raw(const std::string& bytes);
  std::string read_all();
  // True when the server closed the connection (a read sees the end).
  bool closed_by_peer();

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = "", const HeaderList& headers = {},
                        const std::string& host = "127.0.0.1");

std::string raw_exchange(unsigned short port, const std::string& bytes, double timeout_s = 10.0);

// A WebSocket client. `close_code()` tells the code of the server's close.
// The upgrade carries the access key (`key`, the test key by default).
class WsClient {
 public:
  WsClient(unsigned short port, const std::string& target, double timeout_s = 10.0,
           std::optional<std::string> key = std::nullopt);
  ~WsClient();
  // The next text message, or nullopt once the connection ended.
  std::optional<std::string> read();
  void send(const std::string& text);
  void send_binary(const std::string& data);
  int close_code() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server on 127.0.0.1 and a free port, served by its own thread.
class TestServer {
 public:
  explicit TestServer(server::App& app, server::ServerOptions options = {},
                      const std::string& host = "127.0.0.1")
      : server_(std::make_unique<server::Server>(app, options)) {
    port_ = server_->listen(host, 0);
    thread_ = std::thread([this] {
      try {
        server_->run();
      } catch (...) {
        failure_ = std::current_exception();
        failed_ = true;
      }
      ended_ = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!server_->serving() && !ended_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~TestServer() { stop(); }

  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  unsigned short port() const { return port_; }
  server::Server& server() { return *server_; }
  // The failure of run(), once the server thread has ended.
  std::exception_ptr failure() {
    stop();
    return failure_;
  }

 private:
  std::unique_ptr<server::Server> server_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false}, ended_{false};
};

}  // namespace vexmoor::testing
