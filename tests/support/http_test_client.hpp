// Test helpers for the real server on loopback: a small blocking HTTP and
// WebSocket client, and a server started on a free port in its own thread.
// Header-only: only test programs that include it need the server module.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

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

inline void set_socket_timeout(tcp::socket& s, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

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

// One keep-alive connection; requests go one after another.
class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port, const std::string& host = "127.0.0.1",
                          double timeout_s = 10.0)
      : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(host), port));
    set_socket_timeout(socket_, timeout_s);
  }

  HttpResult request(const std::string& method, const std::string& target,
                     const std::string& body = "", const HeaderList& headers = {}) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    bool has_type = false;
    for (const auto& [k, v] : headers) {
      req.set(k, v);
      if (text::iequals_ascii(k, "content-type")) has_type = true;
    }
    if (!body.empty() && !has_type) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    return read_response(method == "HEAD");
  }

  HttpResult read_response(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    parser.skip(head);
    http::read(socket_, buffer_, parser);
    auto res = parser.release();
    HttpResult out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) out.headers[text::lower_ascii(f.name_string())] = std::string(f.value());
    out.body = std::move(res.body());
    return out;
  }

  // Raw bytes out; what arrives until the peer closes (or the time-out).
  std::string raw(const std::string& bytes) {
    asio::write(socket_, asio::buffer(bytes));
    return read_all();
  }

  std::string read_all() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    for (;;) {
      beast::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) break;
    }
    return out;
  }

  // True when the server closed the connection (a read sees the end).
  bool closed_by_peer() {
    char c;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

inline HttpResult http_request(unsigned short port, const std::string& method,
                               const std::string& target, const std::string& body = "",
                               const HeaderList& headers = {},
                               const std::string& host = "127.0.0.1") {
  HttpConnection c(port, host);
  return c.request(method, target, body, headers);
}

inline std::string raw_exchange(unsigned short port, const std::string& bytes,
                                double timeout_s = 10.0) {
  HttpConnection c(port, "127.0.0.1", timeout_s);
  return c.raw(bytes);
}

// A WebSocket client. `close_code()` tells the code of the server's close.
class WsClient {
 public:
  WsClient(unsigned short port, const std::string& target, double timeout_s = 10.0)
      : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    set_socket_timeout(ws_.next_layer(), timeout_s);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }
  // The next text message, or nullopt once the connection ended.
  std::optional<std::string> read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      ended_ = true;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::string& data) {
    ws_.binary(true);
    ws_.write(asio::buffer(data));
  }
  int close_code() const { return static_cast<int>(ws_.reason().code); }
  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  bool ended_ = false;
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
